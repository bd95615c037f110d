// The experiment tracker functions driven through the public header and the shared library, as
// a host program uses them. Stored entries are read back through the key/value functions.
#include <cstring>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "testutil.h"
#include "vorndb/vorndb.h"

namespace {

using vorn::testing::TempDir;

const char* const kBadText = "r\xED\xA0\x80";  // a surrogate

// Starts a run and returns its id, or an empty string when no id came back. The id is checked
// twice: 36 bytes by the reported length, and 36 by strlen, so it must also end with a NUL. It is
// copied before VORN_free_text releases the library's buffer.
std::string start(const std::string& path, const char* experiment, const char* tags = nullptr) {
  char* id = nullptr;
  size_t len = 0;
  EXPECT_EQ(VORN_exp_start_run(path.c_str(), experiment, tags, &id, &len), 1);
  if (id == nullptr) return {};
  EXPECT_EQ(len, 36u);
  EXPECT_EQ(std::strlen(id), 36u);
  std::string out(id, len);
  VORN_free_text(id, len);
  return out;
}

// Reads the key/value functions' view of the tracker's file (every write of the tracker was
// synced).
class Stored {
 public:
  // Opens the tracker's file through the key/value functions for the life of the object, and
  // closes it in the destructor. Copying is deleted so that each open is matched by exactly one
  // close.
  explicit Stored(const std::string& path) : path_(path) { EXPECT_EQ(VORN_open(path_.c_str()), 1); }
  ~Stored() { VORN_close(path_.c_str()); }
  Stored(const Stored&) = delete;
  Stored& operator=(const Stored&) = delete;

  std::string text(const std::string& key) {
    size_t len = 0;
    char* t = VORN_get_text(path_.c_str(), key.c_str(), &len);
    if (t == nullptr) return "<none>";
    std::string out(t, len);
    VORN_free_text(t, len);
    return out;
  }
  // Lists every live key, keeps those that start with the prefix, and releases the list. The order
  // is whatever VORN_keys returns.
  std::vector<std::string> keys_with_prefix(const std::string& prefix) {
    size_t count = 0;
    char** keys = VORN_keys(path_.c_str(), &count);
    std::vector<std::string> out;
    for (size_t i = 0; i < count; ++i) {
      if (std::string(keys[i]).starts_with(prefix)) out.emplace_back(keys[i]);
    }
    VORN_free_keys(keys, count);
    return out;
  }

 private:
  std::string path_;
};

// The record text without its times, which vary.
std::string without_times(std::string record) {
  // Replaces each time value with T, taking the value to end at the next comma. A null value is
  // left as it is. For example, "started_at":123, becomes "started_at":T, while "ended_at":null,
  // is unchanged.
  for (const char* member : {"\"started_at\":", "\"ended_at\":"}) {
    const size_t at = record.find(member);
    if (at == std::string::npos) continue;
    const size_t from = at + std::strlen(member);
    const size_t end = record.find(',', from);
    if (record.compare(from, 4, "null") != 0) record.replace(from, end - from, "T");
  }
  return record;
}

TEST(ExpExportsTest, RunRecordsThroughTheirLife) {
  TempDir dir;
  const std::string path = dir.file("runs.db");
  const char* p = path.c_str();
  ASSERT_EQ(VORN_exp_tracker_open(p), 1);
  // Three runs of one experiment: one with a JSON array of tags, one with no tags, and one whose
  // tags are a JSON object.
  const std::string tagged = start(path, "train", R"(["gpu","baseline"])");
  const std::string untagged = start(path, "train", nullptr);
  const std::string object_tags = start(path, "train", R"({"a":"b"})");
  EXPECT_NE(tagged, untagged);

  // The second value for the same parameter replaces the first, so the record expected below holds
  // "lr":"0.01".
  ASSERT_EQ(VORN_exp_log_param(p, tagged.c_str(), "lr", "0.1"), 1);
  ASSERT_EQ(VORN_exp_log_param(p, tagged.c_str(), "lr", "0.01"), 1);
  ASSERT_EQ(VORN_exp_end_run(p, tagged.c_str(), 9), 1);  // 4 and above mean Completed
  // Once a run has ended, both a parameter log and a second end are refused with 0.
  EXPECT_EQ(VORN_exp_log_param(p, tagged.c_str(), "lr", "1"), 0);
  EXPECT_EQ(VORN_exp_end_run(p, tagged.c_str(), 1), 0);

  // The record below shows ended_at set and status still Running, and the metric log that follows
  // is accepted.
  ASSERT_EQ(VORN_exp_end_run(p, untagged.c_str(), 0), 1);  // ended as Running: still open
  EXPECT_EQ(VORN_exp_log_metric(p, untagged.c_str(), "loss", 0.5, 3), 1);

  Stored stored(path);
  EXPECT_EQ(without_times(stored.text("exp/train/run/" + tagged + "/meta")),
            R"({"id":")" + tagged +
                R"(","experiment_name":"train","started_at":T,"ended_at":T,"status":"Completed","params":{"lr":"0.01"},"tags":["gpu","baseline"]})");
  EXPECT_EQ(without_times(stored.text("exp/train/run/" + untagged + "/meta")),
            R"({"id":")" + untagged +
                R"(","experiment_name":"train","started_at":T,"ended_at":T,"status":"Running","params":{},"tags":[]})");
  // Tags given as an object are stored as an empty list. This run was never ended, so ended_at
  // stays null.
  EXPECT_EQ(without_times(stored.text("exp/train/run/" + object_tags + "/meta")),
            R"({"id":")" + object_tags +
                R"(","experiment_name":"train","started_at":T,"ended_at":null,"status":"Running","params":{},"tags":[]})");
}

TEST(ExpExportsTest, MetricStepsAndArtifacts) {
  TempDir dir;
  const std::string path = dir.file("runs.db");
  const char* p = path.c_str();
  ASSERT_EQ(VORN_exp_tracker_open(p), 1);
  const std::string id = start(path, "e");
  // A metric logged at step 0 is stored under the key ending /metric/zero/0, which is read back
  // below.
  ASSERT_EQ(VORN_exp_log_metric(p, id.c_str(), "zero", 1.5, 0), 1);
  // Step -1 stores the metric under a clock-reading key, which is checked below by its length
  // rather than its value.
  ASSERT_EQ(VORN_exp_log_metric(p, id.c_str(), "now", 2.5, -1), 1);
  const uint8_t blob[] = {0, 1, 0xFE};
  ASSERT_EQ(VORN_exp_log_artifact(p, id.c_str(), "blob", blob, sizeof blob), 1);
  // No data with a length of 0 is accepted and still creates the key. No data with a length of 3
  // returns -2 and creates nothing.
  ASSERT_EQ(VORN_exp_log_artifact(p, id.c_str(), "empty", nullptr, 0), 1);
  EXPECT_EQ(VORN_exp_log_artifact(p, id.c_str(), "bad", nullptr, 3), -2);

  Stored stored(path);
  const std::string base = "exp/e/run/" + id;
  double value = 0;
  ASSERT_EQ(VORN_get_float(p, (base + "/metric/zero/0").c_str(), &value), 1);
  EXPECT_EQ(value, 1.5);
  const std::vector<std::string> now = stored.keys_with_prefix(base + "/metric/now/");
  ASSERT_EQ(now.size(), 1u);
  // A microsecond timestamp of this century: sixteen digits.
  EXPECT_EQ(now[0].size() - (base + "/metric/now/").size(), 16u) << now[0];

  // The length starts at 99, so the comparison below only passes if the call replaced it with the
  // blob's 3 bytes.
  size_t len = 99;
  uint8_t* bytes = VORN_get_bytes(p, (base + "/artifact/blob").c_str(), &len);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + len), std::vector<uint8_t>(blob, blob + sizeof blob));
  VORN_free_bytes(bytes, len);
  EXPECT_EQ(stored.keys_with_prefix(base + "/artifact/empty").size(), 1u);
  EXPECT_TRUE(stored.keys_with_prefix(base + "/artifact/bad").empty());
}

// Return codes as these cases show them: -2 for a NULL or badly encoded argument, -1 for a file
// not opened as a tracker, -5 for an unknown run id, 0 for a refused request, and 1 for success.
TEST(ExpExportsTest, Codes) {
  TempDir dir;
  const std::string path = dir.file("runs.db");
  const std::string never = dir.file("never.db");
  const char* p = path.c_str();
  const char* n = never.c_str();
  ASSERT_EQ(VORN_exp_tracker_open(p), 1);
  const std::string run = start(path, "e");
  const char* id = run.c_str();
  const std::string unknown = "00000000-0000-4000-8000-000000000000";
  const uint8_t data[1] = {1};
  // These are values no call should write. They are checked after the cases to show that no
  // failing start handed out an id or a length. The pointer is never dereferenced.
  char* out = reinterpret_cast<char*>(0x1);
  size_t len = 55;

  struct Case {
    const char* name;
    int32_t got;
    int32_t want;
  };
  // The initializers are evaluated in order. "end" must come before "end again" and "metric after
  // the end", because those two rely on the run already having ended.
  const Case cases[] = {
      {"open NULL", VORN_exp_tracker_open(nullptr), -2},
      {"open not UTF-8", VORN_exp_tracker_open(kBadText), -2},
      {"open a directory", VORN_exp_tracker_open(dir.path().string().c_str()), 0},
      {"start NULL experiment", VORN_exp_start_run(p, nullptr, nullptr, &out, &len), -2},
      {"start bad path", VORN_exp_start_run(kBadText, "e", nullptr, &out, &len), -2},
      {"start NULL id", VORN_exp_start_run(p, "e", nullptr, nullptr, &len), -2},
      {"start NULL length", VORN_exp_start_run(p, "e", nullptr, &out, nullptr), -2},
      {"start not open", VORN_exp_start_run(n, "e", "[\"t\"]", &out, &len), -1},
      {"start long experiment", VORN_exp_start_run(p, std::string(70000, 'e').c_str(), nullptr, &out, &len), 0},
      {"param NULL value", VORN_exp_log_param(p, id, "k", nullptr), -2},
      {"param bad key", VORN_exp_log_param(p, id, kBadText, "v"), -2},
      {"param not open", VORN_exp_log_param(n, id, "k", "v"), -1},
      {"param unknown run", VORN_exp_log_param(p, unknown.c_str(), "k", "v"), -5},
      {"metric NULL key", VORN_exp_log_metric(p, id, nullptr, 1, 1), -2},
      {"metric bad run id", VORN_exp_log_metric(p, kBadText, "k", 1, 1), -2},
      {"metric not open", VORN_exp_log_metric(n, id, "k", 1, 1), -1},
      {"metric unknown run", VORN_exp_log_metric(p, unknown.c_str(), "k", 1, 1), -5},
      {"artifact NULL name", VORN_exp_log_artifact(p, id, nullptr, data, 1), -2},
      {"artifact NULL data", VORN_exp_log_artifact(p, id, "a", nullptr, 1), -2},
      {"artifact not open", VORN_exp_log_artifact(n, id, "a", data, 1), -1},
      {"artifact unknown run", VORN_exp_log_artifact(p, unknown.c_str(), "a", data, 1), -5},
      {"end NULL run id", VORN_exp_end_run(p, nullptr, 1), -2},
      {"end not open", VORN_exp_end_run(n, id, 1), -1},
      {"end unknown run", VORN_exp_end_run(p, unknown.c_str(), 1), -5},
      {"end", VORN_exp_end_run(p, id, 3), 1},
      {"end again", VORN_exp_end_run(p, id, 3), 0},
      {"metric after the end", VORN_exp_log_metric(p, id, "k", 1, 1), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
  EXPECT_EQ(out, reinterpret_cast<char*>(0x1));
  EXPECT_EQ(len, 55u);

  // A replacing open keeps every run of the file.
  ASSERT_EQ(VORN_exp_tracker_open(p), 1);
  // The run ended before the reopen is still ended afterwards, and an unknown id is still -5.
  EXPECT_EQ(VORN_exp_end_run(p, id, 1), 0);
  EXPECT_EQ(VORN_exp_log_param(p, unknown.c_str(), "k", "v"), -5);
}

// Runs other writers of the file recorded are found: a second tracker under another spelling of
// the path, and a record written through the key/value functions.
TEST(ExpExportsTest, RunsOtherWritersRecordedAreFound) {
  TempDir dir;
  const std::string path = dir.file("runs.db");
  // Both spellings name the same file, and both are opened as trackers.
  const std::string other = dir.file("./runs.db");
  ASSERT_EQ(VORN_exp_tracker_open(path.c_str()), 1);
  ASSERT_EQ(VORN_exp_tracker_open(other.c_str()), 1);
  const std::string mine = start(path, "e");
  const std::string theirs = start(other, "e");
  // This id belongs to a run that no tracker started. Its record is written as text straight into
  // the store.
  const std::string written = "0f0e0d0c-0b0a-4908-8706-050403020100";
  {
    // The key/value open is scoped, so it is closed again before the tracker calls that follow.
    Stored kv(path);
    ASSERT_GE(VORN_put_text(path.c_str(), ("exp/e/run/" + written + "/meta").c_str(),
                            ("{\"id\":\"" + written +
                             "\",\"experiment_name\":\"e\",\"started_at\":1,\"ended_at\":null,\"status\":\"Running\","
                             "\"params\":{},\"tags\":[]}")
                                .c_str()),
              0);
  }
  // The tracker opened under the first spelling accepts a run started by the other tracker and the
  // record written directly.
  for (const std::string& id : {theirs, written}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(VORN_exp_log_param(path.c_str(), id.c_str(), "k", "v"), 1);
    EXPECT_EQ(VORN_exp_log_metric(path.c_str(), id.c_str(), "loss", 0.5, 1), 1);
  }
  // The reverse also holds: the second tracker accepts this tracker's run and the written run.
  EXPECT_EQ(VORN_exp_log_param(other.c_str(), mine.c_str(), "k", "v"), 1);
  EXPECT_EQ(VORN_exp_log_param(other.c_str(), written.c_str(), "j", "w"), 1);

  // An end recorded by one tracker holds for the other.
  EXPECT_EQ(VORN_exp_end_run(path.c_str(), theirs.c_str(), 1), 1);
  EXPECT_EQ(VORN_exp_log_param(other.c_str(), theirs.c_str(), "k", "v"), 0);
  // An end through the second tracker makes this tracker's own end of the same run return 0.
  EXPECT_EQ(VORN_exp_end_run(other.c_str(), mine.c_str(), 2), 1);
  EXPECT_EQ(VORN_exp_end_run(path.c_str(), mine.c_str(), 2), 0);

  Stored kv(path);
  // Parameters logged through both trackers appear together in one record, with j before k.
  EXPECT_EQ(without_times(kv.text("exp/e/run/" + written + "/meta")),
            "{\"id\":\"" + written +
                "\",\"experiment_name\":\"e\",\"started_at\":T,\"ended_at\":null,\"status\":\"Running\","
                "\"params\":{\"j\":\"w\",\"k\":\"v\"},\"tags\":[]}");
}

#ifndef _WIN32
// Another process (through its own open of the file) starts a run and ends one of this process:
// the run is found here, and the end holds here.
TEST(ExpExportsTest, RunsAnotherProcessRecordedAreFound) {
  TempDir dir;
  const std::string path = dir.file("runs.db");
  ASSERT_EQ(VORN_exp_tracker_open(path.c_str()), 1);
  const std::string mine = start(path, "e");
  int ids[2];
  // The pipe carries the child's 36-byte run id back to this process.
  ASSERT_EQ(::pipe(ids), 0);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char* id = nullptr;
    size_t len = 0;
    // The child opens the file itself, starts a run, sends its id, and ends this process's run.
    // Each step must succeed, and the first failure stops the chain.
    const bool ok = VORN_exp_tracker_open(path.c_str()) == 1 &&
                    VORN_exp_start_run(path.c_str(), "e", nullptr, &id, &len) == 1 && len == 36 &&
                    ::write(ids[1], id, len) == 36 && VORN_exp_end_run(path.c_str(), mine.c_str(), 1) == 1;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  // The child writes only 36 bytes, so waiting for it to exit before reading cannot block on a
  // full pipe.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // One byte larger than the id and zero-filled, so the array can be passed as a NUL-terminated
  // id.
  char theirs[37] = {};
  ASSERT_EQ(::read(ids[0], theirs, 36), 36);
  ::close(ids[0]);
  ::close(ids[1]);

  // The child's run is found here.
  EXPECT_EQ(VORN_exp_log_param(path.c_str(), theirs, "k", "v"), 1);
  // This process's run was ended by the child, so the parameter log is refused with 0.
  EXPECT_EQ(VORN_exp_log_param(path.c_str(), mine.c_str(), "k", "v"), 0);
}
#endif

}  // namespace
