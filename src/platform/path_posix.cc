#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>
#ifdef __linux__
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

#include "platform/path.h"
#include "platform/path_cache.h"

namespace vorn::platform {

namespace {

// `path` (absolute) without its empty and "." components, as realpath answers for it when no
// component is a symbolic link; nothing when it has a ".." component or the result is longer
// than realpath accepts.
std::optional<std::string> link_free_form(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    const std::string_view c(path.data() + i, j - i);
    if (c == "..") return std::nullopt;
    if (!c.empty() && c != ".") {
      out += '/';
      out.append(c);
    }
    i = j + 1;
  }
  if (out.empty()) out = "/";
  if (out.size() >= PATH_MAX) return std::nullopt;
  return out;
}

#if defined(__linux__) && defined(SYS_openat2)
// Cleared for good once the kernel (or a sandbox) refuses openat2.
std::atomic<bool> g_openat2_usable{true};

// Walks absolute `path` in the kernel without following any symbolic link (the last component
// included): 0 when it reaches an object, else the walk's errno (ELOOP at the first link).
// A path with no ".." that is reached resolves to link_free_form(path): exactly what realpath
// answers, in one walk instead of one call per component.
int walk_without_links(const std::string& path) {
  if (!g_openat2_usable.load(std::memory_order_relaxed)) return ENOSYS;
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOSYS || err == EPERM) g_openat2_usable.store(false, std::memory_order_relaxed);
    return err;
  }
  ::close(static_cast<int>(fd));
  return 0;
}
#else
int walk_without_links(const std::string&) { return ENOSYS; }
#endif

bool reaches_without_links(const std::string& path) { return walk_without_links(path) == 0; }

Result<std::string> os_error(int err) {
  return fail(VornError::io(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"));
}

// The current directory joined with relative `path`, or nothing when the directory cannot be
// read into a PATH_MAX buffer (realpath then decides).
std::optional<std::string> absolute_form(const std::string& path) {
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr || cwd[0] != '/') return std::nullopt;
  std::string out(cwd);
  out += '/';
  out += path;
  return out;
}

Result<std::string> resolve_by_system(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return os_error(errno);
  std::string out(resolved);
  std::free(resolved);
  return out;
}

}  // namespace

Result<std::string> canonical_path(const std::string& path) {
  if (path.empty()) return fail(VornError::io("No such file or directory (os error 2)"));
  // A relative path is resolved from the current directory of this call: the key includes it,
  // so a changed working directory is always seen.
  std::optional<std::string> relative_base;
  if (path.front() != '/') {
    relative_base = absolute_form(path);
    if (!relative_base) return resolve_by_system(path);
  }
  const std::string& abs = relative_base ? *relative_base : path;
  path_cache::Lookup cached = path_cache::lookup(abs);
  if (cached.hit) return std::move(cached.canonical);
  std::optional<std::string> direct = link_free_form(abs);
  if (!direct) return resolve_by_system(path);
  if (const int err = walk_without_links(abs); err != 0) {
    // A component missing, or not a directory, before any link was met: realpath's walk takes
    // the same link-free steps to the same failure. Any other error (a link first of all): the
    // system's own resolution decides.
    if (err == ENOENT || err == ENOTDIR) return os_error(err);
    return resolve_by_system(path);
  }
  if (cached.may_remember) path_cache::remember(abs, *direct, reaches_without_links);
  return std::move(*direct);
}

PathCacheStats path_cache_stats() { return path_cache::stats(); }

Result<std::string> current_directory() {
  std::vector<char> buf(PATH_MAX);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE || buf.size() > (1u << 20)) {
      const int err = errno;
      return fail(VornError::io(std::string(std::strerror(err))));
    }
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.data());
}

PathParts split_path(std::string_view path) {
  // Components as a path library sees them: repeated separators fold, "." components vanish
  // except a leading one, a trailing separator is ignored.
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = absolute ? 1 : 0;
  bool first = true;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view c = path.substr(i, j - i);
    if (!c.empty() && !(c == "." && !(first && !absolute))) parts.push_back(c);
    if (!c.empty()) first = false;
    i = j + 1;
  }
  PathParts out;
  if (parts.empty()) return out;  // empty path or a root
  const std::string_view last = parts.back();
  if (last == ".." || last == ".") return out;
  out.file_name = std::string(last);
  std::string parent = absolute ? "/" : "";
  for (size_t k = 0; k + 1 < parts.size(); ++k) {
    if (!parent.empty() && parent.back() != '/') parent += '/';
    parent += parts[k];
  }
  out.parent = std::move(parent);
  return out;
}

bool is_current_directory_marker(std::string_view parent) { return parent.empty() || parent == "."; }

std::string join_path(std::string_view base, std::string_view name) {
  std::string out(base);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace vorn::platform
