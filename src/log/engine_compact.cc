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
  VORN_ASSIGN_OR_RETURN(platform::File file, platform::File::open(path, platform::OpenMode::ReadWrite));
  VORN_ASSIGN_OR_RETURN(length, file.size());
  return platform::MappedFile::map(std::move(file), platform::MapAccess::ReadOnly);
}

}  // namespace

Status VornDB::compact() {
  // No writer runs beside a compaction; the caller holds the database exclusively as well.
  std::lock_guard lock(write_lock_);
  VORN_TRY(usable());
  // Both names come from the path resolved at open: the current directory and links in the
  // path as passed play no part, and a link to the log stays a link.
  const std::string& target = resolved_path_;
  const std::string temp = compaction_temp_path(target);

  {
    VORN_ASSIGN_OR_RETURN(platform::File out, platform::File::open(temp, platform::OpenMode::ReadWriteTruncate));
    std::vector<uint8_t> buf;
    uint64_t written = 0;
    for (const std::string& key : keys()) {
      const KeyState& state = *keys_.find(key);
      VORN_ASSIGN_OR_RETURN(std::optional<Atom> value, fold(state, nullptr));
      if (!value) continue;
      VORN_TRY(encode_entry(key, *value, 0, buf));
      if (buf.size() >= kCompactPiece) {
        VORN_TRY(out.write_at(written, buf.data(), buf.size()));
        written += buf.size();
        buf.clear();
      }
    }
    VORN_TRY(out.write_at(written, buf.data(), buf.size()));
    VORN_TRY(out.sync_all());
  }

  // Some systems refuse to replace a file that is open or mapped: the log is closed for the
  // rename and opened again after it, on every system alike.
  log_.close();
  if (Status renamed = injected("compact_rename") ? Status(fail(VornError::io("injected rename failure")))
                                                   : platform::rename_file(temp, target);
      !renamed) {
    (void)platform::remove_file(temp);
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

  // The compacted file is the database now. An object that cannot reach it must not go on
  // appending to any other file: it refuses every operation until opened again.
  uint64_t length = 0;
  Result<platform::MappedFile> mapped_log =
      injected("compact_reopen") ? Result<platform::MappedFile>(fail(VornError::io("injected reopen failure")))
                                 : open_log(target, length);
  if (!mapped_log) {
    detach();
    return fail(std::move(mapped_log).error());
  }
  log_ = std::move(*mapped_log);
  write_offset_ = length;
  cut_before_write_.reset();
  keys_.clear();
  VORN_ASSIGN_OR_RETURN(ReplayCounts counts, rebuild_index());
  (void)counts;
  return {};
}

}  // namespace vorn
