// The state is a named file mapping backed by the paging file, which the system removes with its
// last handle (a process that dies closes its handles), and two named mutexes.
//
// Layout (zero when the system makes the mapping):
//   present       the attachments present: each attach() adds one, each detach takes it off,
//                 and so does a process that finds an attachment of a dead process in the table
//   turns[3]      per lock (Writer, Section) and for the file alone: the tag of the holder
//                 (process id, and the low half of its creation time against reused ids), 0 free
//   words         the kWords words
//   attached[64]  the tags of the attachments, where one found a free entry
//
// A lock is its turn word: whoever changes it from 0 (or from the tag of a dead process, which
// is then reported) to its own tag holds it. The named mutex only makes the waiting cheap: while
// the count says another attachment is present, a taker queues on the mutex first and holds it
// along with the turn, so that takers of several processes wait in the system, not in a loop.
// A process alone takes the turn without the mutex (no round trip to the system: under some
// emulators each wait on a named object costs tens of microseconds); a process that joins
// meanwhile finds the turn taken after it queued and waits in a loop, once, for it to clear.
//
// The file alone (try_alone) is the third turn, granted only while the count is one; an
// attacher counts itself first and then waits while that turn is held by a live process, and a
// try_alone() takes the turn first and then reads the count again, so that (every access being
// sequentially consistent) either the attacher sees the turn or try_alone() sees the count.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/shared_state.h"
#include "platform/utf16_windows.h"

namespace vorn::platform {

namespace {

constexpr size_t kAlone = 2;  // the turn of a process that has the file alone
constexpr size_t kSlots = 64;

struct Layout {
  std::atomic<uint64_t> present;
  std::atomic<uint64_t> turns[3];
  alignas(64) std::atomic<uint64_t> words[SharedState::kWords];
  alignas(64) std::atomic<uint64_t> attached[kSlots];
};
static_assert(std::atomic<uint64_t>::is_always_lock_free);

std::atomic<bool> g_refuse{false};

HANDLE as_handle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

Layout* layout_at(void* base) { return static_cast<Layout*>(base); }

// This process's tag: its id, and above it the low half of its creation time (0 when the system
// does not tell it), so that a process given the id of a dead one is not taken for it.
uint64_t self_tag() {
  static const uint64_t tag = [] {
    FILETIME created{}, exited{}, kernel{}, user{};
    uint64_t high = 0;
    if (::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user)) high = created.dwLowDateTime;
    return (high << 32) | ::GetCurrentProcessId();
  }();
  return tag;
}

// False only when the process `tag` names is known to be gone; when the system does not say,
// it counts as running.
bool running(uint64_t tag) {
  if (tag == self_tag()) return true;
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(tag));
  if (process == nullptr) return ::GetLastError() != ERROR_INVALID_PARAMETER;  // no such process
  bool alive = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  FILETIME created{}, exited{}, kernel{}, user{};
  if (alive && (tag >> 32) != 0 && ::GetProcessTimes(process, &created, &exited, &kernel, &user) &&
      created.dwLowDateTime != static_cast<DWORD>(tag >> 32)) {
    alive = false;  // the id now names another process
  }
  ::CloseHandle(process);
  return alive;
}

// Between two looks at a turn held by someone else.
void wait_a_while(unsigned round) {
  if (round < 64) {
    ::SwitchToThread();
  } else {
    ::Sleep(1);
  }
}

// How often a loop that waits for a turn asks whether its holder still runs.
bool ask_now(unsigned round) { return round % 16 == 0; }

VornError state_error(const char* what, DWORD err) {
  VornError e = windows_error(err);
  return VornError::io(std::string("shared state: ") + what + ": " + e.text());
}

// Errors by which the system keeps this process from the named objects (another user's, or an
// object of another kind under the name): the caller then works alone.
bool refused(DWORD err) {
  return err == ERROR_ACCESS_DENIED || err == ERROR_INVALID_HANDLE || err == ERROR_INVALID_NAME ||
         err == ERROR_FILENAME_EXCED_RANGE || err == ERROR_NOT_SUPPORTED || err == ERROR_CALL_NOT_IMPLEMENTED;
}

// Takes the attachments of dead processes off the count.
void forget_dead(Layout* layout, int own_slot) {
  for (size_t i = 0; i < kSlots; ++i) {
    if (static_cast<int>(i) == own_slot) continue;
    uint64_t tag = layout->attached[i].load();
    if (tag != 0 && tag != self_tag() && !running(tag) && layout->attached[i].compare_exchange_strong(tag, 0)) {
      layout->present.fetch_sub(1);
    }
  }
}

}  // namespace

SharedState::~SharedState() { detach(); }

SharedState::SharedState(SharedState&& other) noexcept { *this = std::move(other); }

SharedState& SharedState::operator=(SharedState&& other) noexcept {
  if (this != &other) {
    detach();
    fresh_ = other.fresh_;
    words_ = other.words_;
    base_ = other.base_;
    mapped_ = other.mapped_;
    handle_ = other.handle_;
    owner_ = other.owner_;
    std::memcpy(name_, other.name_, sizeof name_);
    mutexes_[0] = other.mutexes_[0];
    mutexes_[1] = other.mutexes_[1];
    counted_ = other.counted_;
    slot_ = other.slot_;
    queued_[0] = other.queued_[0];
    queued_[1] = other.queued_[1];
    alone_ = other.alone_;
    other.words_ = nullptr;
    other.base_ = nullptr;
    other.mapped_ = 0;
    other.handle_ = -1;
    other.mutexes_[0] = other.mutexes_[1] = 0;
    other.counted_ = false;
    other.slot_ = -1;
    other.alone_ = false;
  }
  return *this;
}

void SharedState::refuse_for_testing(bool refuse) { g_refuse.store(refuse); }

Result<std::optional<SharedState>> SharedState::attach(const File&, const FileIdentity& identity) {
  if (g_refuse.load()) return std::optional<SharedState>();
  SharedState state;
  if (identity.birth != 0) {
    std::snprintf(state.name_, sizeof state.name_, "Local\\vorndb-%llx-%llx-%llx",
                  static_cast<unsigned long long>(identity.device), static_cast<unsigned long long>(identity.inode),
                  static_cast<unsigned long long>(identity.birth));
  } else {
    std::snprintf(state.name_, sizeof state.name_, "Local\\vorndb-%llx-%llx",
                  static_cast<unsigned long long>(identity.device), static_cast<unsigned long long>(identity.inode));
  }
  const std::string base_name = state.name_;
  const std::wstring name(base_name.begin(), base_name.end());  // ASCII

  HANDLE mapping = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(Layout), name.c_str());
  const DWORD made = ::GetLastError();
  if (mapping == nullptr) {
    if (refused(made)) return std::optional<SharedState>();
    return fail(state_error("mapping", made));
  }
  state.handle_ = reinterpret_cast<intptr_t>(mapping);
  const bool existed = made == ERROR_ALREADY_EXISTS;
  void* base = ::MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(Layout));
  if (base == nullptr) {
    // A mapping under the name smaller than the layout was not made here.
    const DWORD err = ::GetLastError();
    if (refused(err)) return std::optional<SharedState>();
    return fail(state_error("map", err));
  }
  state.base_ = base;
  state.mapped_ = sizeof(Layout);
  for (size_t i = 0; i < 2; ++i) {
    const std::wstring mutex_name = name + (i == 0 ? L"-writer" : L"-section");
    HANDLE mutex = ::CreateMutexW(nullptr, FALSE, mutex_name.c_str());
    if (mutex == nullptr) {
      const DWORD err = ::GetLastError();
      if (refused(err)) return std::optional<SharedState>();
      return fail(state_error("mutex", err));
    }
    state.mutexes_[i] = reinterpret_cast<intptr_t>(mutex);
  }

  Layout* layout = layout_at(base);
  layout->present.fetch_add(1);
  state.counted_ = true;
  for (size_t i = 0; i < kSlots; ++i) {
    uint64_t free = 0;
    if (layout->attached[i].compare_exchange_strong(free, self_tag())) {
      state.slot_ = static_cast<int>(i);
      break;
    }
  }
  // Counted first, then the turn of a process that has the file alone: it has it until it lets
  // others in (or dies).
  for (unsigned round = 0;; ++round) {
    const uint64_t holder = layout->turns[kAlone].load();
    if (holder == 0 || (ask_now(round) && !running(holder))) break;
    wait_a_while(round);
  }
  state.fresh_ = !existed;
  state.words_ = layout->words;
  return std::optional<SharedState>(std::move(state));
}

Result<bool> SharedState::lock(Lock which) {
  const size_t i = static_cast<size_t>(which);
  Layout* layout = layout_at(base_);
  std::atomic<uint64_t>& turn = layout->turns[i];
  const uint64_t tag = self_tag();
  if (layout->present.load() == 1) [[likely]] {
    uint64_t free = 0;
    if (turn.compare_exchange_strong(free, tag)) {
      queued_[i] = false;
      return false;
    }
  }
  bool queued = false;
  bool died = false;
  for (unsigned round = 0;; ++round) {
    if (!queued && layout->present.load() > 1) {
      // A process that died holding the mutex while it waited for the turn leaves it abandoned;
      // one that died holding the lock leaves its tag in the turn, which is what is reported.
      const DWORD waited = ::WaitForSingleObject(as_handle(mutexes_[i]), INFINITE);
      if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
        return fail(state_error("lock", waited == WAIT_FAILED ? ::GetLastError() : ERROR_INVALID_STATE));
      }
      queued = true;
    }
    uint64_t seen = 0;
    if (turn.compare_exchange_strong(seen, tag)) break;
    if (seen != tag && ask_now(round) && !running(seen) && turn.compare_exchange_strong(seen, tag)) {
      died = true;
      break;
    }
    wait_a_while(round);
  }
  queued_[i] = queued;
  return died;
}

void SharedState::unlock(Lock which) noexcept {
  const size_t i = static_cast<size_t>(which);
  const bool queued = queued_[i];
  layout_at(base_)->turns[i].store(0);
  if (queued) ::ReleaseMutex(as_handle(mutexes_[i]));
}

Result<bool> SharedState::try_alone() {
  if (alone_) return true;
  Layout* layout = layout_at(base_);
  if (layout->present.load() != 1) {
    forget_dead(layout, slot_);
    if (layout->present.load() != 1) return false;
  }
  std::atomic<uint64_t>& turn = layout->turns[kAlone];
  uint64_t seen = 0;
  if (!turn.compare_exchange_strong(seen, self_tag())) {
    if (seen == self_tag() || running(seen) || !turn.compare_exchange_strong(seen, self_tag())) return false;
  }
  if (layout->present.load() != 1) {  // an attacher counted itself meanwhile
    turn.store(0);
    return false;
  }
  alone_ = true;
  return true;
}

Status SharedState::share() {
  if (alone_) layout_at(base_)->turns[kAlone].store(0);
  alone_ = false;
  return {};
}

Status SharedState::own_presence() { return {}; }  // no fork

void SharedState::detach() noexcept {
  if (base_ != nullptr) {
    Layout* layout = layout_at(base_);
    if (alone_) layout->turns[kAlone].store(0);
    if (slot_ >= 0) layout->attached[slot_].store(0);
    if (counted_) layout->present.fetch_sub(1);
    ::UnmapViewOfFile(base_);
  }
  base_ = nullptr;
  words_ = nullptr;
  mapped_ = 0;
  counted_ = false;
  slot_ = -1;
  alone_ = false;
  for (intptr_t& mutex : mutexes_) {
    if (mutex != 0) ::CloseHandle(as_handle(mutex));
    mutex = 0;
  }
  if (handle_ != -1) ::CloseHandle(as_handle(handle_));
  handle_ = -1;
}

}  // namespace vorn::platform
