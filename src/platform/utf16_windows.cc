/*
 * Converts between the UTF-8 strings used elsewhere and the UTF-16 of the wide system calls, and
 * turns system error codes into Io errors. widen checks its input before converting, narrow
 * encodes by hand, and windows_error passes the system's message text through narrow.
 */
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <climits>

#include "platform/utf16_windows.h"
#include "util/utf8.h"

namespace vorn::platform {

Result<std::wstring> widen(std::string_view text) {
  if (text.empty()) return std::wstring();
  // The length must fit the int count that MultiByteToWideChar takes.
  if (!is_utf8(text) || text.find('\0') != std::string_view::npos || text.size() > INT_MAX) {
    return fail(VornError::invalid_path(utf8_lossy(text)));
  }
  // The first call, with no buffer, returns the number of UTF-16 units needed; the second fills a
  // string of exactly that size.
  const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return fail(VornError::invalid_path(std::string(text)));
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view text) {
  // Done by hand rather than by WideCharToMultiByte so that the replacement of unpaired
  // surrogates does not depend on the system version.
  std::string out;
  out.reserve(text.size());
  // Writes one code point as 1 to 4 UTF-8 bytes; for example U+00E9 becomes 0xC3 0xA9.
  auto put = [&out](uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const uint32_t u = static_cast<uint16_t>(text[i]);
    // A high surrogate followed by a low one joins into one code point: 0xD83D 0xDE00 gives
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written as four bytes.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size()) {
      const uint32_t lo = static_cast<uint16_t>(text[i + 1]);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        put(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        ++i;
        continue;
      }
    }
    put(u >= 0xD800 && u <= 0xDFFF ? 0xFFFD : u);
  }
  return out;
}

VornError windows_error(uint32_t code) {
  wchar_t* buf = nullptr;
  const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) {
    std::wstring_view w(buf, n);
    // System messages end with a line break, which is trimmed so the text stays on one line before
    // " (os error N)".
    while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ')) {
      w.remove_suffix(1);
    }
    text = narrow(w);
  }
  if (buf != nullptr) ::LocalFree(buf);
  if (text.empty()) text = "system error";
  return VornError::io(text + " (os error " + std::to_string(code) + ")");
}

VornError last_windows_error() { return windows_error(::GetLastError()); }

}  // namespace vorn::platform
