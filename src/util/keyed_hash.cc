/*
 * Draws the process hash key at first call, then returns that same value.
 */
#include "util/keyed_hash.h"

#include "platform/random.h"

namespace vorn {

uint64_t process_hash_key() {
  static const uint64_t key = platform::os_random_u64();
  return key;
}

}  // namespace vorn
