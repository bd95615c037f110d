// Windows only: UTF-8 <-> UTF-16 for the wide system calls, and system error texts.
// A narrow path must never reach the system as is: the ANSI code page would garble any
// character outside it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace vorn::platform {

// UTF-16 of UTF-8 `text`; text that is not UTF-8 (or holds a NUL) is an InvalidPath error.
[[nodiscard]] Result<std::wstring> widen(std::string_view text);
// UTF-8 of UTF-16 `text`; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view text);
// The system's description of error `code` followed by " (os error N)", as an Io error.
VornError windows_error(uint32_t code);
// windows_error of GetLastError().
VornError last_windows_error();

}  // namespace vorn::platform
