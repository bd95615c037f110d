#include "platform/forks.h"

namespace vorn::platform {

void watch_forks() {}

}  // namespace vorn::platform
