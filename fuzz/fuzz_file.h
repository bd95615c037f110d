// What the file-format targets share: the input becomes a file in a scratch directory of this
// process, opened through the same loader the exports use. Internal failures (VORN_CHECK) are
// what the exports turn into their -100 code, so they are caught here as the exports catch them;
// anything else (a crash, an out-of-bounds access, a leak, a huge allocation) is a finding.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>

#include "util/error.h"

namespace vorn::fuzz {

inline void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
  }
}

// A directory of this process, on a memory file system when there is one.
inline const std::string& scratch_dir() {
  // Never destroyed: the exit handler that removes the directory runs after static destructors.
  static const std::string* dir = [] {
    std::string base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path().string();
    auto* d = new std::string(base + "/vorn-fuzz-" + std::to_string(getpid()));
    std::filesystem::create_directories(*d);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratch_dir(), ec);
    });
    return d;
  }();
  return *dir;
}

// Writes `in` to `name` in the scratch directory (removing what an earlier input left) and
// returns its path.
inline std::string input_file(const std::string& name, std::span<const uint8_t> in) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(scratch_dir(), ec)) std::filesystem::remove_all(e.path(), ec);
  const std::string path = scratch_dir() + "/" + name;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  check(f != nullptr, "cannot create the input file");
  if (!in.empty()) check(std::fwrite(in.data(), 1, in.size(), f) == in.size(), "cannot write the input file");
  std::fclose(f);
  return path;
}

// Runs `body` as an export would: an internal failure ends the call, nothing else is caught.
template <class Body>
void as_export(Body&& body) {
  try {
    body();
  } catch (const vorn::InternalFailure&) {
  }
}

inline uint16_t le16(std::span<const uint8_t> in, size_t at) {
  return at + 2 <= in.size() ? static_cast<uint16_t>(in[at] | in[at + 1] << 8) : 0;
}

}  // namespace vorn::fuzz
