#include "log/engine_registry.h"

#include <cstring>

#include "platform/path.h"
#include "util/utf8.h"

namespace vorn {

namespace {

std::string as_key_text(std::string bytes) {
  if (is_utf8(bytes)) return bytes;
  return utf8_lossy(bytes);
}

}  // namespace

DbRegistry& DB_REGISTRY() { return registry_of<VornDB>(); }

Result<std::string> canonicalize_path(std::string_view path) {
  // A path with an inner NUL would name a different file once handed to the system.
  if (path.empty() || std::memchr(path.data(), '\0', path.size()) != nullptr) {
    return fail(VornError::invalid_path(std::string(path)));
  }
  const std::string text(path);
  // One resolution call for an existing path: this runs on every database call.
  if (Result<std::string> full = platform::canonical_path(text)) return as_key_text(std::move(*full));

  platform::PathParts parts = platform::split_path(text);
  if (parts.file_name.empty()) return fail(VornError::invalid_path(text));
  std::string base;
  if (platform::is_current_directory_marker(parts.parent)) {
    Result<std::string> cwd = platform::current_directory();
    if (!cwd) return fail(VornError::invalid_path(text));
    base = std::move(*cwd);
  } else {
    Result<std::string> parent = platform::canonical_path(parts.parent);
    if (!parent) return fail(VornError::invalid_path("Parent directory not found: " + parts.parent));
    base = std::move(*parent);
  }
  return as_key_text(platform::join_path(base, parts.file_name));
}

Status open_db_with_config(const std::string& path, DbConfig config) {
  VORN_ASSIGN_OR_RETURN(std::string key, canonicalize_path(path));
  return DB_REGISTRY().locked([&](DbRegistry::Map& dbs) -> Status {
    if (dbs.contains(key)) return {};
    VORN_ASSIGN_OR_RETURN(std::unique_ptr<VornDB> db, VornDB::with_config(path, config));
    dbs.emplace(std::move(key), std::move(db));
    return {};
  });
}

Status close_db(const std::string& path) {
  VORN_ASSIGN_OR_RETURN(std::string key, canonicalize_path(path));
  return DB_REGISTRY().locked([&](DbRegistry::Map& dbs) -> Status {
    auto node = dbs.extract(key);
    if (node.empty()) return fail(VornError::database_not_found(path));
    // The database is dropped (its file closed) when `node` goes out of scope, still under the
    // lock, whether or not the sync succeeded.
    Status synced = node.mapped()->sync_all();
    if (!synced && synced.error().kind() != ErrorKind::Io) {
      return fail(VornError::io(synced.error().message()));
    }
    return synced;
  });
}

}  // namespace vorn
