// Float batches, deletes and key history.
#include "log/engine.h"

namespace vorn {

namespace {

// A batch is written in pieces of about this size: one write call each, indexed once written.
constexpr size_t kBatchPiece = size_t{1} << 20;

}  // namespace

Result<uint64_t> VornDB::append_floats_batch(std::string_view key, const std::vector<double>& values) {
  VORN_TRY(check_key(key));
  if (values.empty()) return uint64_t{0};
  VORN_ASSIGN_OR_RETURN(FileLock lock, lock_file());
  // One turn for the whole batch: differences are taken to the key's last value in the file.
  Turn turn;
  VORN_TRY(take_turn(turn));

  const KeyState* known = keys_.find(key);
  const std::optional<double> known_base = known != nullptr ? known->float_base() : std::nullopt;
  bool have_base = known_base.has_value();
  double base = known_base.value_or(0.0);
  std::vector<size_t> ends;
  size_t next = 0;
  while (next < values.size()) {
    write_buf_.clear();
    ends.clear();
    const bool piece_delta = config_.enable_delta && have_base;
    while (next < values.size() && write_buf_.size() < kBatchPiece) {
      const double v = values[next];
      const bool delta = config_.enable_delta && have_base;
      VORN_TRY(encode_entry(key, Atom::from_float(delta ? v - base : v), delta ? kFlagDelta : 0, write_buf_));
      ends.push_back(write_buf_.size());
      base = v;
      have_base = true;
      ++next;
    }
    platform::File::Appended out;
    if (Status st = write_at_end(write_buf_.data(), write_buf_.size(), false, out); !st) {
      // The whole entries of the piece that reached the file stay, indexed; the rest is cleared.
      size_t keep = 0;
      size_t kept = 0;
      while (kept < ends.size() && ends[kept] <= out.written) keep = ends[kept++];
      const uint64_t start = unwritten(out, keep);
      if (kept > 0) {
        size_t begin = 0;
        for (size_t i = 0; i < kept; ++i) {
          index_entry(key, start + begin, false);
          begin = ends[i];
        }
        keys_.find(key)->set_float_base(Atom::from_float(values[next - ends.size() + kept - 1]));
      }
      return fail(std::move(st).error());
    }
    const uint64_t start = out.end - write_buf_.size();
    bool stale = false;
    if (start != write_offset_) [[unlikely]] {
      // A process outside the shared state appended before the piece: its entries first. Its
      // entries of the key leave it without a base the piece's first difference was taken to.
      VORN_TRY(absorb_foreign(start));
      const KeyState* now = keys_.find(key);
      stale = piece_delta && (now == nullptr || !now->float_base());
    }
    size_t begin = 0;
    for (size_t end : ends) {
      index_entry(key, start + begin, false);
      begin = end;
    }
    published(out.end);
    keys_.find(key)->set_float_base(Atom::from_float(values[next - 1]));
    // The key's value is put right by the piece's last value in full.
    if (stale) VORN_TRY(append_in_full(key, Atom::from_float(values[next - 1])));
  }
  if (config_.sync_on_write) {
    if (injected("sync")) return fail(VornError::io("injected sync failure"));
    VORN_TRY(file().sync_data());
  }
  return static_cast<uint64_t>(values.size());
}

Status VornDB::delete_key(std::string_view key) {
  VORN_TRY(check_key(key));
  VORN_ASSIGN_OR_RETURN(FileLock lock, lock_file());
  write_buf_.clear();
  VORN_TRY(encode_entry(key, Atom::null(), kFlagTombstone, write_buf_));
  Turn turn;
  VORN_TRY(take_turn(turn));
  platform::File::Appended out;
  if (Status st = write_at_end(write_buf_.data(), write_buf_.size(), config_.sync_on_write, out); !st) {
    (void)unwritten(out, 0);
    return st;
  }
  const uint64_t offset = out.end - write_buf_.size();
  if (offset != write_offset_) [[unlikely]] VORN_TRY(absorb_foreign(offset));
  // The float base survives the deletion: a later difference continues from it.
  index_entry(key, offset, true);
  published(out.end);
  return {};
}

Result<std::vector<Atom>> VornDB::get_history(std::string_view key) {
  VORN_TRY(usable());
  VORN_TRY(refresh());
  std::vector<Atom> history;
  const KeyState* state = keys_.find(key);
  if (state == nullptr) return history;
  VORN_ASSIGN_OR_RETURN(std::optional<Atom> current, fold(*state, &history));
  (void)current;
  return history;
}

}  // namespace vorn
