// Opening damaged logs, checked against a model of the replay: a plain walk over the file's
// bytes, written step by step from the replay's rules and nothing else, that says which warnings
// an open prints, what it counts and which entries it indexes under which key. Hand-made files
// and randomly damaged ones are opened by a database that has the file to itself and compared
// with it: the warnings, the counts, every key with entries, which of them are live, the newest
// entry of each, and what reading each key's entries gives.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "log/compression.h"
#include "log/engine.h"
#include "testutil.h"

namespace vorn {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

using Bytes = std::vector<uint8_t>;

// Times a writer may stamp an entry with (microseconds since the epoch). The search for the
// next entry after damage takes only 0 and the years 2000 to 2100 (inclusive) for real times.
constexpr uint64_t kNow = 1'700'000'000'000'000;
// Stamps a writer may use that the search still rejects, one shortly after the epoch and one
// beyond the last plausible time; the walk reads entries stamped with them like any other.
constexpr uint64_t kHourAfterEpoch = 3'600'000'000;
constexpr uint64_t kYear2150 = 5'680'281'600'000'000;
constexpr uint64_t kFirstPlausible = 946'684'800'000'000;   // 2000-01-01T00:00:00Z
constexpr uint64_t kLastPlausible = 4'102'444'800'000'000;  // 2100-01-01T00:00:00Z

// Bits of the header's flags byte. The walk looks only at the tombstone bit; the search refuses a
// flags byte above 7, that is one with any bit beyond these three set.
constexpr uint8_t kDelta = 1;
constexpr uint8_t kCompressed = 2;
constexpr uint8_t kTombstone = 4;

// ---------------------------------------------------------------------------------------------
// Files, byte by byte.

void put_le(Bytes& out, uint64_t v, int width) {
  // Little-endian, low byte first; only `width` bytes are written, so a larger value loses its
  // high bytes.
  for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The 15-byte header: stamp, 2-byte key length, 4-byte value length, flags byte. The lengths are
// written as given, not checked against any key or value, so damaged cases can state lengths their
// bytes do not hold.
Bytes header(uint64_t ts, uint64_t key_len, uint64_t val_len, uint8_t flags) {
  Bytes out;
  put_le(out, ts, 8);
  put_le(out, key_len, 2);
  put_le(out, val_len, 4);
  out.push_back(flags);
  return out;
}

// A header sized from the key and value, followed by both; kA is 15 + 1 + 12 = 28 bytes.
Bytes entry(uint64_t ts, std::string_view key, const Bytes& value, uint8_t flags = 0) {
  Bytes out = header(ts, key.size(), value.size(), flags);
  out.insert(out.end(), key.begin(), key.end());
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

// Stamped kNow, inside the plausible range, so the search can land on it.
Bytes entry(std::string_view key, const Bytes& value, uint8_t flags = 0) { return entry(kNow, key, value, flags); }

// Stored values: the record form of an Atom (u32 variant index, then its payload).
Bytes null_value() {
  // Only the 4-byte variant index; this is the value a tombstone stores.
  Bytes out;
  put_le(out, 0, 4);
  return out;
}
Bytes float_value(double v) {
  Bytes out;
  put_le(out, 1, 4);
  put_le(out, std::bit_cast<uint64_t>(v), 8);
  return out;
}
Bytes int_value(int64_t v) {
  Bytes out;
  put_le(out, 2, 4);
  // The cast keeps the two's-complement bits, so a negative int is stored as its 8 raw bytes.
  put_le(out, static_cast<uint64_t>(v), 8);
  return out;
}
Bytes text_value(std::string_view s) {
  Bytes out;
  put_le(out, 3, 4);
  // An 8-byte length, then the bytes: "xyz" gives 4 + 8 + 3 = 15 bytes.
  put_le(out, s.size(), 8);
  out.insert(out.end(), s.begin(), s.end());
  return out;
}
Bytes bytes_value(const Bytes& b) {
  Bytes out;
  put_le(out, 4, 4);
  put_le(out, b.size(), 8);
  out.insert(out.end(), b.begin(), b.end());
  return out;
}
// Element count, the floats, then a 2-byte dims field that need not match the count.
Bytes vector_value(const std::vector<float>& v, uint16_t dims) {
  Bytes out;
  put_le(out, 5, 4);
  put_le(out, v.size(), 8);
  for (float f : v) put_le(out, std::bit_cast<uint32_t>(f), 4);
  put_le(out, dims, 2);
  return out;
}

// A tombstone is an entry of the Null record with the tombstone bit set.
Bytes tombstone(std::string_view key, uint64_t ts = kNow) { return entry(ts, key, null_value(), kTombstone); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The first n bytes, as the front of an entry cut short; n must be at most the size.
Bytes front(const Bytes& bytes, size_t n) { return Bytes(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(n)); }

// The record form of an Atom, for comparing two values bit for bit (NaN included).
Bytes record_of(const Atom& a) {
  // Bytes compare bit for bit, so a NaN equals a NaN with the same bits and 0.0 differs from -0.0.
  switch (a.kind()) {
    case Atom::Kind::Null: return null_value();
    case Atom::Kind::Float: return float_value(a.as_float());
    case Atom::Kind::Int: return int_value(a.as_int());
    case Atom::Kind::Text: return text_value(a.as_text());
    case Atom::Kind::Bytes: return bytes_value(a.as_bytes());
    case Atom::Kind::Vector: return vector_value(a.as_vector().data, a.as_vector().dims);
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// The model.

bool valid_utf8(std::string_view s) {
  // Accepts only shortest-form sequences of one to four bytes naming a value up to 0x10FFFF
  // outside 0xD800 to 0xDFFF; a continuation byte or a byte of 0xF8 and above as lead fails, as
  // does a sequence cut off by the end.
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t more;
    uint32_t cp, least;
    if ((c & 0xE0) == 0xC0) {
      more = 1, cp = c & 0x1F, least = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      more = 2, cp = c & 0x0F, least = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      more = 3, cp = c & 0x07, least = 0x10000;
    } else {
      return false;
    }
    // Written as a subtraction so the bytes left after the lead are counted without overflow.
    if (s.size() - i - 1 < more) return false;
    for (size_t k = 1; k <= more; ++k) {
      const uint8_t b = static_cast<uint8_t>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = cp << 6 | (b & 0x3F);
    }
    // Rejects overlong forms: 0xC0 0x80 decodes to 0, below the two-byte least of 0x80.
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += more + 1;
  }
  return true;
}

struct Header {
  uint64_t ts = 0;
  uint64_t key_len = 0;
  uint64_t val_len = 0;
  uint8_t flags = 0;
};

uint64_t le_at(const Bytes& f, uint64_t at, int width) {
  // No bounds checks: every caller has checked that the bytes lie in the file.
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v |= static_cast<uint64_t>(f[at + i]) << (8 * i);
  return v;
}

// The 15 bytes at `at`, which the caller has checked are in the file.
Header header_at(const Bytes& f, uint64_t at) {
  return {le_at(f, at, 8), le_at(f, at + 8, 2), le_at(f, at + 10, 4), f[at + 14]};
}

// The search's test of a candidate header.
bool plausible(const Bytes& f, uint64_t at) {
  // Stricter than the walk's header test: the empty key, a flags byte above 7, a stamp that is
  // neither 0 nor within the plausible range, and an entry that would run past the file are all
  // refused, so the search stops only where a whole entry could begin.
  const Header h = header_at(f, at);
  if (h.key_len == 0 || h.key_len == 0xFFFF) return false;
  if (h.val_len > 999'999'999) return false;
  if (h.ts != 0 && (h.ts < kFirstPlausible || h.ts > kLastPlausible)) return false;
  if (h.flags > 7) return false;
  // Cannot overflow: by here the key length is at most 0xFFFE and the value length below 10^9.
  return at + 15 + h.key_len + h.val_len <= f.size();
}

// The first plausible header at or after `start`, trying every byte; none when none is whole.
std::optional<uint64_t> scan(const Bytes& f, uint64_t start) {
  const uint64_t end = f.size();
  if (start >= end || start + 15 > end) return std::nullopt;
  // Every offset is a candidate, so a found header may begin inside damage or inside another
  // entry's bytes.
  for (uint64_t c = start; c + 15 <= end; ++c) {
    if (plausible(f, c)) return c;
  }
  return std::nullopt;
}

// The offsets of a key's indexed entries in file order; `deleted` follows only the last of them.
struct KeyEntries {
  std::vector<uint64_t> offsets;
  bool deleted = false;
};

// What an open is expected to do with a file: the lines it prints, what it counts as recovered and
// skipped, and each indexed key's entries.
struct Replay {
  std::vector<std::string> warnings;  // lines, without their newline
  uint64_t recovered = 0;
  uint64_t skipped = 0;
  std::map<std::string, KeyEntries> keys;

  // The warnings as stderr would show them, each ending in a newline; empty when nothing was
  // printed.
  std::string printed() const {
    std::string out;
    for (const std::string& w : warnings) out += w + "\n";
    return out;
  }
  // Keys come in map order, byte by byte, so the empty key is first.
  std::vector<std::string> live() const {
    std::vector<std::string> out;
    for (const auto& [key, e] : keys) {
      if (!e.deleted) out.push_back(key);
    }
    return out;
  }
  std::vector<std::string> deleted() const {
    std::vector<std::string> out;
    for (const auto& [key, e] : keys) {
      if (e.deleted) out.push_back(key);
    }
    return out;
  }
};

// Walks the file from offset 0, entry after entry, taking each header's lengths as stated; only an
// invalid header or a bad key leads to the search, and a cut key or value ends the walk.
Replay reference_replay(const Bytes& f) {
  Replay r;
  const uint64_t end = f.size();  // the file's length: nothing is read past it
  uint64_t at = 0;
  auto at_next_plausible = [&](uint64_t from) {
    const std::optional<uint64_t> found = scan(f, from);
    if (found) at = *found;
    return found.has_value();
  };
  for (;;) {
    // Fewer bytes than a header left: finished, silently.
    if (end - at < 15) break;
    const Header h = header_at(f, at);
    // Only these two make a header invalid to the walk: a zero key length, any stamp and any flags
    // pass, which is how fifteen zero bytes become an entry of the empty key.
    if (h.key_len == 0xFFFF || h.val_len >= 1'000'000'000) {
      r.warnings.push_back("Warning: Invalid header at offset " + std::to_string(at) +
                           ", attempting to find next valid entry");
      ++r.skipped;
      // The search starts one byte on, so the next entry may start inside the rejected header;
      // when none is found, the rest of the file is dropped.
      if (!at_next_plausible(at + 1)) break;
      continue;
    }
    // Compared with the bytes left rather than by adding to `at`, so no sum can overflow; a cut
    // key ends the walk without a search.
    if (h.key_len > end - at - 15) {
      r.warnings.push_back("Warning: Truncated key at offset " + std::to_string(at));
      ++r.skipped;
      break;
    }
    const std::string key(f.begin() + static_cast<ptrdiff_t>(at + 15),
                          f.begin() + static_cast<ptrdiff_t>(at + 15 + h.key_len));
    if (!valid_utf8(key)) {
      r.warnings.push_back("Warning: Invalid UTF-8 key at offset " + std::to_string(at));
      ++r.skipped;
      // The search starts right after the header, inside the rejected key, so a whole entry held
      // in the key's bytes is found.
      if (!at_next_plausible(at + 15)) break;
      continue;
    }
    // A value running past the end, as a cut front's does, ends the walk, and the entries behind
    // it are lost with it.
    if (h.val_len > end - at - 15 - h.key_len) {
      r.warnings.push_back("Warning: Truncated value at offset " + std::to_string(at));
      ++r.skipped;
      break;
    }
    // The key's last entry decides `deleted`: a write after a tombstone revives the key and a
    // later tombstone deletes it again.
    KeyEntries& k = r.keys[key];
    k.offsets.push_back(at);
    k.deleted = (h.flags & kTombstone) != 0;
    ++r.recovered;
    at += 15 + h.key_len + h.val_len;
  }
  // The summary line appears only when something was skipped; a file ending inside a header is
  // silent.
  if (r.skipped > 0) {
    r.warnings.push_back("Recovery complete: " + std::to_string(r.recovered) + " entries recovered, " +
                         std::to_string(r.skipped) + " entries skipped");
  }
  return r;
}

// What reading an entry gives: its value and flags, or the kind of error.
struct ReadResult {
  // Set when the entry cannot be read; the value and flags are then left empty.
  std::optional<ErrorKind> error;
  Atom value;
  uint8_t flags = 0;
};

// An Atom from the front of `b`; nothing when the bytes are not one.
std::optional<Atom> decode_record(std::span<const uint8_t> b) {
  // Decodes only the front of `b`: bytes after one whole record are ignored. Each branch checks
  // the bytes left before reading, so a short record gives nothing.
  size_t pos = 0;
  auto left = [&] { return b.size() - pos; };
  auto u = [&](int width) {
    uint64_t v = 0;
    for (int i = 0; i < width; ++i) v |= static_cast<uint64_t>(b[pos + i]) << (8 * i);
    pos += width;
    return v;
  };
  if (left() < 4) return std::nullopt;
  const uint64_t variant = u(4);
  switch (variant) {
    case 0: return Atom::null();
    case 1:
      if (left() < 8) return std::nullopt;
      return Atom::from_float(std::bit_cast<double>(u(8)));
    case 2:
      if (left() < 8) return std::nullopt;
      return Atom::from_int(static_cast<int64_t>(u(8)));
    case 3:
    case 4: {
      if (left() < 8) return std::nullopt;
      const uint64_t n = u(8);
      // Checked before slicing, so a stated length past the end gives nothing.
      if (n > left()) return std::nullopt;
      const std::string s(b.begin() + pos, b.begin() + pos + n);
      if (variant == 3) {
        if (!valid_utf8(s)) return std::nullopt;
        return Atom::from_text(s);
      }
      return Atom::from_bytes(Bytes(s.begin(), s.end()));
    }
    case 5: {
      if (left() < 8) return std::nullopt;
      const uint64_t n = u(8);
      // Divides instead of multiplying the count by 4, so a huge count cannot overflow the check.
      if (n > left() / 4) return std::nullopt;
      std::vector<float> v;
      for (uint64_t i = 0; i < n; ++i) v.push_back(std::bit_cast<float>(static_cast<uint32_t>(u(4))));
      if (left() < 2) return std::nullopt;
      return Atom::from_vector(std::move(v), static_cast<uint16_t>(u(2)));
    }
    default: return std::nullopt;
  }
}

// Reading the entry at `at` of the file, by the entry reader's rules.
ReadResult read_entry(const Bytes& f, uint64_t at) {
  // The walk's checks in the walk's order, each failure mapped to an error kind: too few bytes for
  // header, key or value is Io, an invalid header or key CorruptedEntry, a failed decompression
  // DecompressionFailed, a record that does not decode Serialization.
  ReadResult r;
  // The first test keeps the subtraction from wrapping for an offset past the end.
  if (at > f.size() || f.size() - at < 15) return {ErrorKind::Io, {}, 0};
  const Header h = header_at(f, at);
  if (h.key_len == 0xFFFF || h.val_len >= 1'000'000'000) return {ErrorKind::CorruptedEntry, {}, 0};
  if (h.key_len > f.size() - at - 15) return {ErrorKind::Io, {}, 0};
  const std::string key(f.begin() + static_cast<ptrdiff_t>(at + 15),
                        f.begin() + static_cast<ptrdiff_t>(at + 15 + h.key_len));
  if (!valid_utf8(key)) return {ErrorKind::CorruptedEntry, {}, 0};
  if (h.val_len > f.size() - at - 15 - h.key_len) return {ErrorKind::Io, {}, 0};
  const auto first = f.begin() + static_cast<ptrdiff_t>(at + 15 + h.key_len);
  Bytes stored(first, first + static_cast<ptrdiff_t>(h.val_len));
  // A compressed value is decompressed first, and the record decoded from the result.
  if (h.flags & kCompressed) {
    Result<std::vector<uint8_t>> plain = decompress(stored);
    if (!plain) return {ErrorKind::DecompressionFailed, {}, 0};
    stored = std::move(*plain);
  }
  std::optional<Atom> value = decode_record(stored);
  if (!value) return {ErrorKind::Serialization, {}, 0};
  return {std::nullopt, std::move(*value), h.flags};
}

// What the key's history and current value read as, from the entries the model indexed.
struct Reads {
  // The two errors are kept apart because a deleted key's get() is not expected to read its
  // entries.
  std::optional<ErrorKind> history_error;
  std::vector<Atom> history;
  std::optional<ErrorKind> get_error;
  std::optional<Atom> current;
};

// Reads every entry of the key first; the first that fails sets the history error, and the get
// error too unless the key is deleted, since a deleted key's get() gives nothing.
Reads expected_reads(const Bytes& f, const KeyEntries& k) {
  Reads out;
  std::vector<ReadResult> entries;
  for (uint64_t at : k.offsets) {
    entries.push_back(read_entry(f, at));
    if (entries.back().error) {
      out.history_error = entries.back().error;
      if (!k.deleted) out.get_error = entries.back().error;
      return out;
    }
  }
  // The history: tombstones skipped, float differences added to the float before them.
  double last = 0;
  bool have = false;
  for (const ReadResult& e : entries) {
    if (e.flags & kTombstone) continue;
    if (!(e.flags & kDelta)) {
      out.history.push_back(e.value);
      if (e.value.is_float()) last = e.value.as_float(), have = true;
    } else if (e.value.is_float()) {
      // A difference adds to the last float, or stands alone when no float came before; in the
      // float differences case 10, then +1.5 and +2 give 10, 11.5 and 13.5.
      last = have ? last + e.value.as_float() : e.value.as_float();
      have = true;
      out.history.push_back(Atom::from_float(last));
    } else {
      // A difference that is no float is kept as stored.
      out.history.push_back(e.value);
    }
  }
  // The current value: every entry folded, a tombstone as the Null it stores; none when deleted.
  if (k.deleted) return out;
  last = 0;
  have = false;
  // Tombstones are not skipped here: their Null becomes the current value but leaves `last` as it
  // was, so a later difference adds to the float before the tombstone.
  for (const ReadResult& e : entries) {
    if (!(e.flags & kDelta)) {
      out.current = e.value;
      if (e.value.is_float()) last = e.value.as_float(), have = true;
    } else if (e.value.is_float()) {
      last = have ? last + e.value.as_float() : e.value.as_float();
      have = true;
      out.current = Atom::from_float(last);
    } else {
      out.current = e.value;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Comparing an open database with the model.

std::string shown(std::string_view key) {
  // Printable ASCII other than the quote and backslash is kept; any other byte becomes \x and two
  // lowercase hex digits, 0x0A giving \x0a, so keys that are not UTF-8 print on one line.
  static const char* const kHex = "0123456789abcdef";
  std::string out = "\"";
  for (char c : key) {
    const auto b = static_cast<uint8_t>(c);
    if (b >= 0x20 && b < 0x7F && c != '"' && c != '\\') {
      out += c;
    } else {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out + "\"";
}

std::string shown(const Atom& a) {
  switch (a.kind()) {
    case Atom::Kind::Null: return "Null";
    // Floats print with six decimals, so two values can print alike while the comparison, by
    // record bytes, tells them apart.
    case Atom::Kind::Float: return "Float " + std::to_string(a.as_float());
    case Atom::Kind::Int: return "Int " + std::to_string(a.as_int());
    case Atom::Kind::Text: return "Text " + shown(a.as_text());
    case Atom::Kind::Bytes: return "Bytes of " + std::to_string(a.as_bytes().size());
    case Atom::Kind::Vector:
      return "Vector of " + std::to_string(a.as_vector().data.size()) + " dims " +
             std::to_string(a.as_vector().dims);
  }
  return "?";
}

std::string shown(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Io: return "Io";
    case ErrorKind::Serialization: return "Serialization";
    case ErrorKind::CorruptedEntry: return "CorruptedEntry";
    case ErrorKind::DecompressionFailed: return "DecompressionFailed";
    // Kinds the model never gives print as their number.
    default: return "error kind " + std::to_string(static_cast<int>(kind));
  }
}

std::string shown(const std::vector<std::string>& keys) {
  std::string out = "{";
  // A comma goes before every key but the first: until one is added, out holds only the brace.
  for (const std::string& k : keys) out += (out.size() > 1 ? ", " : "") + shown(k);
  return out + "}";
}

std::string shown_values(const std::vector<Atom>& values) {
  std::string out = "[";
  for (const Atom& v : values) out += (out.size() > 1 ? ", " : "") + shown(v);
  return out + "]";
}

bool same_values(const std::vector<Atom>& a, const std::vector<Atom>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Compared by record bytes, bit for bit.
    if (record_of(a[i]) != record_of(b[i])) return false;
  }
  return true;
}

// Where the maps of `db`, just opened on `file`, differ from what the model indexed; one line each.
std::vector<std::string> map_differences(VornDB& db, const Bytes& file, const Replay& want) {
  std::vector<std::string> out;
  std::set<std::string> have_keys;
  // Every key with entries, deleted ones included, must match every key the model indexed.
  db.for_each_key_since(0, [&](std::string_view k) { have_keys.insert(std::string(k)); });
  std::set<std::string> want_keys;
  for (const auto& [key, e] : want.keys) want_keys.insert(key);
  if (have_keys != want_keys) {
    out.push_back("keys with entries " + shown(std::vector<std::string>(have_keys.begin(), have_keys.end())) +
                  ", want " + shown(std::vector<std::string>(want_keys.begin(), want_keys.end())));
  }
  // key_count() counts deleted keys too, so it is compared with all indexed keys.
  if (db.key_count() != want.keys.size()) {
    out.push_back("key_count() " + std::to_string(db.key_count()) + ", want " + std::to_string(want.keys.size()));
  }
  std::vector<std::string> live = db.keys();
  // keys() gives only live keys; they are sorted here because only its contents are compared, not
  // its order.
  std::sort(live.begin(), live.end());
  if (live != want.live()) out.push_back("keys() " + shown(live) + ", want " + shown(want.live()));

  // The union, so a key present on only one side still gets its own lines.
  std::set<std::string> all = have_keys;
  all.insert(want_keys.begin(), want_keys.end());
  // Stands for a key the model never indexed: no entries, not deleted, so no read may fail, the
  // history is empty and get() gives nothing.
  const KeyEntries none;
  for (const std::string& key : all) {
    const auto it = want.keys.find(key);
    const KeyEntries& k = it != want.keys.end() ? it->second : none;
    const bool want_live = it != want.keys.end() && !k.deleted;
    const std::string who = "key " + shown(key) + ": ";
    if (db.exists(key) != want_live) {
      // The value printed for exists() is what the database gave, the opposite of what was wanted.
      out.push_back(who + "exists() " + (want_live ? "false" : "true") + ", want " + (want_live ? "true" : "false"));
    }
    std::optional<uint64_t> want_latest;
    // Only a live key has a latest offset, that of its last indexed entry; a deleted key has none.
    if (want_live) want_latest = k.offsets.back();
    const std::optional<uint64_t> latest = db.latest_offset(key);
    if (latest != want_latest) {
      out.push_back(who + "latest_offset() " + (latest ? std::to_string(*latest) : "none") + ", want " +
                    (want_latest ? std::to_string(*want_latest) : "none"));
    }
    const Reads reads = expected_reads(file, k);
    Result<std::vector<Atom>> history = db.get_history(key);
    if (reads.history_error) {
      // An expected error needs the same kind, not just any failure.
      if (history || history.error().kind() != *reads.history_error) {
        out.push_back(who + "get_history() " +
                      (history ? shown_values(*history) : history.error().message()) + ", want " +
                      shown(*reads.history_error));
      }
    } else if (!history || !same_values(*history, reads.history)) {
      out.push_back(who + "get_history() " + (history ? shown_values(*history) : history.error().message()) +
                    ", want " + shown_values(reads.history) + " (entries at offsets " +
                    [&] {
                      std::string s;
                      for (uint64_t o : k.offsets) s += (s.empty() ? "" : " ") + std::to_string(o);
                      return s;
                    }() +
                    ")");
    }
    Result<std::optional<Atom>> got = db.get(key);
    // The text of what get() gave, used in either message.
    const std::string got_text =
        got ? (*got ? shown(**got) : std::string("nothing")) : got.error().message();
    if (reads.get_error) {
      if (got || got.error().kind() != *reads.get_error) {
        out.push_back(who + "get() " + got_text + ", want " + shown(*reads.get_error));
      }
    } else if (!got || got->has_value() != reads.current.has_value() ||
               (reads.current && record_of(**got) != record_of(*reads.current))) {
      out.push_back(who + "get() " + got_text + ", want " + (reads.current ? shown(*reads.current) : "nothing"));
    }
  }
  return out;
}

// Writes `file` at `path`, opens it twice and compares each open with the model: what it printed,
// its maps, what a replay of the second object counts, and that the file's bytes stay as they were.
std::vector<std::string> open_differences(const std::string& path, const Bytes& file) {
  // The model is worked out from the bytes before they are written, and the file is read back at
  // the end to compare.
  const Replay want = reference_replay(file);
  write_file(path, file);
  std::vector<std::string> out;

  ::testing::internal::CaptureStderr();
  Result<std::unique_ptr<VornDB>> first = VornDB::with_config(path, DbConfig{});
  const std::string printed_first = ::testing::internal::GetCapturedStderr();
  // A failed open ends the comparison with one line: there are no maps to check.
  if (!first) return {"the open failed: " + first.error().message()};
  if (printed_first != want.printed()) {
    out.push_back("the open printed\n" + printed_first + "want\n" + want.printed());
  }
  std::vector<std::string> maps = map_differences(**first, file, want);
  out.insert(out.end(), maps.begin(), maps.end());
  // The first object is closed before the second opens, so each open has the file to itself.
  first->reset();

  ::testing::internal::CaptureStderr();
  Result<std::unique_ptr<VornDB>> second = VornDB::with_config(path, DbConfig{});
  const std::string printed_second = ::testing::internal::GetCapturedStderr();
  if (!second) return {"the second open failed: " + second.error().message()};
  // A second open of the same bytes must print exactly what the first did.
  if (printed_second != printed_first) {
    out.push_back("the second open printed\n" + printed_second + "the first\n" + printed_first);
  }
  ::testing::internal::CaptureStderr();
  // rebuild_index() replays the whole file again on the open object: its counts go against the
  // model's, and its output against the same warnings.
  Result<ReplayCounts> counts = (*second)->rebuild_index();
  const std::string printed_replay = ::testing::internal::GetCapturedStderr();
  if (!counts) {
    out.push_back("rebuild_index() failed: " + counts.error().message());
  } else if (counts->recovered != want.recovered || counts->skipped != want.skipped) {
    out.push_back("rebuild_index() counted " + std::to_string(counts->recovered) + " recovered, " +
                  std::to_string(counts->skipped) + " skipped, want " + std::to_string(want.recovered) + ", " +
                  std::to_string(want.skipped));
  }
  if (printed_replay != want.printed()) {
    out.push_back("rebuild_index() printed\n" + printed_replay + "want\n" + want.printed());
  }
  second->reset();

  // Opening and rebuilding read the damage but must write nothing: the bytes have to be exactly
  // those written.
  if (read_file(path) != file) out.push_back("opening changed the file's bytes");
  return out;
}

// Each line followed by a newline, for a failure message.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// ---------------------------------------------------------------------------------------------
// Hand-made files: each case states what the open prints and which keys it leaves live and
// deleted, checks the model says so, then checks the database against the model.

struct Case {
  // `warnings` is the exact text the open prints; `live` and `deleted` are sorted byte by byte, as
  // the model's map gives them.
  const char* name;
  Bytes file;
  std::string warnings;
  std::vector<std::string> live;
  std::vector<std::string> deleted = {};
  // A key whose current value cannot be read, and the error that says so.
  std::optional<std::pair<std::string, ErrorKind>> unreadable = std::nullopt;
};

class EngineReplayReferenceTest : public ::testing::Test {
 protected:
  // The model is first checked against what the case states, so each case pins the model as well
  // as the database.
  void check(const Case& c) {
    SCOPED_TRACE(c.name);
    const Replay model = reference_replay(c.file);
    EXPECT_EQ(model.printed(), c.warnings);
    EXPECT_EQ(model.live(), c.live);
    EXPECT_EQ(model.deleted(), c.deleted);
    if (c.unreadable) {
      const auto it = model.keys.find(c.unreadable->first);
      ASSERT_NE(it, model.keys.end());
      // Only the get error is checked: the key's current value must fail with this kind.
      EXPECT_EQ(expected_reads(c.file, it->second).get_error, c.unreadable->second);
    }
    const std::vector<std::string> diffs = open_differences(path_, c.file);
    EXPECT_TRUE(diffs.empty()) << joined(diffs);
  }

  TempDir dir_;
  // One file for the whole test; each case overwrites it.
  std::string path_ = dir_.file("log");
};

const Bytes kA = entry("a", int_value(1));         // 28 bytes
const Bytes kB = entry("b", int_value(2));         // 28 bytes
const Bytes kC = entry("c", text_value("xyz"));    // 31 bytes
const Bytes kD = entry("d", float_value(4.5));     // 28 bytes
// Fifteen 0xFF bytes: their key length reads 0xFFFF, an invalid header to the walk.
const Bytes kFF = Bytes(15, 0xFF);
// Fifteen zero bytes: stamp 0, empty key, empty value, flags 0, which the walk takes as an entry
// and the search refuses.
const Bytes kZeros = Bytes(15, 0x00);

TEST_F(EngineReplayReferenceTest, DamageBetweenEntries) {
  // "x" with a 60-byte text: an 88-byte entry, of which only the front reached the file.
  const Bytes x = entry("x", text_value(std::string(60, 'x')));
  // A header whose key is one 0xFF byte and a whole entry: the search starts right after the
  // header, so it finds b inside the skipped key.
  const Bytes key_holds_b = concat({header(kNow, 1 + kB.size(), 0, 0), Bytes{0xFF}, kB});
  // Offsets add up piece by piece: with the 0xFF stretches, a is at 0, the first stretch at 28, b
  // at 43, the second stretch at 71 and c at 86. In the key-holds-b case the bad key's one byte is
  // at 43, where the search begins, and b is found at 44.
  const Case cases[] = {
      {"clean", concat({kA, kB, kC}), "", {"a", "b", "c"}},
      {"0xFF stretches before b and before c", concat({kA, kFF, kB, kFF, kC}),
       "Warning: Invalid header at offset 28, attempting to find next valid entry\n"
       "Warning: Invalid header at offset 71, attempting to find next valid entry\n"
       "Recovery complete: 3 entries recovered, 2 entries skipped\n",
       {"a", "b", "c"}},
      {"0xFF at the start", concat({kFF, kA, kB}),
       "Warning: Invalid header at offset 0, attempting to find next valid entry\n"
       "Recovery complete: 2 entries recovered, 1 entries skipped\n",
       {"a", "b"}},
      {"a longer 0xFF stretch", concat({kA, Bytes(31, 0xFF), kB}),
       "Warning: Invalid header at offset 28, attempting to find next valid entry\n"
       "Recovery complete: 2 entries recovered, 1 entries skipped\n",
       {"a", "b"}},
      {"key not UTF-8", concat({kA, entry("\xff", int_value(9)), kC}),
       "Warning: Invalid UTF-8 key at offset 28\n"
       "Recovery complete: 2 entries recovered, 1 entries skipped\n",
       {"a", "c"}},
      {"key not UTF-8 holding a whole entry", concat({kA, key_holds_b, kC}),
       "Warning: Invalid UTF-8 key at offset 28\n"
       "Recovery complete: 3 entries recovered, 1 entries skipped\n",
       {"a", "b", "c"}},
      {"key of a UTF-16 surrogate", concat({kA, entry("\xed\xa0\x80", int_value(9)), kC}),
       "Warning: Invalid UTF-8 key at offset 28\n"
       "Recovery complete: 2 entries recovered, 1 entries skipped\n",
       {"a", "c"}},
      // The front of x claims 88 bytes; the entries behind it hold 68 bytes in all: x runs past
      // the end of the file and the replay ends there, b with it.
      {"cut front running past the end", concat({kA, front(x, 40), kB}),
       "Warning: Truncated value at offset 28\n"
       "Recovery complete: 1 entries recovered, 1 entries skipped\n",
       {"a"}},
      // The front of x (60 bytes) and b end exactly where x claims to: x is indexed with b's
      // bytes as the end of its value, b is gone without a word, and c follows.
      {"cut front swallowing an entry", concat({kA, front(x, 60), kB, kC}), "", {"a", "c", "x"}},
      // Here x claims to end 10 bytes into c. The 15 bytes there read as an entry of the empty
      // key with a 3-byte value (c's value length, flags, key and the front of its value); the
      // next 15 bytes (c's last 3 and d's first 12) claim a key of 1546 bytes.
      {"cut front ending inside an entry", concat({kA, front(x, 50), kB, kC, kD}),
       "Warning: Truncated key at offset 134\n"
       "Recovery complete: 3 entries recovered, 1 entries skipped\n",
       {"", "a", "x"}},
      {"an entry stated to run past the file is not found after damage", concat({kA, kFF, front(kB, 20)}),
       "Warning: Invalid header at offset 28, attempting to find next valid entry\n"
       "Recovery complete: 1 entries recovered, 1 entries skipped\n",
       {"a"}},
      {"flags above 7 are walked but not found after damage",
       concat({entry("f", int_value(1), 0x80), kFF, entry("g", int_value(2), 8), kC}),
       "Warning: Invalid header at offset 28, attempting to find next valid entry\n"
       "Recovery complete: 2 entries recovered, 1 entries skipped\n",
       {"c", "f"}},
  };
  for (const Case& c : cases) check(c);
}

TEST_F(EngineReplayReferenceTest, TruncatedAndOddTails) {
  // Fewer than 15 bytes left end the walk without a word. A value length of 999,999,999 passes the
  // walk's header test and the value is then found cut short, while 1,000,000,000 is an invalid
  // header whose search finds b at 44. Entries whose value is no record, or does not decompress,
  // are indexed all the same and fail only when read.
  const Case cases[] = {
      {"ends 10 bytes into a header", concat({kA, kB, front(kC, 10)}), "", {"a", "b"}},
      {"ends 14 bytes into a header", concat({kA, kB, front(kC, 14)}), "", {"a", "b"}},
      {"last value lacks 5 bytes", concat({kA, kB, front(kC, kC.size() - 5)}),
       "Warning: Truncated value at offset 56\n"
       "Recovery complete: 2 entries recovered, 1 entries skipped\n",
       {"a", "b"}},
      {"last key cut short", concat({kA, front(entry("long key", int_value(3)), 20)}),
       "Warning: Truncated key at offset 28\n"
       "Recovery complete: 1 entries recovered, 1 entries skipped\n",
       {"a"}},
      {"fifteen 0xFF at the end", concat({kA, kFF}),
       "Warning: Invalid header at offset 28, attempting to find next valid entry\n"
       "Recovery complete: 1 entries recovered, 1 entries skipped\n",
       {"a"}},
      {"fifteen zero bytes: the empty key", concat({kA, kZeros}), "", {"", "a"}, {}, {{"", ErrorKind::Serialization}}},
      {"fifteen zero bytes before entries", concat({kZeros, kA, kB}), "", {"", "a", "b"}, {},
       {{"", ErrorKind::Serialization}}},
      {"value length 999,999,999 is walked into", concat({kA, header(kNow, 1, 999'999'999, 0), Bytes{'z'}}),
       "Warning: Truncated value at offset 28\n"
       "Recovery complete: 1 entries recovered, 1 entries skipped\n",
       {"a"}},
      {"value length 1,000,000,000 is an invalid header",
       concat({kA, header(kNow, 1, 1'000'000'000, 0), Bytes{'z'}, kB}),
       "Warning: Invalid header at offset 28, attempting to find next valid entry\n"
       "Recovery complete: 2 entries recovered, 1 entries skipped\n",
       {"a", "b"}},
      {"value that is no record", concat({kA, entry("v", Bytes{9, 0, 0, 0})}), "", {"a", "v"}, {},
       {{"v", ErrorKind::Serialization}}},
      {"compressed value that does not decompress", concat({kA, entry("v", Bytes{1, 2, 3}, kCompressed)}), "",
       {"a", "v"}, {}, {{"v", ErrorKind::DecompressionFailed}}},
  };
  for (const Case& c : cases) check(c);
}

TEST_F(EngineReplayReferenceTest, TimestampsMatterOnlyToTheSearch) {
  // The same entry of key t with a chosen stamp.
  auto stamped = [](uint64_t ts) { return entry(ts, "t", int_value(7)); };
  // The walk reads no stamp; after damage the search accepts 0 and the plausible bounds
  // themselves, and nothing one microsecond beyond them.
  const Case cases[] = {
      {"the walk reads no timestamp",
       concat({entry(kYear2150, "a", int_value(1)), entry(kHourAfterEpoch, "b", int_value(2)),
               entry(0, "c", int_value(3)), entry(1, "d", int_value(4))}),
       "", {"a", "b", "c", "d"}},
      {"stamped 0 everywhere",
       concat({entry(0, "a", int_value(1)), kFF, entry(0, "b", int_value(2)), kFF, entry(0, "c", int_value(3))}),
       "Warning: Invalid header at offset 28, attempting to find next valid entry\n"
       "Warning: Invalid header at offset 71, attempting to find next valid entry\n"
       "Recovery complete: 3 entries recovered, 2 entries skipped\n",
       {"a", "b", "c"}},
      {"0 is found after damage", concat({kA, kFF, stamped(0), kD}),
       "Warning: Invalid header at offset 28, attempting to find next valid entry\n"
       "Recovery complete: 3 entries recovered, 1 entries skipped\n",
       {"a", "d", "t"}},
      {"1 is not found after damage", concat({kA, kFF, stamped(1), kD}),
       "Warning: Invalid header at offset 28, attempting to find next valid entry\n"
       "Recovery complete: 2 entries recovered, 1 entries skipped\n",
       {"a", "d"}},
      {"an hour after 1970 is not found", concat({kA, kFF, stamped(kHourAfterEpoch), kD}),
       "Warning: Invalid header at offset 28, attempting to find next valid entry\n"
       "Recovery complete: 2 entries recovered, 1 entries skipped\n",
       {"a", "d"}},
      {"2150 is not found", concat({kA, kFF, stamped(kYear2150), kD}),
       "Warning: Invalid header at offset 28, attempting to find next valid entry\n"
       "Recovery complete: 2 entries recovered, 1 entries skipped\n",
       {"a", "d"}},
      {"the first instant of 2000 is found", concat({kA, kFF, stamped(kFirstPlausible), kD}),
       "Warning: Invalid header at offset 28, attempting to find next valid entry\n"
       "Recovery complete: 3 entries recovered, 1 entries skipped\n",
       {"a", "d", "t"}},
      {"the last microsecond of 1999 is not", concat({kA, kFF, stamped(kFirstPlausible - 1), kD}),
       "Warning: Invalid header at offset 28, attempting to find next valid entry\n"
       "Recovery complete: 2 entries recovered, 1 entries skipped\n",
       {"a", "d"}},
      {"the first instant of 2100 is found", concat({kA, kFF, stamped(kLastPlausible), kD}),
       "Warning: Invalid header at offset 28, attempting to find next valid entry\n"
       "Recovery complete: 3 entries recovered, 1 entries skipped\n",
       {"a", "d", "t"}},
      {"a microsecond later is not", concat({kA, kFF, stamped(kLastPlausible + 1), kD}),
       "Warning: Invalid header at offset 28, attempting to find next valid entry\n"
       "Recovery complete: 2 entries recovered, 1 entries skipped\n",
       {"a", "d"}},
      {"the empty key is not found after damage", concat({kA, kFF, entry("", int_value(5)), kD}),
       "Warning: Invalid header at offset 28, attempting to find next valid entry\n"
       "Recovery complete: 2 entries recovered, 1 entries skipped\n",
       {"a", "d"}},
  };
  for (const Case& c : cases) check(c);
}

TEST_F(EngineReplayReferenceTest, DeletesAndTheEmptyKey) {
  // The last entry of a key decides whether it is deleted, and a tombstone of a key never written
  // still lists it as deleted. In the float differences case the two 28-byte entries put the 0xFF
  // stretch at 56.
  const Case cases[] = {
      {"delete, write again, delete",
       concat({kA, tombstone("a"), kB, tombstone("b"), entry("a", int_value(3)), tombstone("never")}), "",
       {"a"}, {"b", "never"}},
      {"flags with the tombstone bit among others delete", concat({kA, entry("a", null_value(), 0xF4)}), "", {},
       {"a"}},
      {"a delete found after damage", concat({kA, kFF, tombstone("a")}),
       "Warning: Invalid header at offset 28, attempting to find next valid entry\n"
       "Recovery complete: 2 entries recovered, 1 entries skipped\n",
       {}, {"a"}},
      {"the empty key with a value", concat({kA, entry("", int_value(5)), kB}), "", {"", "a", "b"}},
      {"the empty key deleted", concat({kA, tombstone(""), kB}), "", {"a", "b"}, {""}},
      {"float differences", concat({entry("f", float_value(10)), entry("f", float_value(1.5), kDelta), kFF,
                                    entry("f", float_value(2), kDelta)}),
       "Warning: Invalid header at offset 56, attempting to find next valid entry\n"
       "Recovery complete: 3 entries recovered, 1 entries skipped\n",
       {"f"}},
  };
  for (const Case& c : cases) check(c);
}

// ---------------------------------------------------------------------------------------------
// Random logs: well-formed entries with damage of every kind among them.

class LogGenerator {
 public:
  // std::mt19937_64 gives the same numbers for a seed on every platform, so a failing seed names
  // one file.
  explicit LogGenerator(uint64_t seed) : rng_(seed) {}

  // The file's bytes; `story` tells what was written, for a failure message.
  Bytes make(std::string* story) {
    static const char* const kKeyPool[] = {"a", "b", "key", "user/42", "\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac",
                                           "\xf0\x9f\x99\x82x", "na\xc3\xafve", "k", "long-key-0123456789"};
    std::vector<std::string> keys;
    // Two to six keys drawn with repeats allowed, so several entries often share a key.
    const size_t key_count = 2 + below(5);
    for (size_t i = 0; i < key_count; ++i) keys.push_back(kKeyPool[below(std::size(kKeyPool))]);
    Bytes file;
    // One to 25 entries, with a 30% chance of damage before each.
    const size_t entries = 1 + below(25);
    for (size_t i = 0; i < entries; ++i) {
      if (below(100) < 30) damage(file, story);
      const std::string& key = keys[below(keys.size())];
      const Bytes e = well_formed(key);
      *story += "entry " + shown(written_key_) + " at " + std::to_string(file.size()) + "; ";
      file.insert(file.end(), e.begin(), e.end());
    }
    // After the entries: damage at the end 15% of the time, 1 to 3 flipped bytes 30% of the time,
    // then a cut 25% of the time.
    if (below(100) < 15) damage(file, story);
    if (!file.empty() && below(100) < 30) {
      for (size_t n = 1 + below(3); n > 0; --n) {
        const size_t at = below(file.size());
        // XOR with 1 to 255 always changes the byte.
        file[at] ^= static_cast<uint8_t>(1 + below(255));
        *story += "flipped byte " + std::to_string(at) + "; ";
      }
    }
    if (!file.empty() && below(100) < 25) {
      // A random shorter length, zero included.
      file.resize(below(file.size()));
      *story += "cut to " + std::to_string(file.size()) + " bytes; ";
    }
    return file;
  }

 private:
  // n must not be zero.
  size_t below(size_t n) { return static_cast<size_t>(rng_() % n); }

  // Half the stamps are near kNow; the rest are 0, the two out-of-range stamps, or the plausible
  // range's edges and the values just outside them.
  uint64_t timestamp() {
    const size_t r = below(100);
    if (r < 50) return kNow + rng_() % 1'000'000'000'000;
    if (r < 62) return 0;
    if (r < 70) return kHourAfterEpoch;
    if (r < 78) return kYear2150;
    const uint64_t edges[] = {1, kFirstPlausible - 1, kFirstPlausible, kLastPlausible, kLastPlausible + 1};
    return edges[below(std::size(edges))];
  }

  // An entry of `key`, or now and then of the empty key; written_key_ tells which.
  Bytes well_formed(const std::string& key) {
    // Picks the entry's kind from one draw: 15% tombstones, then ints, floats, float differences,
    // texts, bytes, vectors, and 10% entries of the empty key.
    written_key_ = key;
    const uint64_t ts = timestamp();
    // Ids rise by one, so stored values differ from entry to entry.
    const int64_t id = next_id_++;
    const size_t r = below(100);
    if (r < 15) return entry(ts, key, null_value(), kTombstone);
    if (r < 35) return entry(ts, key, int_value(id));
    if (r < 45) return entry(ts, key, float_value(static_cast<double>(id) + 0.25));
    if (r < 52) return entry(ts, key, float_value(static_cast<double>(id) / 8), kDelta);
    if (r < 70) {
      // Texts up to 120 bytes, the longer ones sometimes in compressed form.
      std::string text = "v" + std::to_string(id) + std::string(below(120), 'p');
      const Bytes record = text_value(text);
      // A record over 64 bytes, a text of more than 52 characters, is compressed half of the time.
      if (record.size() > 64 && below(2) == 0) return entry(ts, key, compress(record), kCompressed);
      return entry(ts, key, record);
    }
    if (r < 80) {
      Bytes b(below(20), static_cast<uint8_t>(id));
      return entry(ts, key, bytes_value(b));
    }
    if (r < 90) return entry(ts, key, vector_value({1.0f, static_cast<float>(id), -0.5f}, 3));
    // The empty key is written here instead of `key`; clearing written_key_ makes the story say
    // so.
    written_key_.clear();
    if (r < 95) return entry(ts, "", int_value(id));
    return entry(ts, "", null_value(), kTombstone);
  }

  void damage(Bytes& file, std::string* story) {
    // The offset where the damage starts, for the story.
    const size_t at = file.size();
    Bytes bad;
    std::string what;
    switch (below(6)) {
      case 0:
        // Exactly fifteen bytes a third of the time, as kFF, or else 1 to 30.
        bad.assign(below(3) == 0 ? 15 : 1 + below(30), 0xFF);
        what = "0xFF run";
        break;
      case 1:
        bad.assign(1 + below(30), 0x00);
        what = "zero run";
        break;
      case 2:
        for (size_t n = 1 + below(30); n > 0; --n) bad.push_back(static_cast<uint8_t>(rng_()));
        what = "random bytes";
        break;
      case 3: {
        // A well-formed entry cut to 1 to size-1 bytes, never whole.
        const Bytes whole = well_formed("cut-" + std::to_string(next_id_));
        bad = front(whole, 1 + below(whole.size() - 1));
        what = "cut front of " + std::to_string(whole.size());
        break;
      }
      case 4: {
        static const char* const kBadKeys[] = {"\xff", "a\xc0\x80", "\x80", "\xed\xa0\x80", "\xe6\x97", "\xf4\x90\x80\x80"};
        bad = entry(timestamp(), kBadKeys[below(std::size(kBadKeys))], int_value(next_id_++));
        what = "key not UTF-8";
        break;
      }
      default:
        // A header stating key length 0xFFFF, with no key or value after it.
        bad = header(timestamp(), 0xFFFF, below(40), 0);
        what = "key length 0xFFFF";
        break;
    }
    file.insert(file.end(), bad.begin(), bad.end());
    *story += what + " (" + std::to_string(bad.size()) + " bytes) at " + std::to_string(at) + "; ";
  }

  std::mt19937_64 rng_;
  int64_t next_id_ = 1;
  std::string written_key_;
};

TEST_F(EngineReplayReferenceTest, RandomDamagedLogs) {
  // 400 fixed seeds; ADD_FAILURE lets every seed run and report with the story of what was
  // written.
  for (uint64_t seed = 1; seed <= 400; ++seed) {
    std::string story;
    const Bytes file = LogGenerator(seed).make(&story);
    const std::vector<std::string> diffs = open_differences(path_, file);
    if (!diffs.empty()) {
      ADD_FAILURE() << "seed " << seed << " (" << file.size() << " bytes): " << story << "\n" << joined(diffs);
    }
  }
}

}  // namespace
}  // namespace vorn
