// A small state that every process with one file open shares: a few words of memory and two
// locks whose holder's death is reported to the next taker, named by the file's identity.
//
// POSIX: a shared-memory object (shm_open) named "/vorndb-<device>-<inode>[-<birth>]" in hex,
// holding a header (magic, layout version), two robust process-shared mutexes and the words.
// A process is present while it holds an open-file-description read lock on the object's
// first byte (F_OFD_SETLK on the object's own descriptor, so the log file itself is never
// locked); it is alone when that lock can be made exclusive without waiting. Attaching, and the
// rebuild of a state no process holds, happen under an exclusive lock on the second byte. A new
// object is made unnamed (O_TMPFILE in /dev/shm), complete and with its owner and access bits,
// and only then given its name, so no process ever sees one half made. The last process to
// detach (its presence lock turns exclusive) removes the object; an attacher that finds its
// descriptor's object removed (st_nlink 0) attaches anew.
// Windows: a named file mapping ("Local\vorndb-<volume>-<index>") holding the words, a count
// of present processes (with a table of them, so that the ones of processes that died are taken
// off it), a turn word per lock naming its holder (one that names a dead process is reported as
// a dead holder) and two named mutexes. The system removes named objects with their last
// handle. A taker queues on the named mutex only while the count says another process is
// present (each wait there is a round trip to the system); a process alone takes the turn
// without it, and a process that joins meanwhile waits until that turn is over.
//
// Trust (POSIX; on Windows the objects live in the session's own namespace, and one another user
// made is refused by its access list unless it grants this process): the object must be owned by
// the file's owner and carry exactly the file's access bits (0666 of its mode), and the file's
// group where that mode gives the group access; a new object is given them (fchmod, and fchown when
// the process's user or group is not the file's). A state that cannot be made or trusted (planted
// by another local user, or owned by another user than the file's) is not used: attach() answers
// nullopt and the caller works as if it were the only process.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/file.h"
#include "util/error.h"

namespace vorn::platform {

class SharedState {
 public:
  // The two locks of a state.
  enum class Lock : uint8_t {
    Writer = 0,   // held by the one process that appends to, cuts or marks the file
    Section = 1,  // held across a read-then-append of one process (numbering a model version)
  };
  // 64-bit words the caller gives meaning to; all zero in a new state (see fresh()).
  static constexpr size_t kWords = 8;

  SharedState() = default;
  ~SharedState();
  SharedState(SharedState&& other) noexcept;
  SharedState& operator=(SharedState&& other) noexcept;
  SharedState(const SharedState&) = delete;
  SharedState& operator=(const SharedState&) = delete;

  // Attaches this process to the state of the file `file` is open on (`identity` is its
  // identity), making it when no process holds one, and marks this process present until the
  // state is destroyed. nullopt when the system has no shared memory or no lock for it (an
  // older kernel without open-file-description locks, a system that refuses them), or the
  // state found or made cannot be trusted (see above): the caller then works alone. Errors: Io
  // for a failure of a system call that should not fail.
  [[nodiscard]] static Result<std::optional<SharedState>> attach(const File& file, const FileIdentity& identity);

  // True when no other process was present when this one attached. The words are zero in a new
  // state; in one that every process left by dying they are as the dead left them (its locks
  // are made anew, so a dead holder is not reported by lock(): the caller decides from the
  // words what the dead left behind).
  bool fresh() const { return fresh_; }
  // The words; valid while the state lives. Atomic: other processes read and write them.
  std::atomic<uint64_t>& word(size_t i) { return words_[i]; }

  // Takes `which`, waiting while another holder has it. True when the previous holder died
  // holding it: what it guards may be half changed. Never nested within one thread.
  // Errors: Io (the lock can no longer be recovered).
  [[nodiscard]] Result<bool> lock(Lock which);
  void unlock(Lock which) noexcept;

  // True when no other process is present: this process then has the state (and so the file)
  // alone until share() is called, and nobody attaches meanwhile (attachers wait). False when
  // another process is present; nothing changes then. Each attachment is present on its own: a
  // second attach() of this process counts as another process. Errors: Io.
  [[nodiscard]] Result<bool> try_alone();
  // After try_alone() granted: lets other processes in again. Errors: Io.
  [[nodiscard]] Status share();

  // In a child made by fork, before it uses the state: makes the child present on its own, so
  // that its parent no longer counts it as itself (and the other way round). A no-op in the
  // process that attached, and on Windows. Errors: Io.
  [[nodiscard]] Status own_presence();

  // Test seam: while set, attach() behaves as on a system that refuses shared memory or locks
  // (answers nullopt).
  static void refuse_for_testing(bool refuse);

 private:
  void detach() noexcept;

  bool fresh_ = false;
  std::atomic<uint64_t>* words_ = nullptr;
  void* base_ = nullptr;      // the mapping
  size_t mapped_ = 0;         // its length
  intptr_t handle_ = -1;      // POSIX: the object's descriptor; Windows: the mapping's handle
  int64_t owner_ = 0;         // POSIX: the process whose descriptor handle_ is (see own_presence)
  char name_[96] = {};        // the object's name
#ifdef _WIN32
  intptr_t mutexes_[2] = {0, 0};
  bool counted_ = false;      // this attachment is counted present in the mapping
  int slot_ = -1;             // its entry in the mapping's table of attachments, -1 when none
  bool queued_[2] = {false, false};  // the named mutex is held along with the lock
  bool alone_ = false;        // try_alone() granted, share() not yet called
#endif
};

}  // namespace vorn::platform
