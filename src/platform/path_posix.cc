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

namespace vorn::platform {

namespace {

#if defined(__linux__) && defined(SYS_openat2)
// Cleared for good once the kernel (or a sandbox) refuses openat2.
std::atomic<bool> g_openat2_usable{true};

// The canonical form of `path` when the system reaches it without meeting a symbolic link on
// the way (the last component included) and it has no ".." component; nothing otherwise. Such a
// path resolves to its own components without the "." and empty ones, after the current
// directory (which the system reports link-free) for a relative path: exactly what realpath
// answers, in one walk by the kernel instead of one call per component.
std::optional<std::string> resolve_without_links(const std::string& path) {
  if (!g_openat2_usable.load(std::memory_order_relaxed)) return std::nullopt;
  std::string out;
  if (path.front() != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr || cwd[0] != '/') return std::nullopt;
    out = cwd;
  }
  out.reserve(out.size() + path.size() + 1);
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
  // realpath refuses a result this long.
  if (out.size() >= PATH_MAX) return std::nullopt;
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOSYS || errno == EPERM) g_openat2_usable.store(false, std::memory_order_relaxed);
    return std::nullopt;
  }
  ::close(static_cast<int>(fd));
  return out;
}
#else
std::optional<std::string> resolve_without_links(const std::string&) { return std::nullopt; }
#endif

}  // namespace

Result<std::string> canonical_path(const std::string& path) {
  if (path.empty()) return fail(VornError::io("No such file or directory (os error 2)"));
  // Any link on the way, a ".." or an error: the system's own resolution decides.
  if (std::optional<std::string> direct = resolve_without_links(path)) return std::move(*direct);
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    const int err = errno;
    return fail(VornError::io(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"));
  }
  std::string out(resolved);
  std::free(resolved);
  return out;
}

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
