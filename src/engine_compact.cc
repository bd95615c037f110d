// Compaction: one absolute entry per live key, written beside the log and renamed over it.
#include "engine.h"
#include "platform/path.h"

namespace vorn {

namespace {

// The new file is written in pieces of about this size.
constexpr size_t kCompactPiece = size_t{1} << 20;

}  // namespace

std::string compaction_temp_path(const std::string& path) {
  const platform::PathParts parts = platform::split_path(path);
  std::string name = parts.file_name;
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0) name.resize(dot);
  name += ".compact.tmp";
  return parts.parent.empty() ? name : platform::join_path(parts.parent, name);
}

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

  // The old file is only read through its handle from here on; some systems refuse to replace a
  // mapped file.
  log_.unmap();
  if (Status renamed = platform::rename_file(temp, target); !renamed) {
    (void)platform::remove_file(temp);
    return renamed;
  }

  // The compacted file is the database now. An object that cannot reach it must not go on
  // appending to the old, unlinked file: it refuses every operation until reopened.
  Result<platform::File> reopened = injected("compact_reopen")
                                        ? Result<platform::File>(fail(VornError::io("injected reopen failure")))
                                        : platform::File::open(target, platform::OpenMode::ReadWrite);
  if (!reopened) {
    detach();
    return fail(std::move(reopened).error());
  }
  Result<uint64_t> length = reopened->size();
  if (!length) {
    detach();
    return fail(std::move(length).error());
  }
  Result<platform::MappedFile> mapped_log =
      platform::MappedFile::map(std::move(*reopened), platform::MapAccess::ReadOnly);
  if (!mapped_log) {
    detach();
    return fail(std::move(mapped_log).error());
  }
  log_ = std::move(*mapped_log);
  write_offset_ = *length;
  cut_before_write_.reset();
  keys_.clear();
  VORN_ASSIGN_OR_RETURN(ReplayCounts counts, rebuild_index());
  (void)counts;
  return {};
}

}  // namespace vorn
