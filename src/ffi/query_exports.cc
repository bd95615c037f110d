// The query exports: an EQL text or an EMQ document run against a database open in
// DB_REGISTRY, answered with the result as one compact JSON text.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "log/engine_registry.h"
#include "ffi/frame.h"
#include "query/emq_parser.h"
#include "query/executor.h"
#include "query/optimizer.h"
#include "query/parser.h"
#include "query/planner.h"
#include "query/result_json.h"
#include "vorndb/vorndb.h"

using namespace vorn::ffi;

namespace {

using vorn::query::ParseOutcome;
using vorn::query::QueryAst;

// Query family: every bad argument and every parse error is -10; everything after parsing
// that fails, not-open included, is -100.
constexpr int32_t kQueryOk = 1;
constexpr int32_t kQueryBadArg = -10;
constexpr int32_t kQueryFailed = -100;

// Plans, optimises and executes `ast` on the database under `path`, holding the registry lock
// for all three, then writes the result text into a new C buffer.
template <class Parse>
int32_t run_query(const char* path, const char* query, char** out_json, size_t* out_len, Parse&& parse) {
  return guarded<int32_t>(kQueryFailed, [&]() -> int32_t {
    if (!is_text(path) || !is_text(query) || out_len == nullptr || out_json == nullptr) return kQueryBadArg;
    ParseOutcome<QueryAst> ast = parse(std::string_view(query));
    if (!ast) return kQueryBadArg;

    vorn::Result<vorn::query::QueryResult> result =
        vorn::with_db(path, [&](vorn::VornDB& db) -> vorn::Result<vorn::query::QueryResult> {
          auto plan = vorn::query::QueryPlan::from_ast(*ast);
          if (!plan) return vorn::fail(vorn::VornError::io_message("plan failed"));
          vorn::query::optimize(*plan);
          auto run = vorn::query::QueryExecutor(db).execute(std::move(*plan));
          if (!run) return vorn::fail(vorn::VornError::io_message("execute failed"));
          return std::move(*run);
        });
    if (!result) return kQueryFailed;

    std::string text = vorn::query::result_json(*result);
    char* buffer = static_cast<char*>(std::malloc(text.size() + 1));
    if (buffer == nullptr) throw std::bad_alloc();
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    *out_json = buffer;
    *out_len = text.size();
    return kQueryOk;
  });
}

}  // namespace

extern "C" VORN_API int32_t VORN_query_eql(const char* path, const char* query, char** out_json, size_t* out_len) {
  return run_query(path, query, out_json, out_len, [](std::string_view text) { return vorn::query::parse_eql(text); });
}

extern "C" VORN_API int32_t VORN_query_emq(const char* path, const char* emq_json, char** out_json,
                                            size_t* out_len) {
  return run_query(path, emq_json, out_json, out_len,
                   [](std::string_view text) { return vorn::query::parse_emq(text); });
}

extern "C" VORN_API void VORN_query_free_result(char* json) { std::free(json); }
