// Shared test helpers: a scratch directory per test and raw file access for damaging files.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace vorn::testing {

// A name no other test directory of this or another process takes.
inline std::string unique_name(const std::string& prefix) {
  static std::atomic<uint64_t> counter{0};
  std::random_device rd;
  return prefix + std::to_string(rd()) + "-" + std::to_string(counter++);
}

// A fresh directory removed at the end of the test: under VORN_TEST_TMP when set (the build
// directory, wherever the checkout lives), else under the system's temporary directory, or under
// `root` when given.
class TempDir {
 public:
  TempDir() : TempDir(default_root()) {}
  explicit TempDir(const std::filesystem::path& root) {
    std::filesystem::create_directories(root);
    path_ = root / unique_name("vorn-");
    std::filesystem::create_directories(path_);
    path_ = std::filesystem::canonical(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  static std::filesystem::path default_root() {
    const char* base = std::getenv("VORN_TEST_TMP");
    return base != nullptr ? std::filesystem::path(base) : std::filesystem::temp_directory_path();
  }
  // `name` inside the directory, as UTF-8 text. The bytes of `name` are kept exactly, even when
  // they are not UTF-8: a std::filesystem::path would convert them through the Windows code page.
  std::string file(const std::string& name) const {
    const std::u8string base = path_.u8string();
    return std::string(base.begin(), base.end()) + "/" + name;
  }

 private:
  std::filesystem::path path_;
};

// A directory of mode 0755 made in the system's temporary directory and removed, with all it
// holds, at the end of the test: for a test that needs a directory every class may search,
// whatever the directories of the checkout (a home of mode 0700, a network mount) allow.
class ScratchRoot {
 public:
  ScratchRoot() {
    namespace fs = std::filesystem;
    path_ = fs::temp_directory_path() / unique_name("vorn-root-");
    fs::create_directory(path_);
    fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    path_ = fs::canonical(path_);
  }
  ~ScratchRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchRoot(const ScratchRoot&) = delete;
  ScratchRoot& operator=(const ScratchRoot&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The file-system path of UTF-8 text: on Windows a narrow string would go through the code page.
inline std::filesystem::path fs_path(const std::string& utf8) {
#ifdef _WIN32
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
#else
  return std::filesystem::path(utf8);
#endif
}

// Moves the working directory to `dir` for its lifetime, restoring it afterwards.
class InDirectory {
 public:
  explicit InDirectory(const std::filesystem::path& dir) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~InDirectory() { std::filesystem::current_path(saved_); }
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;

 private:
  std::filesystem::path saved_;
};

// Whether the cases waiting on the fix named `name` run: VORN_PENDING_FIXES lists the names
// turned on, separated by commas, or "all" (as for the crash driver and the fuzz runner).
inline bool pending_fix_enabled(const std::string& name) {
  const char* list = std::getenv("VORN_PENDING_FIXES");
  if (list == nullptr) return false;
  const std::string text = std::string(",") + list + ",";
  return text.find(",all,") != std::string::npos || text.find("," + name + ",") != std::string::npos;
}

// Skips the rest of a test written ahead of a fix that is still being made, unless its switch is
// turned on (see pending_fix_enabled).
#define VORN_PENDING_FIX(name)                                                                    \
  if (::vorn::testing::pending_fix_enabled(name)) {                                               \
  } else                                                                                          \
    GTEST_SKIP() << "waits on a fix; run it with VORN_PENDING_FIXES=" << (name)

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(fs_path(path), std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(fs_path(path), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void append_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(fs_path(path), std::ios::binary | std::ios::app);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void truncate_file(const std::string& path, uint64_t size) { std::filesystem::resize_file(fs_path(path), size); }

inline std::vector<uint8_t> hex(const std::string& text) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

}  // namespace vorn::testing
