// How deeply a JSON text nests, found without parsing it: readers refuse texts nested past a
// bound before a recursive parser could exhaust the stack.
#pragma once

#include <cstddef>
#include <string_view>

namespace vorn {

// True when `text` nests arrays and objects (outside strings) more than `limit` levels deep.
inline bool json_nested_deeper_than(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace vorn
