#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "platform/path.h"

namespace vorn::platform {

Result<std::string> canonical_path(const std::string& path) {
  if (path.empty()) return fail(VornError::io("No such file or directory (os error 2)"));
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
