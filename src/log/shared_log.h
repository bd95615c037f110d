// What the log databases of this process that have one file open share, whatever path reached
// the file (a key/value database and a vector store on one path, two spellings of one path,
// hard links): one write lock, the end of the file as this process last knew it (its writers'
// entries, and those of other processes it has indexed), and a count of the compactions that
// replaced the file. Other processes append without this lock: their entries are learnt of when
// a write lands past the known end, at a new open, and on request (VornDB::refresh_to_file_end).
//
// An object reads version() with one atomic load before each operation; while it is the number
// the object saw last, nothing changed and nothing more is done. Otherwise the object takes
// lock(): a new generation means another object compacted the file (reopen and replay what the
// path names now), else other objects appended entries (index them from where it stopped).
//
// Between processes the state holds the file's holder lock shared for as long as it lives (see
// platform::ProcessLock): a process cuts bytes off the file or replaces it only while the lock is
// exclusive, that is while no other process has the file open.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/file.h"
#include "platform/file_lock.h"

namespace vorn {

class SharedLog {
 public:
  // The state of the file `identity`: the one that objects of this process holding it already
  // share, or a new one whose end is `length` (the file's length as measured by the caller).
  // `file` is open on that file; a new state takes its lock handle from it, and hold() must be
  // called (with lock() held) before the state is used. Errors: Io.
  [[nodiscard]] static Result<std::shared_ptr<SharedLog>> attach(const platform::File& file,
                                                                 const platform::FileIdentity& identity,
                                                                 uint64_t length);

  SharedLog(const platform::FileIdentity& identity, uint64_t length, platform::ProcessLock between)
      : identity_(identity), between_(std::move(between)), end_(length) {}
  ~SharedLog();
  SharedLog(const SharedLog&) = delete;
  SharedLog& operator=(const SharedLog&) = delete;

  const platform::FileIdentity& identity() const { return identity_; }
  // Held by every write to the file, by a compaction for its whole run (so nothing is appended
  // to the old file while it is copied), by an open's replay and by a catch-up.
  std::mutex& lock() { return mutex_; }
  // Changes (release) after every change other objects must learn of; one acquire load.
  uint64_t version() const { return version_.load(std::memory_order_acquire); }

  // The following are read and written with lock() held.
  // Takes the holder lock shared unless this state holds it already: waits while another process
  // has the file alone. Errors: Io.
  [[nodiscard]] Status hold() {
    if (held_) return {};
    VORN_TRY(between_.hold_shared());
    held_ = true;
    return {};
  }
  // True when this process now has the file alone (no other process has it open): it may cut or
  // replace it until shared() is called. False when others hold it; nothing changes then.
  [[nodiscard]] Result<bool> try_alone() { return between_.try_exclusive(); }
  // After try_alone() granted: lets other processes in again.
  [[nodiscard]] Status shared() { return between_.back_to_shared(); }
  // Serialises a read-then-append between the objects of this process (in-process mutex) and
  // then between processes (the section lock); see VornDB::Section.
  std::mutex& section_mutex() { return section_mutex_; }
  platform::ProcessLock& between() { return between_; }
  // In a child made by fork: a lock handle of the child's own, so that its parent's locks are
  // not taken for its own (see platform::ProcessLock::own_handle).
  [[nodiscard]] Status own_lock() { return between_.own_handle(); }
  // The end of the file as this process knows it: every byte below it was written by an object
  // of this process, was there when the first of them opened the file, or was appended by
  // another process and indexed since. The next entry lands there unless another process
  // appended meanwhile (or once pending_cut is made).
  uint64_t end() const { return end_; }
  // Where unfinished bytes at the end of the file begin (a replay found them, or a failed write
  // left a piece too short to mark): the next write cuts them back if this process has the
  // file alone, else leaves them to the landing of its append.
  const std::optional<uint64_t>& pending_cut() const { return pending_cut_; }
  void require_cut(uint64_t length) { pending_cut_ = pending_cut_ ? std::min(*pending_cut_, length) : length; }
  void drop_cut() { pending_cut_.reset(); }
  void cut_made(uint64_t length) {
    pending_cut_.reset();
    end_ = length;
    publish();
  }
  // After an object appended whole entries up to `end`. A cut below them, planned while the
  // entries other processes appended before them were indexed, is given up: it would take the
  // new entries with it.
  void advance(uint64_t end) {
    if (pending_cut_ && *pending_cut_ < end) pending_cut_.reset();
    end_ = end;
    publish();
  }
  // The file holds bytes up to `end` that another process appended: every object indexes them,
  // and a cut planned before them is given up, as it would take their entries with it.
  void grown(uint64_t end) {
    pending_cut_.reset();
    end_ = end;
    publish();
  }
  // Other processes write to the file too: a write of this process landed after theirs, or one
  // had the file open when this process opened it. Writes then take the mending lock, so that
  // they settle in the order they landed (see VornDB::write_in_turn).
  bool contended() const { return contended_; }
  void set_contended() {
    contended_ = true;
    turns_ = 0;
  }
  void clear_contended() { contended_ = false; }
  // Counts a write taken in turn: true at every 64th, when the writer checks whether the others
  // are gone.
  bool recheck_due() { return (++turns_ & 63) == 0; }
  // Compactions that renamed a new file over a path of this file.
  uint64_t generation() const { return generation_; }
  void replaced() {
    ++generation_;
    publish();
  }

 private:
  // Every change is made with lock() held, so a plain store suffices.
  void publish() { version_.store(version_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

  const platform::FileIdentity identity_;
  std::mutex mutex_;
  std::mutex section_mutex_;
  platform::ProcessLock between_;
  bool held_ = false;
  std::atomic<uint64_t> version_{0};
  uint64_t end_ = 0;
  std::optional<uint64_t> pending_cut_;
  uint64_t generation_ = 0;
  bool contended_ = false;
  uint32_t turns_ = 0;
};

}  // namespace vorn
