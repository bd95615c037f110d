// The record decoder on arbitrary bytes: an Atom decoded from them encodes back to exactly the
// bytes it was read from, and the Reader's field readers never read past their input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "log/types.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void decode_atom_round_trip(std::span<const uint8_t> in) {
  vorn::Result<vorn::Atom> atom = vorn::decode_atom(in);
  if (!atom) return;
  const std::vector<uint8_t> again = vorn::encode_atom(*atom);
  check(again.size() == vorn::encoded_atom_size(*atom));
  check(again.size() <= in.size());
  check(std::memcmp(again.data(), in.data(), again.size()) == 0);
}

// The first byte picks the field readers to apply, two bits at a time, to the rest.
void read_fields(std::span<const uint8_t> in) {
  if (in.empty()) return;
  const uint8_t plan = in[0];
  vorn::Reader r(in.subspan(1));
  for (int step = 0; step < 8; ++step) {
    const size_t before = r.remaining();
    bool ok = false;
    switch ((plan >> (step % 4 * 2)) & 3) {
      case 0: {
        auto t = r.text();
        ok = t.has_value();
        if (ok) check(t->size() <= before);
        break;
      }
      case 1: {
        auto b = r.bytes();
        ok = b.has_value();
        break;
      }
      case 2: {
        auto f = r.f32_list();
        ok = f.has_value();
        if (ok) check(f->size() * 4 <= before);
        break;
      }
      case 3: {
        auto n = r.count(step + 1);
        ok = n.has_value() && r.boolean().has_value() && r.optional_tag().has_value() && r.variant(3).has_value();
        break;
      }
    }
    check(r.remaining() <= before);
    if (!ok) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  decode_atom_round_trip(in);
  read_fields(in);
  return 0;
}
