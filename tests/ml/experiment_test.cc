/*
 * Tests ExperimentTracker, which stores runs, params, metrics and artifacts as records in a VornDB
 * file, along with the JSON form of a Run and the caller tag parser. The helpers open a tracker or
 * a bare VornDB on one path and start runs, reporting failures through EXPECT. Several tests write
 * through the tracker, release it with reset, then reopen the file as a raw VornDB to check the
 * exact keys. Those keys take the form exp/<experiment>/run/<id>/ followed by meta, param/<name>,
 * metric/<name>/<step> or artifact/<name>.
 */
#include "ml/experiment.h"

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <vector>

#include "log/engine.h"
#include "platform/clock.h"
#include "testutil.h"

namespace vorn::ml {
namespace {

using testing::TempDir;

std::unique_ptr<ExperimentTracker> open_tracker(const std::string& path) {
  auto r = ExperimentTracker::open(path);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return std::move(*r);
}

// Opens the same file as a raw VornDB with sync_on_write set. It is used to seed records for the
// tracker or to inspect what the tracker wrote.
std::unique_ptr<VornDB> open_db(const std::string& path) {
  auto db = VornDB::with_config(path, DbConfig{.sync_on_write = true});
  EXPECT_TRUE(db.has_value()) << db.error().message();
  return std::move(*db);
}

// Returns the new run id. If start_run fails, it records the failure and returns an empty string.
std::string start(ExperimentTracker& tracker, std::string_view experiment, std::vector<std::string> tags = {}) {
  auto id = tracker.start_run(experiment, tags);
  EXPECT_TRUE(id.has_value()) << id.error().message();
  return id ? *id : std::string();
}

// Sorting gives a fixed order to compare against, so no test depends on the order keys() returns.
std::vector<std::string> sorted_keys(VornDB& db) {
  std::vector<std::string> keys = db.keys();
  std::sort(keys.begin(), keys.end());
  return keys;
}

TEST(RunJsonTest, WrittenFormIsExact) {
  ml::Run run;
  run.id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  run.experiment_name = "exp \xE2\x82\xAC";
  run.started_at = 1700000000;
  run.params = {{"lr", "0.1"}, {"batch", "32"}};
  run.tags = {"z", "a\"b"};
  // Params come out in key order, batch before lr, while tags keep their given order with the
  // inner quote escaped. A fresh Run writes ended_at as null and status as Running.
  EXPECT_EQ(*run_to_json(run),
            "{\"id\":\"0f8fad5b-d9cb-469f-a165-70867728950e\",\"experiment_name\":\"exp \xE2\x82\xAC\","
            "\"started_at\":1700000000,\"ended_at\":null,\"status\":\"Running\","
            "\"params\":{\"batch\":\"32\",\"lr\":\"0.1\"},\"tags\":[\"z\",\"a\\\"b\"]}");
  run.ended_at = 1700000005;
  run.status = RunStatus::Killed;
  run.params.clear();
  run.tags.clear();
  const std::string text = *run_to_json(run);
  EXPECT_EQ(text,
            "{\"id\":\"0f8fad5b-d9cb-469f-a165-70867728950e\",\"experiment_name\":\"exp \xE2\x82\xAC\","
            "\"started_at\":1700000000,\"ended_at\":1700000005,\"status\":\"Killed\",\"params\":{},\"tags\":[]}");
  // Reading the written text back restores the set ended_at and the Killed status.
  auto back = run_from_json(text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->ended_at, 1700000005u);
  EXPECT_EQ(back->status, RunStatus::Killed);

  // A tag that run_to_json cannot write makes it return an error of kind InvalidPath instead of
  // text.
  run.tags = {"\xC3"};
  EXPECT_EQ(run_to_json(run).error().kind(), ErrorKind::InvalidPath);
}

TEST(RunJsonTest, Reading) {
  const std::string required =
      "\"id\":\"i\",\"experiment_name\":\"e\",\"started_at\":1,\"status\":\"Failed\",\"params\":{\"k\":\"v\"},"
      "\"tags\":[\"t\"]";
  // An unknown member such as other is skipped. A missing ended_at reads as nullopt, the same as
  // an explicit null.
  auto absent = run_from_json("{\"other\":{}," + required + "}");
  ASSERT_TRUE(absent.has_value()) << absent.error().message();
  EXPECT_EQ(absent->ended_at, std::nullopt);
  EXPECT_EQ(absent->status, RunStatus::Failed);
  EXPECT_EQ(absent->tags, std::vector<std::string>{"t"});
  auto null = run_from_json("{\"ended_at\":null," + required + "}");
  ASSERT_TRUE(null.has_value());
  EXPECT_EQ(null->ended_at, std::nullopt);

  struct Case {
    const char* name;
    std::string text;
  };
  // Every case must fail with InvalidPath. The cases are: a required member missing, any member
  // given twice (even when one is null), a negative or text number, an unknown status name, a
  // non-string param or tag, tags not an array, malformed text, a non-object top level, and
  // nesting 200 deep inside an ignored member.
  const Case cases[] = {
      {"missing id", R"({"experiment_name":"e","started_at":1,"status":"Running","params":{},"tags":[]})"},
      {"missing tags", R"({"id":"i","experiment_name":"e","started_at":1,"status":"Running","params":{}})"},
      {"repeated id", "{" + required + ",\"id\":\"j\"}"},
      {"repeated ended_at", "{" + required + ",\"ended_at\":null,\"ended_at\":2}"},
      {"negative ended_at", "{" + required + ",\"ended_at\":-2}"},
      {"text started_at", R"({"id":"i","experiment_name":"e","started_at":"1","status":"Running","params":{},"tags":[]})"},
      {"unknown status", R"({"id":"i","experiment_name":"e","started_at":1,"status":"Done","params":{},"tags":[]})"},
      {"param not a string", R"({"id":"i","experiment_name":"e","started_at":1,"status":"Running","params":{"a":1},"tags":[]})"},
      {"tag not a string", R"({"id":"i","experiment_name":"e","started_at":1,"status":"Running","params":{},"tags":[null]})"},
      {"tags an object", R"({"id":"i","experiment_name":"e","started_at":1,"status":"Running","params":{},"tags":{}})"},
      {"not JSON", "{" + required},
      {"a string", "\"run\""},
      {"nested 200 deep", "{" + required + ",\"x\":" + std::string(200, '[') + std::string(200, ']') + "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_from_json(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidPath);
  }
}

TEST(RunJsonTest, CallerTags) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"strings in order", R"([ "b", "a", "b" ])", {"b", "a", "b"}},
      {"empty array", "[]", {}},
      {"an object", R"({"a":"b"})", {}},
      {"a non-string element", R"(["a",1])", {}},
      {"not JSON", "tag", {}},
      {"trailing bytes", R"(["a"]])", {}},
      {"not UTF-8", "[\"\xED\xA0\x80\"]", {}},
      {"nested 200 deep", std::string(200, '[') + std::string(200, ']'), {}},
  };
  // tags_from_json never reports an error. A complete array of strings keeps its order and
  // duplicates. Anything else yields an empty list: another shape, a non-string element, trailing
  // bytes, invalid text or deep nesting.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tags_from_json(c.text), c.want);
  }
}

TEST(ExperimentTrackerTest, RunIdsAreVersion4Uuids) {
  // uuid_v4_text fixes the version digit at 4 and limits the variant digit, so even all-ones or
  // all-zero input bytes give a version 4 form.
  std::array<uint8_t, 16> ones;
  ones.fill(0xFF);
  EXPECT_EQ(uuid_v4_text(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  std::array<uint8_t, 16> zeros{};
  EXPECT_EQ(uuid_v4_text(zeros), "00000000-0000-4000-8000-000000000000");

  TempDir dir;
  auto tracker = open_tracker(dir.file("runs.db"));
  std::set<std::string> ids;
  // Twenty runs started in a row must each get a 36-character lowercase id. Each id must have
  // version digit 4 and a variant digit of 8, 9, a or b, and all twenty ids must differ.
  for (int i = 0; i < 20; ++i) {
    const std::string id = start(*tracker, "e");
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 20u);
}

TEST(ExperimentTrackerTest, RunLifecycle) {
  TempDir dir;
  const std::string path = dir.file("runs.db");
  auto tracker = open_tracker(path);
  // This is taken before start_run so that started_at, counted in seconds, can be bounded from
  // below.
  const uint64_t before = platform::wall_clock_seconds();
  const std::string id = start(*tracker, "train", {"gpu", "baseline"});

  auto run = tracker->get_run_internal(id);
  ASSERT_TRUE(run.has_value()) << run.error().message();
  EXPECT_EQ(run->status, RunStatus::Running);
  EXPECT_EQ(run->ended_at, std::nullopt);
  EXPECT_EQ(run->experiment_name, "train");
  EXPECT_EQ(run->tags, (std::vector<std::string>{"gpu", "baseline"}));
  EXPECT_GE(run->started_at, before);

  // lr is logged twice. get_run_internal reports the later value, while the key's history keeps
  // both.
  ASSERT_TRUE(tracker->log_param(id, "lr", "0.1").has_value());
  ASSERT_TRUE(tracker->log_param(id, "lr", "0.01").has_value());
  ASSERT_TRUE(tracker->log_param(id, "batch", "32").has_value());

  // Ending with Running records the end and keeps the run open, for logs and another end.
  ASSERT_TRUE(tracker->end_run(id, RunStatus::Running).has_value());
  run = tracker->get_run_internal(id);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->status, RunStatus::Running);
  ASSERT_TRUE(run->ended_at.has_value());
  EXPECT_GE(*run->ended_at, before);
  ASSERT_TRUE(tracker->log_metric(id, "loss", 0.5, 1).has_value());

  ASSERT_TRUE(tracker->end_run(id, RunStatus::Completed).has_value());
  const std::vector<uint8_t> blob = {1, 2};
  // After an end with a status other than Running, every write and a second end_run fail with a
  // message naming the id. The artifact therefore never gets a key.
  const Status after_end[] = {
      tracker->log_param(id, "lr", "1"),
      tracker->log_metric(id, "loss", 1, 2),
      tracker->log_artifact(id, "model", blob),
      tracker->end_run(id, RunStatus::Failed),
  };
  for (const Status& s : after_end) {
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), "Run already ended: " + id);
  }

  tracker = open_tracker(path);  // everything is found again from the file
  run = tracker->get_run_internal(id);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->status, RunStatus::Completed);
  // The reopened tracker reports the final status and the latest value of each param.
  EXPECT_EQ(run->params, (std::map<std::string, std::string>{{"batch", "32"}, {"lr", "0.01"}}));

  // The tracker is released before the raw database is opened on the same file.
  tracker.reset();
  auto db = open_db(path);
  const std::string base = "exp/train/run/" + id;
  // get_history returns a key's values oldest first.
  auto history = db->get_history(base + "/param/lr");
  ASSERT_TRUE(history.has_value());
  ASSERT_EQ(history->size(), 2u);
  EXPECT_EQ((*history)[0].as_text(), "0.1");
  EXPECT_EQ((*history)[1].as_text(), "0.01");
  // The run's whole footprint is one meta key, one key per param and one key per metric step.
  // Writes rejected after the end left no keys.
  EXPECT_EQ(sorted_keys(*db), (std::vector<std::string>{base + "/meta", base + "/metric/loss/1",
                                                        base + "/param/batch", base + "/param/lr"}));
}

TEST(ExperimentTrackerTest, MetricStepsAndArtifacts) {
  TempDir dir;
  const std::string path = dir.file("runs.db");
  auto tracker = open_tracker(path);
  const std::string id = start(*tracker, "e");
  ASSERT_TRUE(tracker->log_metric(id, "acc", 0.25, 7).has_value());
  ASSERT_TRUE(tracker->log_metric(id, "acc", 0.75, 7).has_value());  // the same step again supersedes
  // A different step of the same metric gets its own key beside step 7.
  ASSERT_TRUE(tracker->log_metric(id, "acc", 0.5, 0).has_value());
  // With no step given, the step is the wall clock in microseconds at logging time. It is read
  // back from the key and bounded by before and after.
  const uint64_t before = platform::wall_clock_micros();
  ASSERT_TRUE(tracker->log_metric(id, "now", -1.5, std::nullopt).has_value());
  const uint64_t after = platform::wall_clock_micros();
  const std::vector<uint8_t> blob = {0, 0xFF, 7};
  ASSERT_TRUE(tracker->log_artifact(id, "weights.bin", blob).has_value());
  // An empty artifact is still stored and reads back as empty bytes.
  ASSERT_TRUE(tracker->log_artifact(id, "empty", {}).has_value());
  tracker.reset();

  auto db = open_db(path);
  const std::string base = "exp/e/run/" + id;
  EXPECT_EQ(db->get(base + "/metric/acc/7")->value().as_float(), 0.75);
  EXPECT_EQ(db->get(base + "/metric/acc/0")->value().as_float(), 0.5);
  EXPECT_EQ(db->get(base + "/artifact/weights.bin")->value().as_bytes(), blob);
  EXPECT_TRUE(db->get(base + "/artifact/empty")->value().as_bytes().empty());

  const std::string now_prefix = base + "/metric/now/";
  std::vector<std::string> now_keys;
  for (const std::string& key : db->keys()) {
    if (key.starts_with(now_prefix)) now_keys.push_back(key);
  }
  ASSERT_EQ(now_keys.size(), 1u);
  const uint64_t step = std::stoull(now_keys[0].substr(now_prefix.size()));
  EXPECT_GE(step, before);
  EXPECT_LE(step, after);
  EXPECT_EQ(db->get(now_keys[0])->value().as_float(), -1.5);
}

TEST(ExperimentTrackerTest, RunsAreFoundByIdAlone) {
  TempDir dir;
  auto tracker = open_tracker(dir.file("runs.db"));
  const std::string a = start(*tracker, "first");
  const std::string b = start(*tracker, "second");
  // An empty experiment name still gives a run that can be found and written by its id.
  const std::string empty = start(*tracker, "");
  for (const std::string& id : {a, b, empty}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(tracker->log_param(id, "k", id).has_value());
    auto run = tracker->get_run_internal(id);
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->params.at("k"), id);
  }
  EXPECT_EQ(tracker->get_run_internal(b)->experiment_name, "second");

  // This is a well-formed id that no run here was given.
  const std::string never = "00000000-0000-4000-8000-000000000000";
  const std::vector<uint8_t> blob;
  const Status unknown[] = {
      tracker->log_param(never, "k", "v"),
      tracker->log_metric(never, "k", 1, 1),
      tracker->log_artifact(never, "k", blob),
      tracker->end_run(never, RunStatus::Completed),
      tracker->log_param(a.substr(1), "k", "v"),  // a part of an id is no id
      tracker->log_param("", "k", "v"),
  };
  // Every call on an id that matches no run, including a suffix of a real id and the empty string,
  // fails with RunNotFound.
  for (const Status& s : unknown) {
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind(), ErrorKind::RunNotFound);
  }
  EXPECT_EQ(tracker->end_run(never, RunStatus::Completed).error().message(), "Run not found: " + never);
}

// An experiment name holding "/run/" makes the run's meta key end like the meta key of a
// longer, crafted id. That id names no run: nothing is written under it.
TEST(ExperimentTrackerTest, CraftedIdReachesNoOtherRun) {
  TempDir dir;
  const std::string path = dir.file("runs.db");
  auto tracker = open_tracker(path);
  const std::string id = start(*tracker, "e/run/F");
  const std::string crafted = "F/run/" + id;
  auto r = tracker->log_param(crafted, "k", "v");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::RunNotFound);
  EXPECT_EQ(tracker->end_run(crafted, RunStatus::Killed).error().kind(), ErrorKind::RunNotFound);
  ASSERT_TRUE(tracker->log_param(id, "k", "v").has_value());
  tracker.reset();

  auto db = open_db(path);
  // Only the real run's meta and param keys exist. The crafted calls were refused and wrote
  // nothing.
  EXPECT_EQ(sorted_keys(*db), (std::vector<std::string>{"exp/e/run/F/run/" + id + "/meta",
                                                        "exp/e/run/F/run/" + id + "/param/k"}));
}

// A record that does not read is passed over when another key holds the run; alone, its error
// is the answer.
TEST(ExperimentTrackerTest, UnreadableRecords) {
  TempDir dir;
  const std::string path = dir.file("runs.db");
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  ml::Run good;
  good.id = id;
  good.experiment_name = "good";
  {
    // Seeds meta records directly under the same id: unparsable JSON, a float and a valid run. It
    // also seeds two lone ids, one holding text that is not JSON and one holding an int. The scope
    // closes the database before the tracker opens the file.
    auto db = open_db(path);
    ASSERT_TRUE(db->append("exp/broken/run/" + id + "/meta", Atom::from_text("{\"id\":")).has_value());
    ASSERT_TRUE(db->append("exp/float/run/" + id + "/meta", Atom::from_float(1)).has_value());
    ASSERT_TRUE(db->append("exp/good/run/" + id + "/meta", Atom::from_text(*run_to_json(good))).has_value());
    ASSERT_TRUE(db->append("exp/x/run/lonely/meta", Atom::from_text("not json")).has_value());
    ASSERT_TRUE(db->append("exp/y/run/int/meta", Atom::from_int(3)).has_value());
  }
  auto tracker = open_tracker(path);
  // The broken and float records under this id are passed over, so the valid run is returned and
  // can be written to.
  auto run = tracker->get_run_internal(id);
  ASSERT_TRUE(run.has_value()) << run.error().message();
  EXPECT_EQ(run->experiment_name, "good");
  ASSERT_TRUE(tracker->log_metric(id, "m", 1, 3).has_value());

  // A lone unparsable text record yields its parse error, InvalidPath, for both reads and writes.
  // A lone non-text record counts as no run.
  EXPECT_EQ(tracker->get_run_internal("lonely").error().kind(), ErrorKind::InvalidPath);
  EXPECT_EQ(tracker->log_param("lonely", "k", "v").error().kind(), ErrorKind::InvalidPath);
  EXPECT_EQ(tracker->get_run_internal("int").error().kind(), ErrorKind::RunNotFound);
}

TEST(ExperimentTrackerTest, KeysTooLongFailWithoutARun) {
  TempDir dir;
  const std::string path = dir.file("runs.db");
  auto tracker = open_tracker(path);
  // 65536 bytes is one past the 65535-byte key limit, so start_run reports KeyTooLong.
  auto r = tracker->start_run(std::string(65536, 'e'), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::KeyTooLong);
  const std::string id = start(*tracker, "e");
  // An over-long param name fails the same way and leaves the run readable with no params.
  EXPECT_EQ(tracker->log_param(id, std::string(65536, 'k'), "v").error().kind(), ErrorKind::KeyTooLong);
  auto run = tracker->get_run_internal(id);
  ASSERT_TRUE(run.has_value());
  EXPECT_TRUE(run->params.empty());
}

}  // namespace
}  // namespace vorn::ml
