/*
 * Checks how paths become registry keys and how the registry keyed by them behaves.
 * canonicalize_path must give one key for every spelling of a file, give a missing file its
 * resolved parent joined with its name, and fail with InvalidPath and an exact message on empty,
 * NUL-bearing or parentless paths. The registry tests open, look up with with_db and close under
 * different spellings. They check that failed opens, lookups and closes leave the registry as it
 * was, that an unresolvable path fails without waiting on the registry lock, and that an exception
 * thrown inside with_db leaves the lock free for the next caller.
 */
#include "log/engine_registry.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "testutil.h"

namespace vorn {
namespace {

using testing::InDirectory;
using testing::TempDir;
namespace fs = std::filesystem;

// The key of `path`, which must resolve.
std::string key_of(const std::string& path) {
  // On failure the check is recorded and an empty key returned, so the test goes on and reports
  // further mismatches.
  Result<std::string> key = canonicalize_path(path);
  EXPECT_TRUE(key.has_value()) << path << ": " << key.error().message();
  return key.value_or("");
}

TEST(CanonicalizePathTest, SpellingsOfOneFileGiveOneKey) {
  TempDir dir;
  const std::string abs = dir.file("db.log");
  testing::write_file(abs, {});
  fs::create_directory(dir.path() / "sub");
  InDirectory in(dir.path());
  // The expected key is whatever the absolute spelling gives; on POSIX it must equal that absolute
  // path itself.
  const std::string want = key_of(abs);
#ifndef _WIN32
  EXPECT_EQ(want, abs);
#endif

  struct Case {
    const char* name;
    std::string path;
  };
  // A relative name, a dot prefix, a dot-dot through an existing directory and a doubled separator
  // all name db.log.
  const Case cases[] = {
      {"relative", "db.log"},
      {"dot prefix", "./db.log"},
      {"through a dot-dot", "sub/../db.log"},
      {"doubled separators", dir.path().string() + "//db.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> key = canonicalize_path(c.path);
    ASSERT_TRUE(key.has_value()) << key.error().message();
    EXPECT_EQ(*key, want);
  }
}

// A missing file's key is its resolved parent joined with its name: the same key the file has
// once it exists.
TEST(CanonicalizePathTest, MissingFileJoinsResolvedParentWithName) {
  TempDir dir;
  fs::create_directory(dir.path() / "real");
  InDirectory in(dir.path());
  const std::string abs = dir.file("real/new.log");
  const std::string want = key_of(abs);
#ifndef _WIN32
  EXPECT_EQ(want, abs);
#endif
  // The last spelling goes down into real, back out and in again; all three resolve while the file
  // does not exist yet.
  for (const std::string& path : {std::string("real/new.log"), std::string("./real/new.log"),
                                  std::string("./real/../real/new.log")}) {
    SCOPED_TRACE(path);
    Result<std::string> key = canonicalize_path(path);
    ASSERT_TRUE(key.has_value()) << key.error().message();
    EXPECT_EQ(*key, want);
  }
  // Creating the file must not change the key it had while missing.
  testing::write_file(abs, {});
  EXPECT_EQ(key_of(abs), want);

  // A bare name or "./name" sits in the current directory.
  const std::string fresh = key_of("fresh.log");
  EXPECT_EQ(key_of("./fresh.log"), fresh);
  testing::write_file(dir.file("fresh.log"), {});
  EXPECT_EQ(key_of(dir.file("fresh.log")), fresh);
#ifndef _WIN32
  EXPECT_EQ(fresh, dir.file("fresh.log"));
#endif
}

TEST(CanonicalizePathTest, Failures) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string path;
    std::string message;
  };
  // Each message is the fixed prefix and a detail: the path itself, or for a missing parent that
  // parent as spelled in the path, relative or absolute; the empty path leaves nothing after the
  // prefix.
  const Case cases[] = {
    {"empty", "", "Invalid path: "},
    {"missing parent", "/no/such/dir/x.db", "Invalid path: Parent directory not found: /no/such/dir"},
    {"missing relative parent", "no-such-dir/x.db", "Invalid path: Parent directory not found: no-such-dir"},
#ifndef _WIN32
    // Windows drops the ".." against the missing name before looking the path up.
    {"missing, ending in dot-dot", dir.file("gone") + "/..", "Invalid path: " + dir.file("gone") + "/.."},
#endif
    {"inner NUL", std::string("a\0b", 3), "Invalid path: " + std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> key = canonicalize_path(c.path);
    // Should a case resolve after all, the key it gave is printed.
    ASSERT_FALSE(key.has_value()) << *key;
    EXPECT_EQ(key.error().kind(), ErrorKind::InvalidPath);
    EXPECT_EQ(key.error().message(), c.message);
  }
}

TEST(DbRegistryTest, SecondOpenUnderAnotherSpellingKeepsTheFirstDatabase) {
  TempDir dir;
  InDirectory in(dir.path());
  // Three spellings of one file, the first without syncing on write; the second and third opens
  // still report success.
  ASSERT_TRUE(open_db_with_config("db.log", DbConfig{.sync_on_write = false}).has_value());
  ASSERT_TRUE(open_db_with_config("./db.log", DbConfig{.sync_on_write = true}).has_value());
  ASSERT_TRUE(open_db_with_config(dir.file("db.log"), DbConfig{.sync_on_write = true}).has_value());

  Result<const VornDB*> first = with_db("db.log", [](VornDB& db) -> const VornDB* { return &db; });
  Result<const VornDB*> second = with_db(dir.file("db.log"), [](VornDB& db) -> const VornDB* { return &db; });
  ASSERT_TRUE(first.has_value() && second.has_value());
  // Both spellings reach the same object, which keeps the first opener's path and config.
  EXPECT_EQ(*first, *second);
  EXPECT_EQ((*first)->path(), "db.log");  // the path as the first opener passed it
  EXPECT_FALSE((*first)->config().sync_on_write);

  // Closing under yet another spelling removes the single entry, so closing under the first
  // spelling then finds nothing.
  EXPECT_TRUE(close_db("./db.log").has_value());
  Status again = close_db("db.log");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "Database not found: db.log");
}

TEST(DbRegistryTest, FailuresLeaveTheRegistryAsItWas) {
  TempDir dir;
  fs::create_directory(dir.path() / "a-directory");
  // Opening a directory as a log fails; nothing is registered under its key.
  Status opened = open_db_with_config(dir.file("a-directory"), DbConfig{});
  ASSERT_FALSE(opened.has_value());
  // The lookup fails with DatabaseNotFound rather than a path error: the directory's key resolves
  // but nothing is registered under it.
  Result<bool> looked = with_db(dir.file("a-directory"), [](VornDB&) { return true; });
  ASSERT_FALSE(looked.has_value());
  EXPECT_EQ(looked.error().kind(), ErrorKind::DatabaseNotFound);

  struct Case {
    const char* name;
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {"never opened", dir.file("never.log"), "Database not found: " + dir.file("never.log")},
      {"missing parent", "/no/such/dir/x.db", "Invalid path: Parent directory not found: /no/such/dir"},
      {"empty", "", "Invalid path: "},
  };
  // Closing and using share the lookup: each case must give the same message from both, and
  // neither may add an entry.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status closed = close_db(c.path);
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().message(), c.message);
    Result<bool> used = with_db(c.path, [](VornDB&) { return true; });
    ASSERT_FALSE(used.has_value());
    EXPECT_EQ(used.error().message(), c.message);
  }
  // An open under a missing parent fails with the same message as close_db and with_db.
  Status bad_open = open_db_with_config("/no/such/dir/x.db", DbConfig{});
  ASSERT_FALSE(bad_open.has_value());
  EXPECT_EQ(bad_open.error().message(), "Invalid path: Parent directory not found: /no/such/dir");
}

TEST(DbRegistryTest, UnresolvablePathFailsWithoutWaitingForTheLock) {
  // Another thread holds the registry lock; a path that cannot be canonicalised must fail at
  // once instead of queueing behind it.
  std::promise<void> holding, release;
  // The holder signals `holding` once inside the registry lock and keeps the lock until `release`
  // is set.
  std::thread holder([&] {
    DB_REGISTRY().locked([&](DbRegistry::Map&) {
      holding.set_value();
      release.get_future().wait();
      return 0;
    });
  });
  holding.get_future().wait();
  // The attempt runs on its own thread, so a lookup that did queue behind the lock shows up as a
  // timeout instead of blocking the test.
  auto attempt = std::async(std::launch::async, [] {
    return with_db("/no/such/dir/x.db", [](VornDB&) { return true; }).has_value();
  });
  const bool finished = attempt.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // The lock is released before the holder is joined and before the attempt's result is taken, so
  // neither wait can hang even if the attempt did queue.
  release.set_value();
  holder.join();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(attempt.get());
}

TEST(DbRegistryTest, FailureInsideAnOperationReleasesTheLock) {
  TempDir dir;
  const std::string path = dir.file("db.log");
  ASSERT_TRUE(open_db_with_config(path, DbConfig{}).has_value());
  // The exception passes out of with_db unchanged.
  EXPECT_THROW(with_db(path, [](VornDB&) -> Status { throw std::runtime_error("boom"); }), std::runtime_error);
  // A second operation on another thread: if the lock were still held it would not finish within
  // ten seconds.
  auto next = std::async(std::launch::async, [&] {
    return with_db(path, [](VornDB& db) { return db.append("k", Atom::from_int(1)); });
  });
  ASSERT_EQ(next.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "registry lock still held";
  Result<uint64_t> offset = next.get();
  ASSERT_TRUE(offset.has_value()) << offset.error().message();
  // Offset 0 means this append is the file's first entry, so the operation that threw wrote
  // nothing.
  EXPECT_EQ(*offset, 0u);
  EXPECT_TRUE(close_db(path).has_value());
}

}  // namespace
}  // namespace vorn
