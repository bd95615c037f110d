// The deepest queries the parsers accept, parsed, planned and run on a thread whose stack is
// 64 KiB: a host may call in from such a thread, and nesting must not cost stack per level.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#ifdef _WIN32
#include <process.h>
#include <windows.h>
#else
#include <pthread.h>
#endif

#include "query/emq_parser.h"
#include "query/executor.h"
#include "query/parser.h"
#include "query/planner.h"
#include "testutil.h"

namespace vorn::query {
namespace {

// The address sanitizer's unoptimised builds give every frame several times its size; the
// bound holds for the library as it ships.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kSmallStack = size_t{256} << 10;
#else
constexpr size_t kSmallStack = size_t{64} << 10;
#endif

// Runs `body` on a new thread with a stack of `bytes` and waits for it.
void run_on_stack(size_t bytes, void (*body)(void*), void* arg) {
  struct Call {
    void (*body)(void*);
    void* arg;
  } call{body, arg};
#ifdef _WIN32
  auto entry = [](void* p) -> unsigned {
    auto* c = static_cast<Call*>(p);
    c->body(c->arg);
    return 0;
  };
  uintptr_t handle = _beginthreadex(nullptr, static_cast<unsigned>(bytes), entry, &call,
                                    STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  ASSERT_NE(handle, 0u);
  WaitForSingleObject(reinterpret_cast<HANDLE>(handle), INFINITE);
  CloseHandle(reinterpret_cast<HANDLE>(handle));
#else
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  auto entry = [](void* p) -> void* {
    auto* c = static_cast<Call*>(p);
    c->body(c->arg);
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, entry, &call), 0);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
#endif
}

std::string repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

struct Job {
  std::vector<std::string> eql, emq;
  VornDB* db = nullptr;
  std::vector<std::string> outcomes;  // per query: "rows=N", or what failed
};

// Parses, plans and runs every query of the job; only the outcomes leave the small stack.
void run_job(void* p) {
  auto* job = static_cast<Job*>(p);
  auto run = [&](ParseOutcome<QueryAst> ast) {
    if (!ast) return "parse: " + ast.error().message;
    QueryOutcome<QueryPlan> plan = QueryPlan::from_ast(*ast);
    if (!plan) return std::string("plan failed");
    QueryOutcome<QueryResult> result = QueryExecutor(*job->db).execute(std::move(*plan));
    if (!result) return std::string("execute failed");
    return "rows=" + std::to_string(result->rows.size());
  };
  for (const std::string& text : job->eql) job->outcomes.push_back(run(parse_eql(text)));
  for (const std::string& text : job->emq) job->outcomes.push_back(run(parse_emq(text)));
}

TEST(DeepQueryStackTest, DeepestAcceptedQueriesRunOnA64KiBStack) {
  vorn::testing::TempDir dir;
  auto db = VornDB::with_config(dir.file("q.db"), DbConfig{});
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->append("a", Atom::from_float(1)));
  ASSERT_TRUE((*db)->append("b", Atom::from_float(2)));

  Job job;
  job.db = db->get();
  const size_t levels = kMaxQueryDepth - 1;  // each NOT or "(" opens one level around the innermost
  job.eql = {
      "SELECT * WHERE " + repeat("(", levels) + "value = 1" + repeat(")", levels),
      "SELECT * WHERE " + repeat("NOT ", levels) + "value = 1",
      // A logical node at every level: AND, OR and NOT alternate down to the innermost test.
      "SELECT COUNT WHERE " + repeat("(key = 'a' OR NOT (value > 5 AND ", levels / 3) + "value = 1" +
          repeat("))", levels / 3),
      repeat("explain ", kMaxQueryDepth) + "SELECT * WHERE " + repeat("NOT ", levels) + "value = 1",
  };
  // The document and its filter take two levels. EMQ numbers are Int: value 1 is not the Float 1.0.
  const std::string head = R"({"from":"*","filter":)";
  const size_t filters = kMaxDocumentDepth - 2;
  job.emq = {
      head + repeat(R"({"$not":)", filters) + R"({"value":1})" + repeat("}", filters) + "}",
      head + repeat(R"({"key":"a","$or":[)", filters / 2) + R"({"value":1})" + repeat("]}", filters / 2) + "}",
      head + R"({"value":{"$in":)" + repeat("[", kMaxDocumentDepth - 3) + repeat("]", kMaxDocumentDepth - 3) + "}}}",
  };
  run_on_stack(kSmallStack, run_job, &job);

  const std::vector<std::string> want = {"rows=1", "rows=1", "rows=1", "rows=1", "rows=0", "rows=0", "rows=0"};
  EXPECT_EQ(job.outcomes, want);
}

}  // namespace
}  // namespace vorn::query
