// Windows path forms: drive, share and extended-length roots, canonical keys and UTF-16 names.
#include <filesystem>
#include <string>

#include "platform/file.h"
#include "platform/mmap_file.h"
#include "platform/path.h"
#include "platform/utf16_windows.h"
#include "testutil.h"

namespace vorn::platform {
namespace {

using testing::TempDir;
using testing::write_file;

// Each case splits a path into parent and file name. Roots, and paths whose last component is "."
// or "..", give an empty parent and name. A trailing "\.\" step is skipped, so "a\.\b" still names
// "b" under "a". The parent keeps the separators the caller wrote. After the extended-length
// prefix only '\' separates, so "d/f" stays one name.
TEST(SplitPathWindowsTest, RootsAndBothSeparators) {
  struct Case {
    std::string path, parent, name;
  };
  const Case cases[] = {
      {R"(C:\dir\f.db)", R"(C:\dir)", "f.db"},
      {R"(C:\f.db)", R"(C:\)", "f.db"},
      {"C:/x/y.d/log.db", "C:/x/y.d", "log.db"},
      {R"(dir\sub/f)", R"(dir\sub)", "f"},
      {"/no/such/dir/x.db", "/no/such/dir", "x.db"},  // the parent keeps the caller's separators
      {R"(C:f.db)", "C:", "f.db"},
      {R"(\f)", R"(\)", "f"},
      {R"(.\f)", ".", "f"},
      {R"(a\.\b)", "a", "b"},
      {R"(a\b\\)", "a", "b"},
      {R"(\\server\share\f)", R"(\\server\share\)", "f"},
      {"//server/share/dir/f", "//server/share/dir", "f"},
      {R"(\\?\C:\dir\f.db)", R"(\\?\C:\dir)", "f.db"},
      {R"(\\?\C:\f.db)", R"(\\?\C:\)", "f.db"},
      {R"(\\?\UNC\server\share\f)", R"(\\?\UNC\server\share\)", "f"},
      {R"(\\?\C:\d/f)", R"(\\?\C:\)", "d/f"},  // only '\' separates in the extended-length form
      // No file name: roots, and paths ending in dot components.
      {"C:", "", ""},
      {R"(C:\)", "", ""},
      {R"(\\server\share)", "", ""},
      {R"(\\server\share\)", "", ""},
      {R"(\\?\C:\)", "", ""},
      {R"(\\?\UNC\server\share)", "", ""},
      {R"(a\..)", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // split_path is pure text work: none of these paths has to exist, which is why a POSIX-looking
    // "/no/such/dir" is accepted.
    PathParts got = split_path(c.path);
    EXPECT_EQ(got.parent, c.parent);
    EXPECT_EQ(got.file_name, c.name);
  }

  // join_path follows the base. It adds nothing after a bare drive ("C:" + "f" is "C:f") or after
  // a base already ending in '\'. It uses '/' when the base already does ("C:/d" gives "C:/d/f"),
  // and '\' otherwise ("rel" gives "rel\f").
  struct Join {
    std::string base, name, want;
  };
  const Join joins[] = {
      {"C:", "f", "C:f"},
      {R"(C:\)", "f", R"(C:\f)"},
      {R"(C:\d)", "f", R"(C:\d\f)"},
      {"C:/d", "f", "C:/d/f"},
      {"/x/y.d", "f", "/x/y.d/f"},
      {"rel", "f", R"(rel\f)"},
      {R"(\\?\C:\d)", "f", R"(\\?\C:\d\f)"},
      {R"(\\?\UNC\server\share)", "f", R"(\\?\UNC\server\share\f)"},
  };
  for (const Join& j : joins) {
    SCOPED_TRACE(j.base);
    EXPECT_EQ(join_path(j.base, j.name), j.want);
  }
}

// The file is stored as MixedCase.DB but asked for in lower case, through a ".." step and with '/'
// separators. So the result shows that resolution returns the stored spelling and only '\'
// separators.
TEST(CanonicalPathWindowsTest, ExtendedLengthFormWithTheNamesAsStored) {
  TempDir dir;
  write_file(dir.file("MixedCase.DB"), {});
  std::string spelled = dir.path().string() + "/sub/../mixedcase.db";
  std::filesystem::create_directory(dir.path() / "sub");
  auto got = canonical_path(spelled);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->starts_with(R"(\\?\)")) << *got;
  EXPECT_TRUE(got->ends_with(R"(\MixedCase.DB)")) << *got;  // the stored case, not the caller's
  EXPECT_EQ(got->find('/'), std::string::npos) << *got;
  // Feeding the result back in must give the same text, so the key is a fixed point of
  // canonical_path.
  EXPECT_EQ(*canonical_path(*got), *got);  // extended-length input is accepted as is

  // A trailing separator on a directory is dropped: the key ends in "\sub", not "\sub\".
  auto directory = canonical_path(dir.path().string() + "\\sub\\");
  ASSERT_TRUE(directory);
  EXPECT_TRUE(directory->starts_with(R"(\\?\)"));
  EXPECT_TRUE(directory->ends_with(R"(\sub)")) << *directory;

  auto missing = canonical_path(dir.file("absent"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
  // A missing path fails with an Io error whose message ends with the system's error code in
  // parentheses.
  EXPECT_TRUE(missing.error().message().ends_with("(os error 2)")) << missing.error().message();
}

// The UTF-8 name holds two-, three- and four-byte sequences. Every call below (open, exists,
// metadata, canonical, map, rename, remove) must pass it to the system as the same wide name.
TEST(Utf16PathTest, NonAsciiNamesReachTheFileSystemIntact) {
  TempDir dir;
  const std::string name = "donn\xC3\xA9" "es-\xE6\x97\xA5\xE6\x9C\xAC-\xF0\x9F\x98\x80.db";  // données-日本-😀.db
  const std::wstring wide_name = L"donn\u00e9es-\u65e5\u672c-\U0001F600.db";
  const std::string path = dir.path().string() + "\\" + name;
  {
    auto f = File::open(path, OpenMode::ReadWriteCreate);
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_TRUE(f->write_at(0, "abc", 3));
  }
  // Seen through the wide interface, the name is the intended one, not code-page debris.
  bool found = false;
  // The listing is read through std::filesystem's wide native names, so the check does not rely on
  // the conversion under test.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    found = found || entry.path().filename().native() == wide_name;
  }
  EXPECT_TRUE(found);

  EXPECT_TRUE(path_exists(path));
  auto meta = file_metadata(path);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->size, 3u);
  auto canonical = canonical_path(path);
  ASSERT_TRUE(canonical);
  EXPECT_TRUE(canonical->ends_with("\\" + name)) << *canonical;
  // Mapping the file by its UTF-8 path and reading byte 2 shows that it reached the file that
  // write_at filled with "abc".
  auto mapped = MappedFile::open(path, OpenMode::ReadWrite, MapAccess::ReadOnly);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->data()[2], 'c');
  mapped->close();

  const std::string renamed = dir.path().string() + "\\\xCE\xB1\xCE\xB2.db";  // αβ.db
  ASSERT_TRUE(rename_file(path, renamed));
  EXPECT_FALSE(path_exists(path));
  ASSERT_TRUE(remove_file(renamed));
  EXPECT_FALSE(path_exists(renamed));
}

// widen and narrow must round-trip each case. Only widen can fail, so its result is checked before
// use, while narrow returns text directly.
TEST(Utf16PathTest, Conversions) {
  struct Case {
    const char* name;
    std::string utf8;
    std::wstring utf16;
  };
  const Case cases[] = {
      {"ascii", "a/b", L"a/b"},
      {"two bytes", "\xC3\xA9", L"\u00e9"},
      {"three bytes", "\xE6\x97\xA5", L"\u65e5"},
      {"surrogate pair", "\xF0\x9F\x98\x80", L"\U0001F600"},
      {"empty", "", L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto wide = widen(c.utf8);
    ASSERT_TRUE(wide);
    EXPECT_EQ(*wide, c.utf16);
    EXPECT_EQ(narrow(c.utf16), c.utf8);
  }
  // Text that is not UTF-8 never reaches the system under another name.
  for (const std::string& bad : {std::string("a\xFF"), std::string("\xC0\xAF"), std::string("a\0b", 3)}) {
    // A stray 0xFF byte, an overlong two-byte sequence and an embedded NUL are all refused with
    // InvalidPath, rather than being converted lossily.
    auto wide = widen(bad);
    ASSERT_FALSE(wide);
    EXPECT_EQ(wide.error().kind(), ErrorKind::InvalidPath);
  }
  // Unpaired surrogates (possible in Windows names) come back as U+FFFD.
  const std::wstring lone = {L'a', static_cast<wchar_t>(0xD800), L'b', static_cast<wchar_t>(0xDC00)};
  // Each unpaired surrogate, high or low, becomes the three-byte U+FFFD sequence in place, and the
  // neighbouring characters are kept.
  EXPECT_EQ(narrow(lone), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  // A high surrogate with nothing after it also yields a single replacement, not an error.
  EXPECT_EQ(narrow(std::wstring(1, static_cast<wchar_t>(0xD83D))), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace vorn::platform
