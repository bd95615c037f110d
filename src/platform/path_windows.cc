#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <vector>

#include "platform/path.h"
#include "platform/utf16_windows.h"

namespace vorn::platform {

namespace {

bool is_sep(char c) { return c == '\\' || c == '/'; }
bool is_drive(std::string_view s) {
  return s.size() >= 2 && s[1] == ':' && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'));
}

// The root of a Windows path: its prefix (drive, share, extended-length or device form) and the
// separator that makes it absolute.
struct Root {
  size_t length = 0;         // bytes of `path` the root spans, its separator included
  bool has_separator = false;  // ends in a separator ("C:\", "\", "\\?\C:\")
  bool verbatim = false;     // "\\?\" form: only '\' separates, nothing is normalised
};

Root parse_root(std::string_view p) {
  Root r;
  auto end_of_part = [&p](size_t from, bool verbatim) {
    size_t i = from;
    while (i < p.size() && !(verbatim ? p[i] == '\\' : is_sep(p[i]))) ++i;
    return i;
  };
  auto take_separator = [&p, &r](size_t at) {
    r.length = at;
    if (at < p.size() && (r.verbatim ? p[at] == '\\' : is_sep(p[at]))) {
      r.length = at + 1;
      r.has_separator = true;
    }
  };
  if (p.starts_with("\\\\?\\")) {
    r.verbatim = true;
    std::string_view rest = p.substr(4);
    if (rest.starts_with("UNC\\")) {
      const size_t server_end = end_of_part(8, true);
      const size_t share_end = server_end < p.size() ? end_of_part(server_end + 1, true) : server_end;
      take_separator(share_end);
    } else if (is_drive(rest)) {
      take_separator(6);
    } else {
      take_separator(end_of_part(4, true));
    }
    return r;
  }
  if (p.size() >= 4 && is_sep(p[0]) && is_sep(p[1]) && p[2] == '.' && is_sep(p[3])) {
    take_separator(end_of_part(4, false));  // device: \\.\name
    return r;
  }
  if (p.size() >= 2 && is_sep(p[0]) && is_sep(p[1])) {
    const size_t server_end = end_of_part(2, false);
    const size_t share_end = server_end < p.size() ? end_of_part(server_end + 1, false) : server_end;
    take_separator(share_end);
    return r;
  }
  if (is_drive(p)) {
    take_separator(2);
    return r;
  }
  if (!p.empty() && is_sep(p[0])) {
    r.length = 1;
    r.has_separator = true;
  }
  return r;
}

// The final path of an open handle: "\\?\C:\..." or "\\?\UNC\server\share\...".
Result<std::string> final_path(HANDLE h) {
  std::vector<wchar_t> buf(MAX_PATH + 1);
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return fail(last_windows_error());
    if (n < buf.size()) return narrow(std::wstring_view(buf.data(), n));
    buf.resize(static_cast<size_t>(n) + 1);  // n counts the terminator when the buffer was short
  }
}

Result<std::string> canonical_wide(const std::wstring& wide) {
  // Backup semantics let the handle name a directory; no access right is needed to ask its name.
  const HANDLE h = ::CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(last_windows_error());
  Result<std::string> out = final_path(h);
  ::CloseHandle(h);
  return out;
}

}  // namespace

Result<std::string> canonical_path(const std::string& path) {
  VORN_ASSIGN_OR_RETURN(std::wstring wide, widen(path));
  if (wide.empty()) return fail(windows_error(ERROR_FILE_NOT_FOUND));
  return canonical_wide(wide);
}

// Windows keeps no cache: every call resolves the path.
PathCacheStats path_cache_stats() { return {}; }

Result<std::string> current_directory() {
  std::vector<wchar_t> buf(MAX_PATH + 1);
  for (;;) {
    const DWORD n = ::GetCurrentDirectoryW(static_cast<DWORD>(buf.size()), buf.data());
    if (n == 0) return fail(last_windows_error());
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(n);
  }
  // In the canonical form, so a name joined to it matches the key the same file gets once it
  // exists.
  return canonical_wide(std::wstring(buf.data(), buf.size()));
}

PathParts split_path(std::string_view path) {
  const Root root = parse_root(path);
  auto separates = [&root](char c) { return root.verbatim ? c == '\\' : is_sep(c); };
  // Components with their places, as a path library sees them: repeated separators fold, "."
  // components vanish except a leading one of a relative path (in the extended-length form
  // nothing is normalised).
  struct Component {
    size_t begin, end;
  };
  std::vector<Component> parts;
  const bool rooted = root.length > 0;
  bool first = true;
  for (size_t i = root.length; i <= path.size();) {
    size_t j = i;
    while (j < path.size() && !separates(path[j])) ++j;
    const std::string_view c = path.substr(i, j - i);
    if (!c.empty() && !(c == "." && !root.verbatim && !(first && !rooted))) parts.push_back({i, j});
    if (!c.empty()) first = false;
    i = j + 1;
  }
  PathParts out;
  if (parts.empty()) return out;  // empty path or a root
  const std::string_view last = path.substr(parts.back().begin, parts.back().end - parts.back().begin);
  if (last == ".." || last == ".") return out;
  out.file_name = std::string(last);
  // The parent is the caller's own text up to the end of the component before the name (or the
  // root), separators and spelling kept as written.
  const size_t parent_end = parts.size() >= 2 ? parts[parts.size() - 2].end : root.length;
  out.parent = std::string(path.substr(0, parent_end));
  return out;
}

bool is_current_directory_marker(std::string_view parent) { return parent.empty() || parent == "."; }

std::string join_path(std::string_view base, std::string_view name) {
  std::string out(base);
  const bool bare_drive = out.size() == 2 && is_drive(out);
  if (!out.empty() && !is_sep(out.back()) && !bare_drive) {
    // The separator the base already uses, '\' when it has none (and always in the
    // extended-length form, where only '\' separates).
    const size_t last = out.find_last_of("\\/");
    const bool slash = last != std::string::npos && out[last] == '/' && !out.starts_with("\\\\?\\");
    out += slash ? '/' : '\\';
  }
  out += name;
  return out;
}

}  // namespace vorn::platform
