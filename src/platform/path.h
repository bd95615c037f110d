// Path resolution and splitting. Paths are UTF-8 text (on POSIX, the bytes as given).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace vorn::platform {

// The canonical absolute form of an existing path: links resolved, "." and ".." removed.
// On Windows it carries the extended-length prefix ("\\?\" or "\\?\UNC\").
// Every call answers as the system's resolution would at that moment: a link retargeted, a
// directory renamed or a working directory changed since the last call is always seen. On Linux
// the answers for paths without links come from a cache that costs one system call per call
// (platform/path_cache.h; one more through a directory only its owner may search); a relative
// path costs one more (the current directory).
[[nodiscard]] Result<std::string> canonical_path(const std::string& path);

// What the Linux cache behind canonical_path holds (see platform/path_cache.h); all zero and
// disabled elsewhere, or where the kernel refuses inotify or epoll. For tests and benchmarks.
struct PathCacheStats {
  bool enabled = false;
  size_t entries = 0;  // cached paths
  size_t watches = 0;  // directories watched for them
  uint64_t hits = 0;   // answers served from the cache since the process started
};
PathCacheStats path_cache_stats();

// The process's current directory. On Windows in the canonical form above, so that a name joined
// to it gives the same text as canonical_path of that file once it exists.
[[nodiscard]] Result<std::string> current_directory();

// A path split into its parent and final file-name component. `file_name` is empty when the
// path has none (empty path, a root, a path ending in "..", "." or a separator). On Windows both
// separators count (only '\' in the "\\?\" form), a drive, share or extended-length prefix is a
// root, and the parent is the caller's text as written.
struct PathParts {
  std::string parent;
  std::string file_name;
};
PathParts split_path(std::string_view path);

// True when `parent` is empty or the single "." component.
bool is_current_directory_marker(std::string_view parent);

// `base` joined with `name` by '/' on POSIX; on Windows by the separator `base` already uses
// ('\' when it has none, or in the extended-length form), and without one after a bare drive ("C:").
std::string join_path(std::string_view base, std::string_view name);

}  // namespace vorn::platform
