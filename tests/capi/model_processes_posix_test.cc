// Model registries of several processes on one file, driven through the public header. Each
// saver is a real process (fork) that opens the file itself: the test process opens it only once
// they are done, so that nothing of its own is shared with them.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "testutil.h"
#include "vorndb/vorndb.h"

namespace {

using vorn::testing::TempDir;

// The bytes of save `k` of process `who`: their own length (1 to 3,000 bytes) and contents, so
// that a version loading another save's bytes shows.
std::string payload(int who, int k) {
  std::string data(1 + static_cast<size_t>((k * 7919 + who * 104729) % 3000), '\0');
  uint32_t x = static_cast<uint32_t>(who * 1000003 + k * 7 + 1);
  for (char& c : data) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return data;
}

// In a child: opens the registry at `path` and saves `name` over and over for `duration`,
// writing "<k> <version> <checksum>" for every save that succeeded to `out`. Exits 0, or the
// step that failed.
[[noreturn]] void keep_saving(const std::string& path, const char* name, int who, std::chrono::milliseconds duration,
                              const std::string& out) {
  FILE* log = std::fopen(out.c_str(), "w");
  if (log == nullptr) ::_exit(1);
  if (VORN_model_registry_open(path.c_str()) != 1) ::_exit(2);
  const auto until = std::chrono::steady_clock::now() + duration;
  for (int k = 0; std::chrono::steady_clock::now() < until; ++k) {
    const std::string data = payload(who, k);
    uint32_t version = 0;
    char* checksum = nullptr;
    size_t len = 0;
    if (VORN_model_save(path.c_str(), name, reinterpret_cast<const uint8_t*>(data.data()), data.size(), nullptr,
                        &version, &checksum, &len) != 1) {
      ::_exit(3);
    }
    std::fprintf(log, "%d %u %.*s\n", k, version, static_cast<int>(len), checksum);
    VORN_free_text(checksum, len);
  }
  ::_exit(std::fclose(log) == 0 ? 0 : 4);
}

// Two processes saving one model name at once, for a bounded time: every version number goes to
// one save only, and every version loads the bytes its save wrote under the checksum it returned.
TEST(ModelProcessesTest, TwoProcessesSavingOneModelNeverShareAVersion) {
  TempDir dir;
  const std::string path = dir.file("models.db");
  constexpr int kSavers = 2;
  std::vector<pid_t> savers;
  for (int who = 0; who < kSavers; ++who) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) keep_saving(path, "m", who, std::chrono::milliseconds(1500), dir.file("saves" + std::to_string(who)));
    savers.push_back(pid);
  }
  for (const pid_t pid : savers) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }

  struct Save {
    int who;
    int k;
    std::string checksum;
  };
  std::map<uint32_t, Save> by_version;
  std::vector<size_t> counts;
  size_t repeated = 0;
  for (int who = 0; who < kSavers; ++who) {
    std::ifstream in(dir.file("saves" + std::to_string(who)));
    int k = 0;
    uint32_t version = 0;
    std::string checksum;
    size_t n = 0;
    while (in >> k >> version >> checksum) {
      ++n;
      if (!by_version.try_emplace(version, Save{who, k, checksum}).second) ++repeated;
    }
    counts.push_back(n);
  }
  ASSERT_GT(counts[0], 0u);
  ASSERT_GT(counts[1], 0u);
  EXPECT_EQ(repeated, 0u) << "version numbers given to more than one save, of " << counts[0] + counts[1];
  // Numbers are taken in turn: 1 to the number of saves, none left out.
  EXPECT_EQ(by_version.begin()->first, 1u);
  EXPECT_EQ(by_version.rbegin()->first, by_version.size());

  ASSERT_EQ(VORN_model_registry_open(path.c_str()), 1);
  size_t wrong = 0;
  for (const auto& [version, save] : by_version) {
    uint8_t* data = nullptr;
    size_t len = 0;
    char* meta = nullptr;
    size_t meta_len = 0;
    const int32_t rc = VORN_model_load(path.c_str(), "m", version, &data, &len, &meta, &meta_len);
    if (rc != 1) {
      if (++wrong <= 5) ADD_FAILURE() << "version " << version << " does not load (code " << rc << ")";
      continue;
    }
    const std::string got = data == nullptr ? std::string() : std::string(reinterpret_cast<char*>(data), len);
    const std::string record(meta, meta_len);
    VORN_free_bytes(data, len);
    VORN_free_text(meta, meta_len);
    if (got != payload(save.who, save.k) ||
        record.find("\"checksum\":\"" + save.checksum + "\"") == std::string::npos) {
      if (++wrong <= 5) ADD_FAILURE() << "version " << version << " holds another save's bytes or record";
    }
  }
  EXPECT_EQ(wrong, 0u) << "of " << by_version.size() << " versions";

  char* json = nullptr;
  size_t json_len = 0;
  EXPECT_EQ(VORN_model_list(path.c_str(), "m", &json, &json_len), static_cast<int32_t>(by_version.size()));
  VORN_free_json(json);
}

}  // namespace
