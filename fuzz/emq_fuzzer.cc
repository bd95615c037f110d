// The EMQ document parser on arbitrary bytes: it returns a tree or an error, never crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "query/emq_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  vorn::query::ParseOutcome<vorn::query::QueryAst> ast = vorn::query::parse_emq(text);
  if (ast) {
    volatile size_t printed = vorn::query::to_string(*ast).size();
    (void)printed;
  } else if (ast.error().line != 1 || ast.error().column != 1 || ast.error().snippet.size() > 40) {
    std::abort();
  }
  return 0;
}
