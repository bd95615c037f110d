// Path resolution and splitting. Paths are UTF-8 text (on POSIX, the bytes as given).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace vorn::platform {

// The canonical absolute form of an existing path: links resolved, "." and ".." removed.
// On Windows it carries the extended-length prefix ("\\?\" or "\\?\UNC\").
[[nodiscard]] Result<std::string> canonical_path(const std::string& path);

[[nodiscard]] Result<std::string> current_directory();

// A path split into its parent and final file-name component. `file_name` is empty when the
// path has none (empty path, a root, a path ending in "..", "." or a separator).
struct PathParts {
  std::string parent;
  std::string file_name;
};
PathParts split_path(std::string_view path);

// True when `parent` is empty or the single "." component.
bool is_current_directory_marker(std::string_view parent);

// `base` joined with `name` by the platform separator.
std::string join_path(std::string_view base, std::string_view name);

}  // namespace vorn::platform
