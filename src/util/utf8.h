// UTF-8 validation (RFC 3629) and lossy conversion.
#pragma once

#include <string>
#include <string_view>

namespace vorn {

// True when `bytes` is valid UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view bytes) noexcept;

// `bytes` with every invalid sequence replaced by U+FFFD (one per maximal invalid subpart).
std::string utf8_lossy(std::string_view bytes);

}  // namespace vorn
