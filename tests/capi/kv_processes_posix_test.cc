// Logs that other processes append to, and a float batch cut short by a file-size limit, driven
// through the public header. Each child is a real process (fork) that appends and exits; what a
// log holds afterwards is checked by a process that opens it fresh.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "crash_family.h"
#include "posix_testutil.h"
#include "testutil.h"
#include "vorndb/vorndb.h"

namespace {

using vorn::testing::allowed_cpus;
using vorn::testing::append_file;
using vorn::testing::FileSizeLimit;
using vorn::testing::Gate;
using vorn::testing::in_child;
using vorn::testing::Lines;
using vorn::testing::pin_to;
using vorn::testing::Process;
using vorn::testing::read_file;
using vorn::testing::TempDir;
using vorn::testing::write_file;

std::optional<double> float_at(const std::string& path, const char* key) {
  double value = 0;
  if (VORN_get_float(path.c_str(), key, &value) != 1) return std::nullopt;
  return value;
}

std::vector<double> history_of(const std::string& path, const char* key) {
  size_t len = 0;
  double* values = VORN_get_history_tensor(path.c_str(), key, &len);
  std::vector<double> out(values, values + len);
  VORN_free_tensor(values, len);
  return out;
}

uint64_t file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Entries of a Float under a key of n bytes take 15 + n + 12 bytes.
constexpr int64_t entry_of(int64_t key_bytes) { return 15 + key_bytes + 12; }

// The child appends "child" = 2 after the parent's "a" = 1 (which ends at 28), through a
// database of its own or the one it inherited; the parent's next append must land after it.
TEST(KvProcessesTest, AnAppendAfterAnotherProcesssLandsAtTheEndAndSeesItsEntries) {
  struct Case {
    const char* name;
    bool fresh_open;
  };
  for (const Case& c : {Case{"fresh open", true}, Case{"inherited database", false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("db.log");
    ASSERT_EQ(VORN_open_with_config(path.c_str(), 0), 1);
    ASSERT_EQ(VORN_put_float(path.c_str(), "a", 1.0), 0);
    ASSERT_EQ(in_child([&] {
                if (c.fresh_open && (VORN_close(path.c_str()) != 1 || VORN_open_with_config(path.c_str(), 0) != 1)) {
                  return 1;
                }
                if (VORN_put_float(path.c_str(), "child", 2.0) != entry_of(1)) return 2;
                return VORN_close(path.c_str()) == 1 ? 0 : 3;
              }),
              0);

    EXPECT_EQ(VORN_put_float(path.c_str(), "b", 3.0), entry_of(1) + entry_of(5));
    // The child's entry was indexed before the append answered.
    EXPECT_EQ(float_at(path, "child"), 2.0);
    EXPECT_EQ(VORN_put_float(path.c_str(), "child", 4.0), 2 * entry_of(1) + entry_of(5));
    EXPECT_EQ(history_of(path, "child"), (std::vector<double>{2.0, 4.0}));

    ASSERT_EQ(VORN_close(path.c_str()), 1);
    ASSERT_EQ(VORN_open(path.c_str()), 1);
    EXPECT_EQ(float_at(path, "a"), 1.0);
    EXPECT_EQ(float_at(path, "b"), 3.0);
    EXPECT_EQ(history_of(path, "child"), (std::vector<double>{2.0, 4.0}));
    EXPECT_EQ(file_size(path), static_cast<uint64_t>(2 * entry_of(1) + 2 * entry_of(5)));
    EXPECT_EQ(VORN_close(path.c_str()), 1);
  }
}

// A second name of a file the process already holds (a hard link is another database of the
// family) opens what is in the file now, another process's appends included; the database
// already open learns of them too.
TEST(KvProcessesTest, OpeningAHeldFileAgainReplaysItToItsRealEnd) {
  TempDir dir;
  const std::string path = dir.file("db.log");
  const std::string link = dir.file("link.log");
  ASSERT_EQ(VORN_open_with_config(path.c_str(), 0), 1);
  ASSERT_EQ(VORN_put_float(path.c_str(), "a", 1.0), 0);
  std::filesystem::create_hard_link(path, link);
  ASSERT_EQ(in_child([&] {
              if (VORN_close(path.c_str()) != 1 || VORN_open_with_config(path.c_str(), 0) != 1) return 1;
              if (VORN_put_float(path.c_str(), "child", 2.0) != entry_of(1)) return 2;
              return VORN_close(path.c_str()) == 1 ? 0 : 3;
            }),
            0);

  ASSERT_EQ(VORN_open_with_config(link.c_str(), 0), 1);
  EXPECT_EQ(float_at(link, "child"), 2.0);
  EXPECT_EQ(VORN_put_float(link.c_str(), "b", 3.0), entry_of(1) + entry_of(5));
  EXPECT_EQ(float_at(path, "child"), 2.0);
  EXPECT_EQ(float_at(path, "b"), 3.0);
  EXPECT_EQ(VORN_close(link.c_str()), 1);
  ASSERT_EQ(VORN_close(path.c_str()), 1);

  ASSERT_EQ(VORN_open(path.c_str()), 1);
  EXPECT_EQ(float_at(path, "a"), 1.0);
  EXPECT_EQ(float_at(path, "child"), 2.0);
  EXPECT_EQ(float_at(path, "b"), 3.0);
  EXPECT_EQ(VORN_close(path.c_str()), 1);
}

// Room for 100 entries and part of the 101st: the batch fails with the family's failure code,
// the 100 values before the limit stay (in the file and the maps), the partial entry is cut,
// and the log takes appends again once there is room.
TEST(KvProcessesTest, AFloatBatchCutByAFullDiskKeepsTheValuesWrittenBeforeIt) {
  TempDir dir;
  const std::string path = dir.file("db.log");
  ASSERT_EQ(VORN_open_with_config(path.c_str(), 0), 1);
  ASSERT_EQ(VORN_put_float(path.c_str(), "x", 0.5), 0);
  std::vector<double> values(1000);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i);
  int64_t written = 0;
  {
    FileSizeLimit limit(static_cast<rlim_t>(entry_of(1) * 101 + 10));
    written = VORN_put_floats_batch(path.c_str(), "k", values.data(), values.size());
  }
  EXPECT_EQ(written, 0);
  const std::vector<double> kept(values.begin(), values.begin() + 100);
  EXPECT_EQ(history_of(path, "k"), kept);
  EXPECT_EQ(float_at(path, "k"), 99.0);
  EXPECT_EQ(file_size(path), static_cast<uint64_t>(entry_of(1) * 101));

  EXPECT_EQ(VORN_put_float(path.c_str(), "k", 1000.0), entry_of(1) * 101);
  ASSERT_EQ(VORN_close(path.c_str()), 1);
  ASSERT_EQ(VORN_open(path.c_str()), 1);
  std::vector<double> all = kept;
  all.push_back(1000.0);
  EXPECT_EQ(history_of(path, "k"), all);
  EXPECT_EQ(float_at(path, "x"), 0.5);
  EXPECT_EQ(VORN_close(path.c_str()), 1);
}

// ---------------------------------------------------------------------------------------------
// Several processes on one log: what one process removes, rewrites or searches never costs
// another one an acknowledged entry.

// `len` bytes that follow from `key` alone, so that any process can tell them right.
std::string pattern(const std::string& key, size_t len) {
  uint64_t state = std::hash<std::string>{}(key) ^ (uint64_t{len} << 32);
  std::string out(len, '\0');
  for (size_t i = 0; i < len; i += 8) {
    state += 0x9e3779b97f4a7c15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    std::memcpy(&out[i], &z, std::min<size_t>(8, len - i));
  }
  return out;
}

// Entries of a Bytes value take 15 + key + 12 + value bytes.
constexpr uint64_t bytes_entry(const std::string& key, size_t len) { return 15 + key.size() + 12 + len; }

int64_t put_bytes(const std::string& path, const std::string& key, const std::string& value) {
  return VORN_put_bytes(path.c_str(), key.c_str(), reinterpret_cast<const uint8_t*>(value.data()), value.size());
}

// The key's bytes value, or nullopt when it has none (absent, deleted, another type, an error).
std::optional<std::string> bytes_at(const std::string& path, const std::string& key) {
  size_t len = 0;
  uint8_t* data = VORN_get_bytes(path.c_str(), key.c_str(), &len);
  if (data == nullptr) return std::nullopt;
  std::string out(reinterpret_cast<char*>(data), len);
  VORN_free_bytes(data, len);
  return out;
}

// A value for a message: its length and its first bytes, printable ones as they are.
std::string show(const std::optional<std::string>& value) {
  if (!value) return "nothing";
  std::string front;
  for (char c : value->substr(0, 12)) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
    front += c >= 0x20 && c < 0x7f ? std::string(1, c) : std::string(hex);
  }
  return std::to_string(value->size()) + " bytes '" + front + "'";
}

std::set<std::string> keys_of(const std::string& path) {
  size_t count = 0;
  char** keys = VORN_keys(path.c_str(), &count);
  std::set<std::string> out(keys, keys + count);
  VORN_free_keys(keys, count);
  return out;
}

// Each failed check a child sent, and the way it ended: by itself, not by a signal.
void expect_clean(const Process::Result& r, const std::string& who) {
  for (const std::string& f : r.failures()) ADD_FAILURE() << who << ": " << f;
  if (r.status >= 200) {
    ADD_FAILURE() << who << " was killed by signal " << r.status - 200;
  } else {
    EXPECT_EQ(r.status, 0) << who << " exited with that code";
  }
}

// Sends "end N" for an acknowledged Bytes entry at `offset`: the file must keep its bytes up to N.
void acknowledged(const Lines& out, int64_t offset, const std::string& key, size_t len) {
  out.send("end " + std::to_string(static_cast<uint64_t>(offset) + bytes_entry(key, len)));
}

// The largest end a child acknowledged with acknowledged().
uint64_t acknowledged_end(const Process::Result& r) {
  uint64_t end = 0;
  for (const std::string& l : r.lines)
    if (l.rfind("end ", 0) == 0) end = std::max<uint64_t>(end, std::stoull(l.substr(4)));
  return end;
}

// Appends `key` = `value` in the calling process and checks that the file has not become shorter
// than the bytes acknowledged before (`*floor`) or than the new entry's end; raises the floor.
bool append_checked(const Lines& out, const std::string& path, const std::string& key, const std::string& value,
                    uint64_t* floor) {
  const int64_t offset = put_bytes(path, key, value);
  if (!out.expect(offset >= 0, "put " + key + " returned " + std::to_string(offset))) return false;
  const uint64_t end = static_cast<uint64_t>(offset) + bytes_entry(key, value.size());
  const uint64_t size = file_size(path);
  out.expect(size >= std::max(end, *floor), "after put " + key + " (entry at " + std::to_string(offset) +
                                                ") the file is " + std::to_string(size) + " bytes, " +
                                                std::to_string(std::max(end, *floor)) + " acknowledged");
  *floor = std::max({*floor, end, size});
  acknowledged(out, offset, key, value.size());
  return true;
}

// One failed check for all the values of `want` that do not read back, naming the first few.
void expect_values(const Lines& out, const std::string& path, const std::map<std::string, std::string>& want,
                   const std::string& when) {
  size_t wrong = 0;
  std::string first;
  for (const auto& [key, value] : want) {
    const std::optional<std::string> got = bytes_at(path, key);
    if (got == value) continue;
    if (++wrong <= 3) first += "; " + key + " reads " + show(got) + ", acknowledged " + show(value);
  }
  out.expect(wrong == 0, when + ": " + std::to_string(wrong) + " of " + std::to_string(want.size()) +
                             " values do not read back" + first);
}

// A process that opens `path` fresh reads every value of `want` (and, with `only_these`, lists no
// other key), finds the file at least `floor` bytes long, and appends; its append does not make
// the file shorter; a second fresh process reads everything again, the new value too.
void expect_fresh_processes_read(const std::string& path, std::map<std::string, std::string> want, bool only_these,
                                 uint64_t floor = 0) {
  const std::string later_key = "later";
  const std::string later = pattern(later_key, 24);
  auto check = [&](const Lines& out, const std::string& when) {
    expect_values(out, path, want, when);
    if (!only_these) return;
    std::vector<std::string> unknown;
    for (const std::string& key : keys_of(path))
      if (want.count(key) == 0) unknown.push_back(key);
    std::string first;
    for (size_t i = 0; i < unknown.size() && i < 3; ++i) first += (i ? ", " : ": ") + show(unknown[i]);
    out.expect(unknown.empty(), when + ": lists " + std::to_string(unknown.size()) + " keys never written" + first);
  };
  expect_clean(Process([&](const Lines& out) {
                 if (!out.expect(VORN_open(path.c_str()) == 1, "the fresh open fails")) return;
                 uint64_t size = file_size(path);
                 out.expect(size >= floor, "the file is " + std::to_string(size) + " bytes, " +
                                               std::to_string(floor) + " were acknowledged");
                 check(out, "a fresh open");
                 append_checked(out, path, later_key, later, &size);
                 VORN_close(path.c_str());
               }).join(),
               "the first fresh process");
  want[later_key] = later;
  expect_clean(Process([&](const Lines& out) {
                 if (!out.expect(VORN_open(path.c_str()) == 1, "the second fresh open fails")) return;
                 check(out, "the next fresh open");
                 VORN_close(path.c_str());
               }).join(),
               "the second fresh process");
}

// The bytes the library writes for the entry `key` = `value`, taken from a log of its own.
std::vector<uint8_t> entry_bytes(const std::string& key, const std::string& value) {
  TempDir dir;
  const std::string path = dir.file("entry.log");
  EXPECT_EQ(in_child([&] {
              if (VORN_open(path.c_str()) != 1 || put_bytes(path, key, value) != 0) return 1;
              return VORN_close(path.c_str()) == 1 ? 0 : 2;
            }),
            0);
  return read_file(path);
}

// A child writes `want` to a new log at `path` (synced) and closes it.
void write_log(const std::string& path, const std::map<std::string, std::string>& want) {
  expect_clean(Process([&](const Lines& out) {
                 out.expect(VORN_open(path.c_str()) == 1, "open");
                 for (const auto& [key, value] : want) out.expect(put_bytes(path, key, value) >= 0, "put " + key);
                 out.expect(VORN_close(path.c_str()) == 1, "close");
               }).join(),
               "the first writer");
}

// One process appends values of 1-4 MB in a loop while another opens, appends a small value and
// closes in a loop, both on the same CPU and then on two: whatever the second one's open finds
// of a large write in progress, every value either acknowledged is in the file afterwards. Each
// trial is a fresh log; trials run for a bounded time.
TEST(KvProcessesTest, LargeAppendsInProgressSurviveAnotherProcessOpeningAndAppending) {
  constexpr int kLargeValues = 6;
  constexpr auto kTrialTime = std::chrono::milliseconds(1500);
  const std::vector<int> cpus = allowed_cpus();
  auto* stop = static_cast<std::atomic<int>*>(
      mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(stop, MAP_FAILED);
  for (size_t on : {size_t{1}, size_t{2}}) {
    SCOPED_TRACE(std::to_string(on) + " CPU(s)");
    if (cpus.size() < on) {
      std::printf("only %zu CPU may be used: the case on %zu CPUs is left out\n", cpus.size(), on);
      continue;
    }
    const std::vector<int> pinned(cpus.begin(), cpus.begin() + static_cast<ptrdiff_t>(on));
    int trials = 0;
    int lossy = 0;
    std::string first_loss;
    const auto until = std::chrono::steady_clock::now() + kTrialTime;
    while (trials < 2 || std::chrono::steady_clock::now() < until) {
      ++trials;
      TempDir dir;
      const std::string path = dir.file("db.log");
      stop->store(0);
      Process large([&](const Lines& out) {
        out.expect(pin_to(pinned), "pinning");
        if (!out.expect(VORN_open_with_config(path.c_str(), 0) == 1, "open")) return;
        for (int i = 0; i < kLargeValues; ++i) {
          const std::string key = "large/" + std::to_string(i);
          const size_t len = (size_t{1} << 20) + std::hash<std::string>{}(key) % (size_t{3} << 20);
          const int64_t offset = put_bytes(path, key, pattern(key, len));
          if (!out.expect(offset >= 0, "put " + key + " returned " + std::to_string(offset))) break;
          out.send("ack " + key + " " + std::to_string(len));
        }
        VORN_close(path.c_str());
      });
      Process small([&](const Lines& out) {
        out.expect(pin_to(pinned), "pinning");
        for (int j = 0; stop->load() == 0; ++j) {
          if (!out.expect(VORN_open_with_config(path.c_str(), 0) == 1, "open " + std::to_string(j))) return;
          const std::string key = "small/" + std::to_string(j);
          const int64_t offset = put_bytes(path, key, pattern(key, 40));
          if (!out.expect(offset >= 0, "put " + key + " returned " + std::to_string(offset))) return;
          out.send("ack " + key + " 40");
          VORN_close(path.c_str());
        }
      });
      const Process::Result large_result = large.join();
      stop->store(1);
      const Process::Result small_result = small.join();
      expect_clean(large_result, "the large writer");
      expect_clean(small_result, "the small writer");
      std::vector<std::string> acks;
      for (const Process::Result* r : {&large_result, &small_result})
        for (const std::string& l : r->lines)
          if (l.rfind("ack ", 0) == 0) acks.push_back(l.substr(4));
      // Checked by regenerating each value in the checking process: the large ones are not copied.
      const Process::Result check = Process([&](const Lines& out) {
                                      if (!out.expect(VORN_open(path.c_str()) == 1, "the fresh open fails")) return;
                                      for (const std::string& ack : acks) {
                                        const size_t space = ack.find(' ');
                                        const std::string key = ack.substr(0, space);
                                        const size_t len = std::stoull(ack.substr(space + 1));
                                        const std::optional<std::string> got = bytes_at(path, key);
                                        if (got != pattern(key, len))
                                          out.fail(key + " (" + std::to_string(len) + " bytes acknowledged) reads " +
                                                   show(got));
                                      }
                                      VORN_close(path.c_str());
                                    }).join();
      EXPECT_LT(check.status, 200) << "the fresh process was killed by signal " << check.status - 200;
      if (!check.failures().empty()) {
        ++lossy;
        if (first_loss.empty()) first_loss = check.failures().front();
      }
    }
    EXPECT_EQ(lossy, 0) << lossy << " of " << trials << " trials lost acknowledged values, first: " << first_loss;
  }
  munmap(stop, sizeof(std::atomic<int>));
}

// P and Q open a log whose last entry was torn (its first 215 of 1,000 bytes), Q appends q1,
// then P appends p1 and p2: neither's entries are taken for the torn tail, P reads its own
// values (not another key's) and is not killed, the file never becomes shorter than what was
// acknowledged, and fresh processes read everything.
TEST(KvProcessesTest, TwoProcessesOnATornTailKeepEachOthersEntries) {
  const std::vector<uint8_t> torn = entry_bytes("k5", pattern("k5", 971));
  ASSERT_EQ(torn.size(), 1000u);
  for (size_t p1_len : {size_t{120}, size_t{20000}, size_t{8}}) {
    SCOPED_TRACE("p1 of " + std::to_string(p1_len) + " bytes");
    TempDir dir;
    const std::string path = dir.file("db.log");
    std::map<std::string, std::string> want;
    for (int i = 0; i < 5; ++i) want["k" + std::to_string(i)] = pattern("k" + std::to_string(i), 30);
    write_log(path, want);
    append_file(path, std::vector<uint8_t>(torn.begin(), torn.begin() + 215));
    const std::string p1 = pattern("p1", p1_len);
    const std::string p2 = pattern("p2", 16);
    Gate p_opened;
    Gate q_wrote;
    Process p([&](const Lines& out) {
      const bool opened = out.expect(VORN_open_with_config(path.c_str(), 0) == 1, "P's open");
      p_opened.open();
      if (!opened || !out.expect(q_wrote.wait(), "Q never wrote")) return;
      uint64_t floor = 0;
      if (!append_checked(out, path, "p1", p1, &floor)) return;
      out.expect(bytes_at(path, "p1") == p1, "P reads p1 as " + show(bytes_at(path, "p1")));
      if (!append_checked(out, path, "p2", p2, &floor)) return;
      out.expect(bytes_at(path, "p1") == p1, "after p2 P reads p1 as " + show(bytes_at(path, "p1")));
      out.expect(bytes_at(path, "p2") == p2, "P reads p2 as " + show(bytes_at(path, "p2")));
      VORN_close(path.c_str());
    });
    Process q([&](const Lines& out) {
      if (!out.expect(p_opened.wait(), "P never opened")) return;
      const bool opened = out.expect(VORN_open_with_config(path.c_str(), 0) == 1, "Q's open");
      uint64_t floor = 0;
      if (opened) append_checked(out, path, "q1", "short", &floor);
      q_wrote.open();
      VORN_close(path.c_str());
    });
    const Process::Result q_result = q.join();
    const Process::Result p_result = p.join();
    expect_clean(q_result, "Q");
    expect_clean(p_result, "P");
    want["q1"] = "short";
    want["p1"] = p1;
    want["p2"] = p2;
    expect_fresh_processes_read(path, want, true, std::max(acknowledged_end(p_result), acknowledged_end(q_result)));
  }
}

// Writer A appended a/0..a/9 and was killed inside its next append (a/10 = `value`), leaving
// its first `kept` bytes; B appends b/0..b/9 with every write synced, having opened the log while
// A was alive (`b_held_it`) or after: every value of both is read by fresh processes, the file
// never becomes shorter, and no key comes from the dead bytes.
void a_dead_piece_between_two_writers(const std::string& value, size_t kept, bool b_held_it) {
  TempDir dir;
  const std::string path = dir.file("db.log");
  std::map<std::string, std::string> want;
  for (int i = 0; i < 10; ++i) want["a/" + std::to_string(i)] = pattern("a/" + std::to_string(i), 16);
  write_log(path, want);
  const uint64_t acked = file_size(path);
  Gate b_opened;
  Gate piece_left;
  Process b([&](const Lines& out) {
    if (!b_held_it && !out.expect(piece_left.wait(), "the dead piece never came")) return;
    const bool opened = out.expect(VORN_open_with_config(path.c_str(), 1) == 1, "B's open");
    b_opened.open();
    if (!opened || (b_held_it && !out.expect(piece_left.wait(), "the dead piece never came"))) return;
    uint64_t floor = acked;
    for (int i = 0; i < 10; ++i) {
      const std::string key = "b/" + std::to_string(i);
      if (!append_checked(out, path, key, pattern(key, 16), &floor)) return;
    }
    VORN_close(path.c_str());
  });
  if (b_held_it) {
    ASSERT_TRUE(b_opened.wait());
  }
  ASSERT_EQ(in_child([&] {
              if (VORN_open_with_config(path.c_str(), 1) != 1) return 1;
              if (!vorn_crash::die_inside_next_write(path, bytes_entry("a/10", value.size()), kept)) return 2;
              (void)put_bytes(path, "a/10", value);
              return 3;  // not reached: the write kills its writer
            }),
            200 + SIGKILL);
  piece_left.open();
  const Process::Result b_result = b.join();
  expect_clean(b_result, "B");
  for (int i = 0; i < 10; ++i) want["b/" + std::to_string(i)] = pattern("b/" + std::to_string(i), 16);
  expect_fresh_processes_read(path, want, true, acknowledged_end(b_result));
}

// A 71-byte entry, whose front pieces of 1 to 14 bytes are shorter than a header (a writer
// killed inside its write leaves them), of 15 bytes a header alone, of 40 more than that.
std::string small_value() { return pattern("a/10", 40); }
constexpr size_t kSmallPieces[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 40};

// A value of 200,000 bytes of int32 labels 0-100, mostly 0 as in a segmentation mask: such bytes
// hold many runs that pass for entry headers. The front 40,960 bytes of its entry are the dead
// piece.
std::string labels_value() {
  std::string labels(200000, '\0');
  uint64_t state = 7;
  for (size_t i = 0; i < labels.size(); i += 4) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    const uint32_t roll = static_cast<uint32_t>(state >> 33) % 100;
    const int32_t label = roll < 70 ? 0 : static_cast<int32_t>((state >> 40) % 101);
    std::memcpy(&labels[i], &label, 4);
  }
  return labels;
}
constexpr size_t kLabelsPiece = 40960;

// B opens the log after the writer died: the dead piece is its tail then.
TEST(KvProcessesTest, ADeadPieceFoundAtOpenHidesNoLaterEntry) {
  ASSERT_EQ(bytes_entry("a/10", small_value().size()), 71u);
  for (size_t n : kSmallPieces) {
    SCOPED_TRACE(std::to_string(n) + "-byte piece");
    a_dead_piece_between_two_writers(small_value(), n, false);
  }
  SCOPED_TRACE("the front of a value of labels");
  a_dead_piece_between_two_writers(labels_value(), kLabelsPiece, false);
}

// B holds the log open when the writer dies, so B's first entry lands after the dead piece.
TEST(KvProcessesTest, ADeadPieceLeftWhileAnotherWriterHoldsTheLogHidesNoLaterEntry) {
  for (size_t n : kSmallPieces) {
    SCOPED_TRACE(std::to_string(n) + "-byte piece");
    a_dead_piece_between_two_writers(small_value(), n, true);
  }
}

// As above with the front of a value of labels: none of the false headers inside it is taken
// for an entry, and none swallows the entries after the piece.
TEST(KvProcessesTest, ADeadPieceOfLabelsIndexesNoFalseEntry) {
  a_dead_piece_between_two_writers(labels_value(), kLabelsPiece, true);
}

// Ten 48-byte entries (values of text-like bytes, "reading 000000003"), one byte of the fourth
// one's header damaged so that it seems to run past the end of the file (value or key length made
// huge). The open warns and succeeds (the replay ends there, as at any entry that runs past the
// end), the first put cuts that unfinished-looking tail, and the entries before the damage stay
// readable with the new one, in every later process.
TEST(KvProcessesTest, ADamagedHeaderInTheMiddleCostsNoLaterEntry) {
  struct Case {
    const char* name;
    size_t at;  // in the header
    uint8_t byte;
  };
  // (A value length cut to 9 puts the end of the replay on bytes no writer of this library made:
  // nothing is cut then, and what follows them is as the replay reads it.)
  for (const Case& c : {Case{"value length made huge", 13, 0x10}, Case{"key length made huge", 9, 0x10}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("db.log");
    std::map<std::string, std::string> want;
    for (int i = 0; i < 10; ++i) {
      char text[18];
      std::snprintf(text, sizeof text, "reading %09d", i);
      want["key" + std::to_string(i)] = text;
    }
    write_log(path, want);
    std::vector<uint8_t> bytes = read_file(path);
    ASSERT_EQ(bytes.size(), 480u);
    bytes[3 * 48 + c.at] = c.byte;
    write_file(path, bytes);
    for (int i = 3; i < 10; ++i) want.erase("key" + std::to_string(i));
    const std::string err = dir.file("stderr.txt");
    const uint64_t floor_before = 3 * 48;  // the damaged entry on is an unfinished tail, which the first put may cut
    expect_clean(Process([&](const Lines& out) {
                   const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                   ::dup2(fd, 2);
                   if (!out.expect(VORN_open(path.c_str()) == 1, "the open after the damage")) return;
                   uint64_t floor = floor_before;
                   append_checked(out, path, "new", pattern("new", 17), &floor);
                   VORN_close(path.c_str());
                 }).join(),
                 "the process that opens the damaged log");
    const std::vector<uint8_t> warned = read_file(err);
    EXPECT_NE(std::string(warned.begin(), warned.end()).find("Warning"), std::string::npos) << "no warning";
    want["new"] = pattern("new", 17);
    expect_fresh_processes_read(path, want, false, 3 * 48);
  }
}

// A file that is not a log (29 bytes of text) opens with success, as the library opens any file;
// the first put keeps those bytes and goes after them, and a fresh process reads it.
TEST(KvProcessesTest, AFileThatIsNotALogKeepsItsBytes) {
  TempDir dir;
  const std::string path = dir.file("notes.txt");
  const std::string text = "buy milk; call Ada at 17:30.\n";
  ASSERT_EQ(text.size(), 29u);
  write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
  const std::string value = pattern("note", 20);
  const Process::Result w = Process([&](const Lines& out) {
                              if (!out.expect(VORN_open(path.c_str()) == 1, "the open")) return;
                              uint64_t floor = text.size();
                              append_checked(out, path, "note", value, &floor);
                              VORN_close(path.c_str());
                            }).join();
  expect_clean(w, "the writer");
  const std::vector<uint8_t> bytes = read_file(path);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(std::min(bytes.size(), text.size()))),
            text);
  expect_fresh_processes_read(path, {{"note", value}}, true, text.size() + bytes_entry("note", value.size()));
}

// Files of other kinds opened as a log and written once (an executable, zeros, a memory-mapped
// store and a vector store's graph file): every byte they held stays, the new entry after them.
TEST(KvProcessesTest, FilesOfOtherKindsKeepEveryByte) {
  TempDir dir;
  std::vector<std::string> paths;
  {
    const std::vector<uint8_t> exe = read_file("/proc/self/exe");
    const std::string copy = dir.file("program");
    write_file(copy, std::vector<uint8_t>(exe.begin(), exe.begin() + static_cast<ptrdiff_t>(std::min<size_t>(exe.size(), 35664))));
    paths.push_back(copy);
    paths.push_back(dir.file("zeros"));
    write_file(paths.back(), std::vector<uint8_t>(8192, 0));
  }
  const std::string store = dir.file("store.vec");
  ASSERT_EQ(VORN_mmap_vector_store_new(store.c_str(), 64, 0, 100), 1);
  for (int i = 0; i < 50; ++i) {
    std::vector<float> v(64, 0.25f * static_cast<float>(i));
    ASSERT_EQ(VORN_mmap_vector_store_insert(store.c_str(), ("key" + std::to_string(i)).c_str(), v.data(), 64), 1);
  }
  ASSERT_EQ(VORN_mmap_vector_store_build_index(store.c_str()), 1);
  ASSERT_EQ(VORN_mmap_vector_store_close(store.c_str()), 1);
  paths.push_back(store);
  paths.push_back(store + ".hnsw");
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    const std::vector<uint8_t> before = read_file(path);
    ASSERT_FALSE(before.empty());
    const Process::Result w = Process([&](const Lines& out) {
                                if (!out.expect(VORN_open(path.c_str()) == 1, "the open")) return;
                                out.expect(VORN_put_int(path.c_str(), "k", 1) == static_cast<int64_t>(before.size()),
                                           "the entry goes after the file's bytes");
                                VORN_close(path.c_str());
                              }).join();
    expect_clean(w, "the writer");
    const std::vector<uint8_t> after = read_file(path);
    ASSERT_EQ(after.size(), before.size() + bytes_entry("k", 0));
    EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()));
  }
}

// A holds the log open and appends a1; B opens it, appends b1, compacts and closes; A appends
// a2. B's compaction may fail (and then change nothing) or carry A's entries over; either way a
// fresh process reads a1, b1 and a2, and A reads its own a2.
TEST(KvProcessesTest, ACompactionBesideAnIdleHolderLosesNoneOfItsWrites) {
  for (int sync : {0, 1}) {
    SCOPED_TRACE(sync ? "A syncs its writes" : "A does not sync");
    TempDir dir;
    const std::string path = dir.file("db.log");
    const std::string a1 = pattern("a1", 20), a2 = pattern("a2", 20), b1 = pattern("b1", 20);
    Gate a_wrote;
    Gate b_done;
    Process a([&](const Lines& out) {
      const bool opened = out.expect(VORN_open_with_config(path.c_str(), sync) == 1, "A's open");
      uint64_t floor = 0;
      const bool wrote = opened && append_checked(out, path, "a1", a1, &floor);
      a_wrote.open();
      if (!wrote || !out.expect(b_done.wait(), "B never finished")) return;
      floor = 0;  // a compaction may have made the file shorter
      if (!append_checked(out, path, "a2", a2, &floor)) return;
      out.expect(bytes_at(path, "a2") == a2, "A reads a2 as " + show(bytes_at(path, "a2")));
      VORN_close(path.c_str());
    });
    Process b([&](const Lines& out) {
      if (!out.expect(a_wrote.wait(), "A never wrote")) return;
      if (out.expect(VORN_open(path.c_str()) == 1, "B's open")) {
        uint64_t floor = 0;
        append_checked(out, path, "b1", b1, &floor);
        const uint64_t before = file_size(path);
        const int32_t compacted = VORN_compact(path.c_str());
        out.expect(compacted == 1 || compacted == 0, "the compaction returned " + std::to_string(compacted));
        if (compacted == 0) {
          out.expect(file_size(path) == before, "a refused compaction changed the file's length");
          out.expect(bytes_at(path, "b1") == b1, "after a refused compaction B reads b1 as " + show(bytes_at(path, "b1")));
        }
        VORN_close(path.c_str());
      }
      b_done.open();
    });
    expect_clean(b.join(), "B");
    expect_clean(a.join(), "A");
    expect_fresh_processes_read(path, {{"a1", a1}, {"b1", b1}, {"a2", a2}}, true);
  }
}

// A compaction by a process alone on its log still rewrites it: the file shrinks to the live
// values, which fresh processes read.
TEST(KvProcessesTest, ACompactionByTheOnlyProcessOnALogShrinksIt) {
  TempDir dir;
  const std::string path = dir.file("db.log");
  const std::string last = pattern("x/49", 100);
  expect_clean(Process([&](const Lines& out) {
                 if (!out.expect(VORN_open(path.c_str()) == 1, "open")) return;
                 for (int i = 0; i < 50; ++i) put_bytes(path, "x", pattern("x/" + std::to_string(i), 100));
                 put_bytes(path, "y", "y");
                 const uint64_t before = file_size(path);
                 out.expect(VORN_compact(path.c_str()) == 1, "the compaction failed");
                 out.expect(file_size(path) == bytes_entry("x", 100) + bytes_entry("y", 1),
                            "the compacted file is " + std::to_string(file_size(path)) + " bytes, was " +
                                std::to_string(before));
                 VORN_close(path.c_str());
               }).join(),
               "the compacting process");
  expect_fresh_processes_read(path, {{"x", last}, {"y", "y"}}, true);
}

}  // namespace
