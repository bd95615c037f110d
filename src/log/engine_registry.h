// The registry of open log databases, keyed by canonical path.
//
// Every call holds DB_REGISTRY's mutex for its whole work on it (lookup, the operation, and for
// open_db_with_config the whole open and replay), so all database calls of the process are
// serialised. Writers take the database's own write lock second, never the other way round.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "log/engine.h"
#include "util/error.h"
#include "util/registry.h"

namespace vorn {

using DbRegistry = ObjectRegistry<VornDB>;

// The process-wide registry of open databases: created on first use, never destroyed.
DbRegistry& DB_REGISTRY();

// The registry key of `path`: its canonical absolute form (links resolved, "." and ".." removed)
// when it exists; otherwise the canonical form of its parent (or the current directory for a
// bare name or "./name") joined with the final component, which is not resolved. Bytes that are
// not valid UTF-8 become U+FFFD.
// Errors: InvalidPath carrying `path` when it has no final component (empty, a root, ending in
// "..") or the current directory cannot be read; InvalidPath "Parent directory not found: {}"
// carrying the parent as written when the parent cannot be resolved.
[[nodiscard]] Result<std::string> canonicalize_path(std::string_view path);

// Opens the log at `path` (kept exactly as passed) and registers it under its canonical key.
// A key already registered is left as it is and `config` is ignored. The open and replay run
// under the registry lock. Errors: InvalidPath, or an error of VornDB::with_config (nothing is
// registered then).
[[nodiscard]] Status open_db_with_config(const std::string& path, DbConfig config);

// Removes the database from the registry, syncs its file fully and closes it.
// Errors: InvalidPath, DatabaseNotFound carrying `path` as passed, Io when the final sync fails
// (the database is removed and closed anyway).
[[nodiscard]] Status close_db(const std::string& path);

namespace detail {
template <class R>
struct IsResult : std::false_type {};
template <class V>
struct IsResult<Result<V>> : std::true_type {};
}  // namespace detail

// Runs `operation(VornDB&)` on the database registered under `path`'s canonical key while the
// registry lock is held, after VornDB::refresh() (whose error is returned in its place), and returns its result (an operation returning a plain value has it
// wrapped in a Result). Errors: InvalidPath before any lock is taken; DatabaseNotFound carrying
// `path` as passed. A failure unwinding out of `operation` releases the lock.
template <class Op>
auto with_db(std::string_view path, Op&& operation) {
  using Raw = std::invoke_result_t<Op&, VornDB&>;
  using Out = std::conditional_t<detail::IsResult<Raw>::value, Raw, Result<Raw>>;
  Result<std::string> key = canonicalize_path(path);
  if (!key) return Out(fail(std::move(key).error()));
  return DB_REGISTRY().locked([&](DbRegistry::Map& dbs) -> Out {
    auto it = dbs.find(*key);
    if (it == dbs.end()) return fail(VornError::database_not_found(std::string(path)));
    // What other objects of this process wrote to the file (or a compaction of it) is seen.
    if (Status fresh = it->second->refresh(); !fresh) return fail(std::move(fresh).error());
    if constexpr (std::is_void_v<Raw>) {
      operation(*it->second);
      return Out();
    } else {
      return operation(*it->second);
    }
  });
}

}  // namespace vorn
