// What the log databases that have one file open share: within this process, whatever path
// reached the file (a key/value database and a vector store on one path, two spellings of one
// path, hard links), and, through platform::SharedState, with every other process that has it
// open.
//
// The protocol between writers, for one file. The bytes of the file are in one of three states:
//   settled       below settled_end(): whole entries (or dead marks, see below), or whatever the
//                 file held when the first process of a new shared state opened it;
//   being written from settled_end() to the file's end, while the writer lock is held: the
//                 bytes of the one writer that holds it, whole or not yet;
//   dead          from settled_end() to the file's end when the writer lock is free: the remains
//                 of a writer that failed (dead_end() says how far) or died holding the lock.
// Who moves a range on, always holding the writer lock:
//   - a writer appends only while it holds the lock, and moves settled_end() past its entries
//     once their write has returned whole (an entry is acknowledged only after that);
//   - a writer whose write the system took only in part cuts its own bytes off again, or, where
//     the file cannot be shortened, makes them a dead mark (an entry of the empty key, which no
//     caller can write, with the tombstone flag, spanning them exactly: every replay walks over
//     it as an entry of its own); failing both, it leaves dead_end() set for the next writer;
//   - a writer that takes the lock from a holder that died (the lock reports it) knows that
//     everything from settled_end() to the file's end is that holder's unfinished write, and
//     cuts or marks it in the same way before it writes;
//   - the first writer after a new shared state was made may cut (while no other process has
//     the file open; else mark) the unfinished remains of an entry at the end of a file whose
//     replay met no other damage and indexed only entries this library writes (see
//     VornDB::replay): the remains of a process that died while it was alone on the file.
// Readers index up to settled_end() only, so no process ever indexes bytes still being written
// or a dead writer's remains. A file one process holds is replayed exactly as it is; nothing in
// the protocol reads an entry's time stamp or looks for patterns inside bytes.
// Premises: every process that writes the file goes through this protocol (a process the
// system gives no shared state works alone, as if it were the only one: see `cross()`); a write
// of the system lands whole or stops short, never with a hole; the lock reports a holder's
// death to the next taker.
//
// Within the process, an object reads version() with one atomic load before each operation;
// while it is the number the object saw last, nothing this process did changed the file. A new
// generation means a compaction replaced the file (reopen and replay what the path names now).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/file.h"
#include "platform/shared_state.h"

namespace vorn {

class SharedLog {
 public:
  // The state of the file `identity`: the one that objects of this process holding it already
  // share, or a new one attached to the processes' shared state (waiting while another process
  // has the file alone). `file` is open on that file. Errors: Io.
  [[nodiscard]] static Result<std::shared_ptr<SharedLog>> attach(const platform::File& file,
                                                                 const platform::FileIdentity& identity);

  SharedLog(const platform::FileIdentity& identity, std::optional<platform::SharedState> cross)
      : identity_(identity), cross_(std::move(cross)) {
    words_ = cross_ ? &cross_->word(0) : local_words_;
  }
  ~SharedLog();
  SharedLog(const SharedLog&) = delete;
  SharedLog& operator=(const SharedLog&) = delete;

  const platform::FileIdentity& identity() const { return identity_; }
  // Held by every write of this process to the file, by a compaction for its whole run, by an
  // open's replay and by a catch-up.
  std::mutex& lock() { return mutex_; }
  // Changes (release) after every change other objects of this process must learn of.
  uint64_t version() const { return version_.load(std::memory_order_acquire); }
  void publish() { version_.store(version_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

  // The state other processes share, or null when the system gave none: this process then
  // works as the only one on the file.
  platform::SharedState* cross() { return cross_ ? &*cross_ : nullptr; }

  // The words of the protocol (see above), in the shared state or, without one, in this object.
  uint64_t settled_end() const { return words_[kSettled].load(std::memory_order_acquire); }
  void set_settled_end(uint64_t end) { words_[kSettled].store(end, std::memory_order_release); }
  // Where dead bytes after settled_end() end that their writer could neither cut nor mark; 0 for
  // none.
  uint64_t dead_end() const { return words_[kDead].load(std::memory_order_acquire); }
  void set_dead_end(uint64_t end) { words_[kDead].store(end, std::memory_order_release); }
  // settled_end() was set once, to the file's length, by the first writer or opener.
  bool started() const { return words_[kStarted].load(std::memory_order_acquire) != 0; }
  void start(uint64_t length) {
    set_settled_end(length);
    words_[kStarted].store(1, std::memory_order_release);
  }

  // A write was made under this shared state (the first one may clear an unfinished tail).
  bool touched() const { return words_[kTouched].load(std::memory_order_acquire) != 0; }
  void touch() { words_[kTouched].store(1, std::memory_order_release); }

  // This process looked at the state it attached to (see VornDB::starting_end).
  bool checked() const { return checked_; }
  void check() { checked_ = true; }

  // What this process's last replay from the start of the file found at the end of [0, end):
  // the unfinished remains of an entry from `from` on, in a file that met no other damage.
  struct Tail {
    uint64_t from = 0;
    uint64_t end = 0;
  };
  std::optional<Tail>& cuttable_tail() { return tail_; }

  // Serialises a read-then-append between the objects of this process; the Section lock of
  // the shared state then does so between processes.
  std::mutex& section_mutex() { return section_mutex_; }

  // Compactions that renamed a new file over a path of this file.
  uint64_t generation() const { return generation_; }
  void replaced() {
    ++generation_;
    publish();
  }

 private:
  static constexpr size_t kSettled = 0;
  static constexpr size_t kDead = 1;
  static constexpr size_t kStarted = 2;
  static constexpr size_t kTouched = 3;

  const platform::FileIdentity identity_;
  std::mutex mutex_;
  std::mutex section_mutex_;
  std::optional<platform::SharedState> cross_;
  std::atomic<uint64_t> local_words_[platform::SharedState::kWords] = {};
  std::atomic<uint64_t>* words_ = nullptr;
  std::atomic<uint64_t> version_{0};
  std::optional<Tail> tail_;
  bool checked_ = false;
  uint64_t generation_ = 0;
};

}  // namespace vorn
