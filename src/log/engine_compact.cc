// Compaction: one absolute entry per live key, written beside the log and renamed over it.
#include "log/engine.h"
#include "platform/path.h"

namespace vorn {

namespace {

// The new file is written in pieces of about this size.
constexpr size_t kCompactPiece = size_t{1} << 20;

}  // namespace

std::string compaction_temp_path(const std::string& path) {
  // The extension is replaced in the path's own text, so the separators stay as they were
  // written. The final name comes from the platform's own splitting; it is the tail of the text.
  const std::string name = platform::split_path(path).file_name;
  std::string out = path;
  if (!name.empty() && path.ends_with(name)) {
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0) out.resize(path.size() - name.size() + dot);
  }
  out += ".compact.tmp";
  return out;
}

namespace {

// Opens the log at `path` again and maps it read-only; `length` receives its size.
Result<platform::MappedFile> open_log(const std::string& path, uint64_t& length) {
  VORN_ASSIGN_OR_RETURN(platform::File file, platform::File::open_for_append(path, false));
  VORN_ASSIGN_OR_RETURN(length, file.size());
  return platform::MappedFile::map(std::move(file), platform::MapAccess::ReadOnly);
}

}  // namespace

Status VornDB::adopt_file(platform::MappedFile log, std::shared_ptr<SharedLog> shared) {
  tail_.reset();
  log_ = std::move(log);
  shared_ = std::move(shared);
  version_seen_ = shared_->version();
  generation_seen_ = shared_->generation();
  ++file_generation_;
  keys_.clear();
  VORN_ASSIGN_OR_RETURN(const uint64_t length, file().size());
  VORN_ASSIGN_OR_RETURN(write_offset_, starting_end(length));
  VORN_ASSIGN_OR_RETURN(ReplayCounts counts, replay(0));
  (void)counts;
  return {};
}

Result<VornDB::CurrentFile> VornDB::open_current(const SharedLog* held) {
  if (injected("compact_reopen")) return fail(VornError::io("injected reopen failure"));
  for (;;) {
    VORN_ASSIGN_OR_RETURN(platform::File probe, platform::File::open(resolved_path_, platform::OpenMode::ReadWrite));
    VORN_ASSIGN_OR_RETURN(platform::FileIdentity identity, probe.identity());
    CurrentFile current;
    VORN_ASSIGN_OR_RETURN(current.state, SharedLog::attach(probe, identity));
    if (current.state.get() != held) current.lock = FileLock(current.state->lock());
    VORN_ASSIGN_OR_RETURN(platform::File file, platform::File::open_for_append(resolved_path_, false));
    VORN_ASSIGN_OR_RETURN(platform::FileIdentity again, file.identity());
    // Another compaction renamed a new file over the path before the lock was had: try again.
    if (again != identity) continue;
    VORN_ASSIGN_OR_RETURN(current.log, platform::MappedFile::map(std::move(file), platform::MapAccess::ReadOnly));
    return current;
  }
}

Status VornDB::reopen_after_compaction() {
  Result<CurrentFile> current = open_current(nullptr);
  if (!current) {
    // The file this object wrote to is no longer at its path: appending to it would be lost.
    detach();
    return fail(std::move(current).error());
  }
  if (current->state == shared_) {
    // The compaction renamed over another link of this file; the path still names it.
    generation_seen_ = shared_->generation();
    return catch_up_locked();
  }
  return adopt_file(std::move(current->log), std::move(current->state));
}

Status VornDB::compact() {
  // Held to the end: no object of this process appends to the old file while it is copied,
  // and the maps hold every entry they appended before.
  // The old file's state outlives the switch to the new one and its lock, which is held to the
  // end: declared first, it is destroyed after the lock has let go of the state's mutex.
  std::shared_ptr<SharedLog> old_state;
  VORN_ASSIGN_OR_RETURN(FileLock lock, lock_file());
  old_state = shared_;
  // The writer lock too: the maps hold every settled entry, and dead bytes are cleared.
  Turn turn;
  VORN_TRY(take_turn(turn));
  // Another process that has the file open would go on appending to the old file once it is
  // replaced, and its later writes would be lost: the compaction needs the file alone. Others
  // that open it meanwhile wait, then find the new file at the path.
  platform::SharedState* cross = old_state->cross();
  if (cross != nullptr) {
    VORN_ASSIGN_OR_RETURN(const bool alone, cross->try_alone());
    if (!alone) return fail(VornError::io("the database is open in another process; compaction needs it alone"));
  }
  struct LetIn {
    platform::SharedState* state;
    ~LetIn() {
      if (state != nullptr) (void)state->share();
    }
  } let_in{cross};
  // Without a shared state, what other processes appended is known by the file's length.
  if (cross == nullptr) VORN_TRY(catch_up_to_file_end());
  // Both names come from the path resolved at open: the current directory and links in the
  // path as passed play no part, and a link to the log stays a link.
  const std::string& target = resolved_path_;
  const std::string temp = compaction_temp_path(target);

  // The temporary name is the library's: nothing standing there is followed, and the new file
  // takes the log's permissions, owner and group before it replaces it.
  VORN_ASSIGN_OR_RETURN(platform::ChosenFile out, platform::ChosenFile::create(temp, target));
  {
    Status written = [&]() -> Status {
      std::vector<uint8_t> buf;
      uint64_t at = 0;
      for (const std::string& key : keys()) {
        const KeyState& state = *keys_.find(key);
        VORN_ASSIGN_OR_RETURN(std::optional<Atom> value, fold(state, nullptr));
        if (!value) continue;
        VORN_TRY(encode_entry(key, *value, 0, buf));
        if (buf.size() >= kCompactPiece) {
          VORN_TRY(out.file().write_at(at, buf.data(), buf.size()));
          at += buf.size();
          buf.clear();
        }
      }
      if (injected("compact_write")) return fail(VornError::io("injected write failure"));
      VORN_TRY(out.file().write_at(at, buf.data(), buf.size()));
      return out.finish();
    }();
    // A partial copy is of no use to anyone (`out` removes it); the log and the maps are as they were.
    if (!written) return written;
  }

  // Some systems refuse to replace a file that is open or mapped: the log is closed for the
  // rename and opened again after it, on every system alike.
  tail_.reset();
  log_.close();
  Status renamed = injected("compact_rename") ? Status(fail(VornError::io("injected rename failure")))
                                              : out.commit(target);
  if (!renamed && !out.placed()) {
    // The old file is still the database and the maps still describe it.
    uint64_t length = 0;
    Result<platform::MappedFile> old_log =
        injected("compact_reopen") ? Result<platform::MappedFile>(fail(VornError::io("injected reopen failure")))
                                   : open_log(target, length);
    if (!old_log) {
      detach();
    } else {
      log_ = std::move(*old_log);
    }
    return renamed;
  }

  // The compacted file is the database now: every other object of this process on the old file
  // reopens its path before its next operation (the old state's generation moves on while its
  // lock is still held, so none of them appends to the old file after this point).
  old_state->replaced();
  Result<CurrentFile> current = open_current(old_state.get());
  if (!current || current->state == old_state) {
    // An object that cannot reach the compacted file must not go on appending to any other
    // file: it refuses every operation until opened again.
    detach();
    return current ? fail(VornError::io("the compacted file is not at " + target)) : fail(std::move(current).error());
  }
  VORN_TRY(adopt_file(std::move(current->log), std::move(current->state)));
  // The compacted file is in place; only its directory entry may not be durable yet.
  return renamed;
}

}  // namespace vorn
