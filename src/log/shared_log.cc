#include "log/shared_log.h"

#include <unordered_map>

namespace vorn {

namespace {

struct IdentityHash {
  size_t operator()(const platform::FileIdentity& id) const noexcept {
    return std::hash<uint64_t>{}((id.inode * 0x9E3779B97F4A7C15ull ^ id.device) + id.birth);
  }
};

// Every shared state alive in the process, by identity. An identity stays unique while any
// handle keeps its file open, and a state lives exactly as long as an object holds it.
struct Table {
  std::mutex mutex;
  std::unordered_map<platform::FileIdentity, std::weak_ptr<SharedLog>, IdentityHash> states;
};

Table& table() {
  static Table* const t = new Table();
  return *t;
}

}  // namespace

Result<std::shared_ptr<SharedLog>> SharedLog::attach(const platform::File& file,
                                                     const platform::FileIdentity& identity) {
  Table& t = table();
  {
    std::lock_guard lock(t.mutex);
    auto it = t.states.find(identity);
    if (it != t.states.end()) {
      if (std::shared_ptr<SharedLog> existing = it->second.lock()) return existing;
    }
  }
  // Attaching may wait (while another process has the file alone): not under the table's lock.
  VORN_ASSIGN_OR_RETURN(std::optional<platform::SharedState> cross, platform::SharedState::attach(file, identity));
  std::lock_guard lock(t.mutex);
  std::weak_ptr<SharedLog>& slot = t.states[identity];
  // Another thread may have attached meanwhile: its state is the process's (this one detaches).
  if (std::shared_ptr<SharedLog> existing = slot.lock()) return existing;
  auto state = std::make_shared<SharedLog>(identity, std::move(cross));
  slot = state;
  return std::shared_ptr<SharedLog>(std::move(state));
}

SharedLog::~SharedLog() {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  // A newer state may already stand under the identity (made after this one's last holder let
  // go and before this destructor ran); only an expired entry is this one's.
  auto it = t.states.find(identity_);
  if (it != t.states.end() && it->second.expired()) t.states.erase(it);
}

}  // namespace vorn
