// The EQL parser on arbitrary bytes: it returns a tree or an error, never crashes, and an error
// position always lies inside the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "query/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  vorn::query::ParseOutcome<vorn::query::QueryAst> ast = vorn::query::parse_eql(text);
  if (ast) {
    volatile size_t printed = vorn::query::to_string(*ast).size();
    (void)printed;
  } else {
    const vorn::query::ParseError& e = ast.error();
    if (e.line == 0 || e.column == 0 || e.column > size + 1 || e.snippet.size() > 40) std::abort();
  }
  return 0;
}
