/*
 * Tests the platform file layer through its public calls: opening in each mode, positioned reads
 * and writes, resizing, renaming, metadata, and the temporary-file flow of ChosenFile with
 * replace_chosen_file, replace_file and create_new_file. Table-driven tests loop over Case arrays
 * under SCOPED_TRACE, so a failure names its case. ChosenFile tests follow one order: create,
 * write through file(), finish(), then commit() or commit_if_absent(). An uncommitted ChosenFile
 * is expected to remove its file when destroyed. POSIX-only tests check permission bits, ACL
 * copying and symlink handling, and Windows-only tests read access lists and attributes through
 * Win32 security calls.
 */
#include "platform/file.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <cstring>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "testutil.h"

namespace vorn::platform {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(FileTest, OpenModesCreateTruncateOrRequireTheFile) {
  TempDir dir;
  const std::string path = dir.file("f");
  struct Case {
    const char* name;
    OpenMode mode;
    bool exists_before;
    bool opens;
    std::vector<uint8_t> after;  // content once opened (and closed), when it opens
  };
  const std::vector<uint8_t> old = {1, 2, 3};
  const Case cases[] = {
      {"read-only, missing", OpenMode::ReadOnly, false, false, {}},
      {"read-write, missing", OpenMode::ReadWrite, false, false, {}},
      {"read-only keeps", OpenMode::ReadOnly, true, true, old},
      {"read-write keeps", OpenMode::ReadWrite, true, true, old},
      {"create makes an empty file", OpenMode::ReadWriteCreate, false, true, {}},
      {"create never truncates", OpenMode::ReadWriteCreate, true, true, old},
      {"truncate makes an empty file", OpenMode::ReadWriteTruncate, false, true, {}},
      {"truncate empties", OpenMode::ReadWriteTruncate, true, true, {}},
  };
  // Each case removes the path first and ignores that status, since the file may already be gone.
  // Then only exists_before decides whether `old` is written, so no case inherits a file from the
  // one before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)remove_file(path);
    if (c.exists_before) write_file(path, old);
    {
      // The File lives only in this inner block, so its handle is closed before read_file checks
      // the content below.
      Result<File> f = File::open(path, c.mode);
      ASSERT_EQ(f.has_value(), c.opens);
      if (!c.opens) {
        EXPECT_EQ(f.error().kind(), ErrorKind::Io);
        // A failed open must carry the system's error code in its message, in the form "(os error
        // " followed by the number.
        EXPECT_NE(f.error().message().find("(os error "), std::string::npos) << f.error().message();
        // Neither ReadOnly nor ReadWrite may create a missing file, even when the open fails.
        EXPECT_FALSE(path_exists(path));
        // No file exists, so the content check after the block is skipped.
        continue;
      }
      EXPECT_TRUE(f->is_open());
    }
    EXPECT_EQ(read_file(path), c.after);
  }
}

TEST(FileTest, PositionedReadsAndWrites) {
  TempDir dir;
  auto f = File::open(dir.file("f"), OpenMode::ReadWriteCreate);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->write_at(0, "hello", 5));
  ASSERT_TRUE(f->write_at(8, "xyz", 3));  // past the end: the gap reads as zeros
  ASSERT_TRUE(f->write_at(1, "E", 1));    // overwrite in place
  // The size is the highest end written: "xyz" at 8 ends at 11. The one-byte overwrite at 1 does
  // not change it.
  EXPECT_EQ(*f->size(), 11u);

  char buf[16] = {};
  // 16 bytes are asked for but only 11 exist, so the count returned is 11 and the rest of buf
  // stays zero.
  auto got = f->read_at(0, buf, sizeof buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 11u);  // short only at end of file
  EXPECT_EQ(std::string(buf, 11), std::string("hEllo\0\0\0xyz", 11));

  // A read at or beyond the end succeeds with a count of 0 rather than failing.
  got = f->read_at(11, buf, 4);  // at the end
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 0u);
  got = f->read_at(1000, buf, 4);  // past the end
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 0u);

  ASSERT_TRUE(f->read_exact_at(8, buf, 3));
  EXPECT_EQ(std::string(buf, 3), "xyz");
  // Offset 9 has only two bytes left (9 and 10), so an exact read of 3 must fail with this fixed
  // message.
  Status short_read = f->read_exact_at(9, buf, 3);
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error().message(), "IO error: unexpected end of file");

  // Reads and writes do not move a shared position: interleaving gives the same bytes.
  ASSERT_TRUE(f->read_exact_at(0, buf, 2));
  ASSERT_TRUE(f->write_at(5, "-", 1));
  // Offset 4 still holds the 'o' of "hEllo" and offset 5 the '-' just written. This shows the
  // write landed at its own offset and not after the preceding 2-byte read.
  ASSERT_TRUE(f->read_exact_at(4, buf, 2));
  EXPECT_EQ(std::string(buf, 2), "o-");

  // An offset no file can have is an error, not a wrap-around.
  EXPECT_FALSE(f->write_at(UINT64_MAX - 1, "ab", 2));
  // Both sync calls are only checked for success on a file with content.
  ASSERT_TRUE(f->sync_data());
  ASSERT_TRUE(f->sync_all());
}

TEST(FileTest, SetLengthShrinksAndGrowsWithZeros) {
  TempDir dir;
  const std::string path = dir.file("f");
  write_file(path, {1, 2, 3, 4, 5});
  auto f = File::open(path, OpenMode::ReadWrite);
  ASSERT_TRUE(f);
  // Shrinking to 2 keeps {1, 2}, and growing to 4 adds zeros at offsets 2 and 3. The write at 4
  // then makes {1, 2, 0, 0, 9}.
  ASSERT_TRUE(f->set_length(2));
  ASSERT_TRUE(f->set_length(4));
  ASSERT_TRUE(f->write_at(4, "\x09", 1));  // writes still land where asked after a resize
  // The file is closed before read_file, and is_open must report false afterwards.
  f->close();
  EXPECT_FALSE(f->is_open());
  EXPECT_EQ(read_file(path), (std::vector<uint8_t>{1, 2, 0, 0, 9}));

  auto ro = File::open(path, OpenMode::ReadOnly);
  ASSERT_TRUE(ro);
  // A read-only handle refuses both a length change and a write.
  EXPECT_FALSE(ro->set_length(0));
  EXPECT_FALSE(ro->write_at(0, "x", 1));
}

TEST(FileTest, RenameReplacesTheTargetAndMayMoveAnOpenFile) {
  TempDir dir;
  const std::string from = dir.file("new"), to = dir.file("old");
  write_file(from, {7, 7});
  write_file(to, {1});
  auto open_source = File::open(from, OpenMode::ReadWrite);
  ASSERT_TRUE(open_source);
  Status st = rename_file(from, to);
  ASSERT_TRUE(st) << st.error().message();
  // The handle follows the file to its new name.
  ASSERT_TRUE(open_source->write_at(2, "\x05", 1));
  open_source->close();
  EXPECT_FALSE(path_exists(from));
  EXPECT_EQ(read_file(to), (std::vector<uint8_t>{7, 7, 5}));

  // Renaming a missing source is an error.
  EXPECT_FALSE(rename_file(dir.file("absent"), to));
  ASSERT_TRUE(remove_file(to));
  EXPECT_FALSE(path_exists(to));
  // A second removal of the same path fails, and its kind is Io.
  Status again = remove_file(to);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::Io);
}

TEST(FileTest, Metadata) {
  TempDir dir;
  const std::string path = dir.file("f");
  // Taken before the write, so the file's modification time should come after it, within the slack
  // allowed below.
  const uint64_t before = wall_clock_micros();
  write_file(path, std::vector<uint8_t>(1234, 1));
  auto meta = file_metadata(path);
  ASSERT_TRUE(meta) << meta.error().message();
  EXPECT_EQ(meta->size, 1234u);
  EXPECT_FALSE(meta->is_directory);
  // File systems keep coarse times: allow a few seconds either way.
  EXPECT_GT(meta->modified_micros + 5'000'000, before);
  EXPECT_LT(meta->modified_micros, wall_clock_micros() + 5'000'000);

  // dir.path() is a filesystem path, so it is passed as a string like the other calls.
  auto dmeta = file_metadata(dir.path().string());
  ASSERT_TRUE(dmeta);
  EXPECT_TRUE(dmeta->is_directory);
  EXPECT_TRUE(path_exists(dir.path().string()));

  EXPECT_FALSE(file_metadata(dir.file("absent")));
  EXPECT_FALSE(path_exists(dir.file("absent")));
  // The empty path counts as not existing.
  EXPECT_FALSE(path_exists(""));
}

TEST(FileTest, ReplaceChosenFileIsWholeOrNothing) {
  const std::vector<uint8_t> earlier = {1, 2, 3}, stale = {9, 9, 9, 9};
  const std::vector<uint8_t> fresh = {4, 5};
  struct Case {
    const char* name;
    bool earlier_file;
    bool stale_temp;
    bool write_fails;
  };
  const Case cases[] = {
      {"first save", false, false, false},
      {"replaces the earlier file", true, false, false},
      {"a stale temporary file is replaced", true, true, false},
      {"a failed write keeps the earlier file", true, false, true},
      {"a failed first write leaves nothing", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The temporary name is the target plus ".tmp". That is where a stale file is planted and what
    // must never remain afterwards.
    const std::string path = dir.file("side"), temp = path + ".tmp";
    if (c.earlier_file) write_file(path, earlier);
    if (c.stale_temp) write_file(temp, stale);
    // The callback always writes `fresh` first. A failing case therefore fails with bytes already
    // in the temporary file, and the target must still be left as it was.
    Status st = replace_chosen_file(path, path, [&](File& f) -> Status {
      VORN_TRY(f.write_at(0, fresh.data(), fresh.size()));
      if (c.write_fails) return fail(VornError::io("refused"));
      return {};
    });
    EXPECT_EQ(st.has_value(), !c.write_fails);
    // In every case, including a stale temporary file and a failed write, nothing is left at the
    // temporary name.
    EXPECT_FALSE(path_exists(temp));
    if (!c.write_fails) {
      EXPECT_EQ(read_file(path), fresh);
    } else if (c.earlier_file) {
      EXPECT_EQ(read_file(path), earlier);
    } else {
      // The last case has a stale temporary file but no earlier file: after the failure neither
      // name exists.
      EXPECT_FALSE(path_exists(path));
    }
  }
}

TEST(FileTest, ChosenFileRemovesItselfUnlessCommittedAndRefusesADirectory) {
  TempDir dir;
  const std::string path = dir.file("work.tmp");
  {
    // The second argument names a missing file, and create still succeeds.
    Result<ChosenFile> chosen = ChosenFile::create(path, dir.file("absent"));
    ASSERT_TRUE(chosen) << chosen.error().message();
    ASSERT_TRUE(chosen->file().write_at(0, "abc", 3));
    EXPECT_TRUE(path_exists(path));
  }
  // Leaving the block destroys the uncommitted ChosenFile, which removes the file it wrote.
  EXPECT_FALSE(path_exists(path));

  std::filesystem::create_directory(testing::fs_path(path));
  // A directory sits at the name: create must fail with Io and leave the directory in place, as
  // the check after it shows.
  Result<ChosenFile> refused = ChosenFile::create(path, dir.file("absent"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Io);
  EXPECT_TRUE(file_metadata(path)->is_directory);
}

TEST(FileTest, ChosenFileOfALiveWriterIsNeverTakenFromIt) {
  TempDir dir;
  const std::string path = dir.file("x.compact.tmp"), target = dir.file("x.db");
  write_file(target, {1, 2, 3});
  const std::vector<uint8_t> fresh = {7, 7, 7, 7};
  Result<ChosenFile> first = ChosenFile::create(path, target);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(first->file().write_at(0, fresh.data(), fresh.size()));
  // Held while it is written and after finish(), until commit().
  for (const bool finished : {false, true}) {
    SCOPED_TRACE(finished ? "finished" : "being written");
    if (finished) ASSERT_TRUE(first->finish());
    // A second create at the same name fails with "in use" while the first object is alive, both
    // before and after finish(). The refused attempt also leaves the first one's file in place.
    Result<ChosenFile> second = ChosenFile::create(path, dir.file("x.log"));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), ErrorKind::Io);
    EXPECT_NE(second.error().message().find("in use"), std::string::npos) << second.error().message();
    EXPECT_TRUE(path_exists(path));
  }
  // commit renames the written file over `target`, replacing {1, 2, 3}, and frees the name.
  ASSERT_TRUE(first->commit(target));
  EXPECT_EQ(read_file(target), fresh);
  EXPECT_FALSE(path_exists(path));
  // Once committed the name is free again; a leftover no writer holds is dead and replaced.
  write_file(path, {9});
  Result<ChosenFile> third = ChosenFile::create(path, target);
  ASSERT_TRUE(third) << third.error().message();
  // The new ChosenFile takes over the leftover {9} and starts it empty.
  EXPECT_EQ(read_file(path), std::vector<uint8_t>{});
}

TEST(FileTest, CommitIfAbsentNeverReplaces) {
  TempDir dir;
  const std::string target = dir.file("store");
  {
    Result<ChosenFile> chosen = ChosenFile::create(target + ".tmp", target);
    ASSERT_TRUE(chosen) << chosen.error().message();
    ASSERT_TRUE(chosen->file().write_at(0, "new", 3));
    ASSERT_TRUE(chosen->finish());
    // The target does not exist yet, so the file is placed and the call yields true.
    Result<bool> placed = chosen->commit_if_absent(target);
    ASSERT_TRUE(placed) << placed.error().message();
    EXPECT_TRUE(*placed);
  }
  EXPECT_EQ(read_file(target), (std::vector<uint8_t>{'n', 'e', 'w'}));
  EXPECT_FALSE(path_exists(target + ".tmp"));
  {
    Result<ChosenFile> chosen = ChosenFile::create(target + ".tmp", target);
    ASSERT_TRUE(chosen) << chosen.error().message();
    ASSERT_TRUE(chosen->file().write_at(0, "other", 5));
    ASSERT_TRUE(chosen->finish());
    // The target now exists: the call succeeds but yields false and leaves "new" untouched. The
    // temporary file is still removed when the scope ends.
    Result<bool> placed = chosen->commit_if_absent(target);
    ASSERT_TRUE(placed) << placed.error().message();
    EXPECT_FALSE(*placed);
  }
  EXPECT_EQ(read_file(target), (std::vector<uint8_t>{'n', 'e', 'w'}));
  EXPECT_FALSE(path_exists(target + ".tmp"));
  Result<bool> created = create_new_file(dir.file("fresh"), [](File& f) { return f.write_at(0, "f", 1); });
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_TRUE(*created);
  // The second create_new_file finds the file already there, reports false, and its callback's "g"
  // never reaches the file.
  created = create_new_file(dir.file("fresh"), [](File& f) { return f.write_at(0, "g", 1); });
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_FALSE(*created);
  EXPECT_EQ(read_file(dir.file("fresh")), std::vector<uint8_t>{'f'});
}

#ifndef _WIN32
// lstat reports a symlink's own mode, not its target's. Masking with 07777 drops the file-type
// bits and keeps permission, setuid, setgid and sticky bits. On failure the zeroed struct yields
// 0.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(FileTest, ChosenFileIsPrivateWhileWrittenThenTakesItsMode) {
  struct Case {
    const char* name;
    mode_t mask;
    int like_mode;  // -1: nothing at `like`
    mode_t after;
  };
  // With a file at `like`, the result copies its mode whatever the mask: 0604 survives a 077 mask.
  // Without one it is 0666 less the mask: 0666 & ~022 = 0644 and 0666 & ~077 = 0600.
  const Case cases[] = {
      {"like a 0640 file", 022, 0640, 0640},
      {"like a 0604 file, mask ignored", 077, 0604, 0604},
      {"nothing to be like: 0666 less the mask", 022, -1, 0644},
      {"nothing to be like, a strict mask", 077, -1, 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string like = dir.file("caller"), path = dir.file("caller.tmp");
    if (c.like_mode >= 0) {
      write_file(like, {1});
      ASSERT_EQ(::chmod(like.c_str(), static_cast<mode_t>(c.like_mode)), 0);
    }
    // The umask is process-wide, so it is set only around create() and restored at once. finish()
    // runs after the restore, so the 0644 and 0600 results show that the mask in force at create()
    // is the one used.
    const mode_t saved_mask = ::umask(c.mask);
    Result<ChosenFile> chosen = ChosenFile::create(path, like);
    ::umask(saved_mask);
    ASSERT_TRUE(chosen) << chosen.error().message();
    // While the file is being written, every group and other bit is clear.
    EXPECT_EQ(mode_of(path) & 077, 0u);
    ASSERT_TRUE(chosen->finish());
    EXPECT_EQ(mode_of(path), c.after);
  }
}

TEST(FileTest, CommitRenamesOnlyTheFileWritten) {
  TempDir dir;
  const std::string path = dir.file("x.compact.tmp"), target = dir.file("x.db");
  const std::vector<uint8_t> earlier = {1, 2, 3}, other = {5, 5};
  write_file(target, earlier);
  {
    Result<ChosenFile> chosen = ChosenFile::create(path, target);
    ASSERT_TRUE(chosen) << chosen.error().message();
    ASSERT_TRUE(chosen->file().write_at(0, "mine", 4));
    ASSERT_TRUE(chosen->finish());
    // Someone who takes no notice of the lock puts another file at the name.
    ASSERT_EQ(::rename(path.c_str(), dir.file("moved").c_str()), 0);
    write_file(path, other);
    Status committed = chosen->commit(target);
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().kind(), ErrorKind::Io);
    // After the refused commit, placed() reports false.
    EXPECT_FALSE(chosen->placed());
  }
  EXPECT_EQ(read_file(target), earlier);
  // Not this object's file: left where it is.
  EXPECT_EQ(read_file(path), other);
}

TEST(FileTest, ChosenFileTakesTheAccessAclOfTheCallersFile) {
  TempDir dir;
  const std::string like = dir.file("caller"), path = dir.file("caller.tmp");
  write_file(like, {1});
  ASSERT_EQ(::chmod(like.c_str(), 0640), 0);
  // user::rw- user:4343:r-- group::r-- mask::r-- other::---
  const uint8_t acl[] = {2, 0, 0, 0,                                  //
                         1, 0, 6, 0, 0xFF, 0xFF, 0xFF, 0xFF,          //
                         2, 0, 4, 0, 0xF7, 0x10, 0, 0,                //
                         4, 0, 4, 0, 0xFF, 0xFF, 0xFF, 0xFF,          //
                         0x10, 0, 4, 0, 0xFF, 0xFF, 0xFF, 0xFF,       //
                         0x20, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  // Without ACL support on this file system the test is skipped instead of failing.
  if (::setxattr(like.c_str(), "system.posix_acl_access", acl, sizeof acl, 0) != 0) {
    GTEST_SKIP() << "the file system of " << like << " keeps no ACLs: " << std::strerror(errno);
  }
  Result<ChosenFile> chosen = ChosenFile::create(path, like);
  ASSERT_TRUE(chosen) << chosen.error().message();
  // The file is kept private while written, even though the ACL grants others access.
  EXPECT_EQ(mode_of(path) & 077, 0u);
  ASSERT_TRUE(chosen->finish());
  uint8_t got[64];
  const ssize_t n = ::getxattr(path.c_str(), "system.posix_acl_access", got, sizeof got);
  // After finish() the attribute must match the caller's byte for byte, length and content.
  ASSERT_EQ(n, static_cast<ssize_t>(sizeof acl));
  EXPECT_EQ(std::memcmp(got, acl, sizeof acl), 0);
  // The permission bits also match the caller's chmod of 0640.
  EXPECT_EQ(mode_of(path), 0640u);
}

TEST(FileTest, ChosenNameIsNeverFollowedButTheCallersLinkIs) {
  const std::vector<uint8_t> precious = {'k', 'e', 'e', 'p'};
  const std::vector<uint8_t> fresh = {4, 5};
  auto write_fresh = [&](File& f) { return f.write_at(0, fresh.data(), fresh.size()); };
  struct Case {
    const char* name;
    bool target_exists;
  };
  for (const Case& c : {Case{"link to a file", true}, Case{"dangling link", false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string victim = dir.file("victim"), side = dir.file("store.hnsw");
    if (c.target_exists) write_file(victim, precious);
    // Planted at the name itself and at its temporary name.
    ASSERT_EQ(::symlink(victim.c_str(), side.c_str()), 0);
    ASSERT_EQ(::symlink(victim.c_str(), (side + ".tmp").c_str()), 0);
    ASSERT_TRUE(replace_chosen_file(side, dir.file("store"), write_fresh));
    if (c.target_exists) {
      EXPECT_EQ(read_file(victim), precious);
    } else {
      // A dangling link must not lead to its target being created.
      EXPECT_FALSE(path_exists(victim));
    }
    struct stat st {};
    ASSERT_EQ(::lstat(side.c_str(), &st), 0);
    // lstat shows a regular file at `side`, so the link itself was replaced by the new file.
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_file(side), fresh);
  }

  // The caller's own path: a save writes the link's target and keeps the link.
  TempDir dir;
  const std::string real = dir.file("real"), link = dir.file("link");
  write_file(real, precious);
  ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
  // The link target is relative ("real"), so it resolves against the link's own directory.
  ASSERT_EQ(::symlink("real", link.c_str()), 0);
  ASSERT_TRUE(replace_file(link, write_fresh));
  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  // The link survives and `real` takes the new content with its 0600 mode. No "real.tmp" is left
  // beside it.
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(read_file(real), fresh);
  EXPECT_EQ(mode_of(real), 0600u);
  EXPECT_FALSE(path_exists(real + ".tmp"));
}
#endif

#ifdef _WIN32
// The access list of the file at `path` in the system's text form, "" when it cannot be read.
std::wstring access_list_of(const std::wstring& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                              nullptr, &descriptor) != ERROR_SUCCESS) {
    return L"";
  }
  LPWSTR text = nullptr;
  std::wstring out;
  // When the descriptor cannot be turned into text, the result stays empty.
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                            &text, nullptr)) {
    out = text;
    ::LocalFree(text);
  }
  ::LocalFree(descriptor);
  return out;
}

// True when every entry of the access list of the file open at `handle` grants the process's
// user or the system alone (wine adds the system to every list it makes).
bool private_to_this_user(HANDLE handle, std::string& text) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // If the list cannot be read, the result is false and `text` is left untouched.
  if (::GetSecurityInfo(handle, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                        &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  LPWSTR sddl = nullptr;
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                            &sddl, nullptr)) {
    const std::wstring wide = sddl;
    // The text is copied by assigning each wide character to a char. It is only shown in the
    // failure message.
    text.assign(wide.begin(), wide.end());
    ::LocalFree(sddl);
  }
  HANDLE token = nullptr;
  uint8_t user[256] = {};
  DWORD length = 0;
  // A null list, a token that cannot be opened, or user information that does not fit the 256-byte
  // buffer all make the result false.
  bool ok = dacl != nullptr && ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token) &&
            ::GetTokenInformation(token, TokenUser, user, sizeof user, &length);
  if (token != nullptr) ::CloseHandle(token);
  // The loop stops at the first entry that fails a check or cannot be read.
  for (DWORD i = 0; ok && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ok = ::GetAce(dacl, i, &ace) != 0;
    if (!ok) break;
    const auto* header = static_cast<ACE_HEADER*>(ace);
    // Only allow entries are checked: deny entries and other entry types do not affect the result.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    // Each allow entry must name either the token's user or the local system account.
    ok = ::EqualSid(sid, reinterpret_cast<TOKEN_USER*>(user)->User.Sid) || ::IsWellKnownSid(sid, WinLocalSystemSid);
  }
  ::LocalFree(descriptor);
  return ok;
}

TEST(FileTest, ChosenFileIsPrivateWhileWritten) {
  TempDir dir;
  const std::string like = dir.file("caller"), path = dir.file("caller.tmp");
  write_file(like, {1});
  Result<ChosenFile> chosen = ChosenFile::create(path, like);
  ASSERT_TRUE(chosen) << chosen.error().message();
  std::string text;
  // The check runs on the open handle before finish(), while the file is still being written.
  EXPECT_TRUE(private_to_this_user(reinterpret_cast<HANDLE>(chosen->file().native_handle()), text)) << text;
  ASSERT_TRUE(chosen->finish());
  // Committing over `like` leaves nothing at the temporary name when the test ends.
  ASSERT_TRUE(chosen->commit(like));
}

TEST(FileTest, SaveKeepsTheAccessListAndAttributesOfTheCallersFile) {
  TempDir dir;
  const std::string path = dir.file("private");
  // A wide path is built separately for the Win32 calls, which take wide strings.
  const std::wstring wide = dir.path().wstring() + L"\\private";
  write_file(path, {1});
  // A protected list: nothing inherited from the directory, full control for the owner only.
  PSECURITY_DESCRIPTOR wanted = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;OW)", SDDL_REVISION_1, &wanted,
                                                                     nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorDacl(wanted, &present, &dacl, &defaulted));
  // PROTECTED_DACL_SECURITY_INFORMATION stops the directory's inheritable entries from being
  // merged into the list.
  const DWORD set = ::SetNamedSecurityInfoW(const_cast<LPWSTR>(wide.c_str()), SE_FILE_OBJECT,
                                            DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                            nullptr, dacl, nullptr);
  ::LocalFree(wanted);
  // The result is checked only after `wanted` is freed, so a failing assertion does not skip the
  // LocalFree.
  ASSERT_EQ(set, static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_TRUE(::SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_HIDDEN));
  // Read back rather than assumed: some systems keep the list in another form.
  const std::wstring before = access_list_of(wide);
  ASSERT_FALSE(before.empty());

  ASSERT_TRUE(replace_file(path, [](File& f) { return f.write_at(0, "new", 3); }));
  EXPECT_EQ(read_file(path), (std::vector<uint8_t>{'n', 'e', 'w'}));
  // After the save the access list must equal the one read back before it, and the hidden
  // attribute must still be set.
  EXPECT_EQ(access_list_of(wide), before);
  EXPECT_NE(::GetFileAttributesW(wide.c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);
}
#endif

}  // namespace
}  // namespace vorn::platform
