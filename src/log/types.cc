/*
 * Implements Atom equality and the out-of-line parts of the record encoding: Writer's float-list
 * output, Reader's checked decoders, and conversion of an Atom to and from bytes. encode_atom
 * reserves the exact size, then writes a u32 kind index and the payload through a Writer that
 * appends to the caller's buffer. decode_atom reads the same layout back through a Reader, in the
 * same field order, and every length is checked against the bytes left before anything is copied.
 */
#include "log/types.h"

#include "util/utf8.h"

namespace vorn {

bool Atom::eq(const Atom& a, const Atom& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Null:
      return true;
    case Kind::Float:
      return a.as_float() == b.as_float();
    case Kind::Int:
      return a.as_int() == b.as_int();
    case Kind::Text:
      return a.as_text() == b.as_text();
    case Kind::Bytes:
      return a.as_bytes() == b.as_bytes();
    case Kind::Vector: {
      const VectorValue& x = a.as_vector();
      const VectorValue& y = b.as_vector();
      // Both the dims field and the length must match: two vectors with equal floats but different
      // dims are unequal.
      if (x.dims != y.dims || x.data.size() != y.data.size()) return false;
      for (size_t i = 0; i < x.data.size(); ++i) {
        // Element comparison uses float ==, so any NaN element makes the vectors unequal and -0.0
        // matches 0.0, as in the Float case.
        if (!(x.data[i] == y.data[i])) return false;
      }
      return true;
    }
  }
  return false;
}

void Writer::f32_list(std::span<const float> v) {
  // The count is in elements, not bytes: 3 floats write count 3, then 12 bytes.
  count(v.size());
  std::vector<uint8_t>& b = buf();
  const size_t at = b.size();
  b.resize(at + v.size() * 4);
  // The pointer is taken after the resize, because the resize may reallocate the buffer.
  uint8_t* p = b.data() + at;
  for (float f : v) {
    const uint32_t u = std::bit_cast<uint32_t>(f);
    // The low byte goes first, so the output is little-endian whatever the host's byte order.
    p[0] = static_cast<uint8_t>(u);
    p[1] = static_cast<uint8_t>(u >> 8);
    p[2] = static_cast<uint8_t>(u >> 16);
    p[3] = static_cast<uint8_t>(u >> 24);
    p += 4;
  }
}

Result<bool> Reader::boolean() {
  VORN_ASSIGN_OR_RETURN(uint8_t b, u8());
  // Only 0 and 1 are accepted, so each boolean has a single encoding.
  if (b > 1) return fail(VornError::serialization("invalid boolean byte"));
  return b == 1;
}

Result<uint32_t> Reader::variant(uint32_t variant_count) {
  VORN_ASSIGN_OR_RETURN(uint32_t index, fixed<uint32_t>());
  // decode_atom passes 6, so any index of 6 or above fails here.
  if (index >= variant_count) return fail(VornError::serialization("invalid variant index " + std::to_string(index)));
  return index;
}

Result<uint64_t> Reader::count(size_t min_element_size) {
  VORN_ASSIGN_OR_RETURN(uint64_t n, fixed<uint64_t>());
  // Dividing avoids overflow in n * size. With 10 bytes left and size 4, the limit is 2, so n = 3
  // fails. A size of 0 skips the check.
  if (min_element_size > 0 && n > remaining() / min_element_size) {
    return fail(VornError::serialization("length past end of input"));
  }
  return n;
}

Result<bool> Reader::optional_tag() {
  VORN_ASSIGN_OR_RETURN(uint8_t b, u8());
  if (b > 1) return fail(VornError::serialization("invalid optional tag"));
  return b == 1;
}

Result<std::span<const uint8_t>> Reader::raw(size_t n) {
  // The check comes before the read, so pos_ stays unchanged on failure.
  if (n > remaining()) return fail(VornError::serialization("unexpected end of input"));
  // The span views the caller's input and is valid only while that input lives.
  auto s = in_.subspan(pos_, n);
  pos_ += n;
  return s;
}

Result<std::string> Reader::text() {
  VORN_ASSIGN_OR_RETURN(uint64_t len, count(1));
  VORN_ASSIGN_OR_RETURN(auto bytes, raw(static_cast<size_t>(len)));
  std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!is_utf8(view)) return fail(VornError::serialization("text is not valid UTF-8"));
  return std::string(view);
}

Result<std::vector<uint8_t>> Reader::bytes() {
  VORN_ASSIGN_OR_RETURN(uint64_t len, count(1));
  VORN_ASSIGN_OR_RETURN(auto bytes, raw(static_cast<size_t>(len)));
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

Result<std::vector<float>> Reader::f32_list() {
  VORN_ASSIGN_OR_RETURN(uint64_t n, count(4));
  // n * 4 cannot overflow, since count(4) already bounded n by remaining() / 4.
  VORN_ASSIGN_OR_RETURN(auto bytes, raw(static_cast<size_t>(n) * 4));
  std::vector<float> out(static_cast<size_t>(n));
  const uint8_t* p = bytes.data();
  for (size_t i = 0; i < out.size(); ++i, p += 4) {
    const uint32_t u = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                       static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
    out[i] = std::bit_cast<float>(u);
  }
  return out;
}

// The kind index takes 4 bytes, a double or int 8, and a length count 8. A vector also adds 2
// bytes for dims, so 3 floats give 4 + 8 + 12 + 2 = 26.
size_t encoded_atom_size(const Atom& a) {
  switch (a.kind()) {
    case Atom::Kind::Null:
      return 4;
    case Atom::Kind::Float:
    case Atom::Kind::Int:
      return 12;
    case Atom::Kind::Text:
      return 12 + a.as_text().size();
    case Atom::Kind::Bytes:
      return 12 + a.as_bytes().size();
    case Atom::Kind::Vector:
      return 14 + 4 * a.as_vector().data.size();
  }
  return 0;
}

void encode_atom(const Atom& a, std::vector<uint8_t>& out) {
  out.reserve(out.size() + encoded_atom_size(a));
  // Through the pointer, the Writer appends after out's existing contents rather than into its own
  // buffer.
  Writer w(&out);
  w.variant(static_cast<uint32_t>(a.kind()));
  switch (a.kind()) {
    case Atom::Kind::Null:
      break;
    case Atom::Kind::Float:
      w.fixed<double>(a.as_float());
      break;
    case Atom::Kind::Int:
      w.fixed<int64_t>(a.as_int());
      break;
    case Atom::Kind::Text:
      w.text(a.as_text());
      break;
    case Atom::Kind::Bytes:
      w.bytes(a.as_bytes());
      break;
    case Atom::Kind::Vector:
      // The data is written before dims, the order decode_atom reads them.
      w.f32_list(a.as_vector().data);
      w.fixed<uint16_t>(a.as_vector().dims);
      break;
  }
}

std::vector<uint8_t> encode_atom(const Atom& a) {
  std::vector<uint8_t> out;
  encode_atom(a, out);
  return out;
}

Result<Atom> decode_atom(std::span<const uint8_t> in) {
  Reader r(in);
  // All six kinds have a case below, so every index that passes this check returns from the
  // switch.
  VORN_ASSIGN_OR_RETURN(uint32_t index, r.variant(6));
  switch (static_cast<Atom::Kind>(index)) {
    case Atom::Kind::Null:
      return Atom::null();
    case Atom::Kind::Float: {
      VORN_ASSIGN_OR_RETURN(double v, r.fixed<double>());
      return Atom::from_float(v);
    }
    case Atom::Kind::Int: {
      VORN_ASSIGN_OR_RETURN(int64_t v, r.fixed<int64_t>());
      return Atom::from_int(v);
    }
    case Atom::Kind::Text: {
      VORN_ASSIGN_OR_RETURN(std::string v, r.text());
      return Atom::from_text(std::move(v));
    }
    case Atom::Kind::Bytes: {
      VORN_ASSIGN_OR_RETURN(std::vector<uint8_t> v, r.bytes());
      return Atom::from_bytes(std::move(v));
    }
    case Atom::Kind::Vector: {
      VORN_ASSIGN_OR_RETURN(std::vector<float> v, r.f32_list());
      VORN_ASSIGN_OR_RETURN(uint16_t dims, r.fixed<uint16_t>());
      return Atom::from_vector(std::move(v), dims);
    }
  }
  return fail(VornError::serialization("invalid variant index"));
}

}  // namespace vorn
