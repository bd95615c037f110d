// Hints about how a file is about to be read, so that the system reads ahead of the reader on
// its own: the library starts no thread for it.
#pragma once

#include <cstdint>

#include "platform/file.h"

namespace vorn::platform {

// [offset, offset + length) of `file` is about to be read once, front to back: the system may
// read further ahead of each read than it otherwise would. `length` 0 means to the end of the
// file. A hint only: failure or lack of support changes nothing.
void advise_sequential(const File& file, uint64_t offset, uint64_t length) noexcept;
// [offset, offset + length) of `file` is read soon: the system may start reading it into its
// cache now and return before it is read. A hint only, as above.
void advise_will_need(const File& file, uint64_t offset, uint64_t length) noexcept;

}  // namespace vorn::platform
