/*
 * Implements the record form, equality and debug text of FeatureValue and FeatureType. encode
 * writes the variant index followed by the kind's payload, and decode reads the index back with
 * kVariantCount as its bound and rebuilds the value through the named factories, so both switches
 * must follow the Kind order. Float text starts in shortest_digits, which splits std::to_chars'
 * shortest scientific form into a digit string and a decimal exponent; debug_float and plain_f64
 * then lay those out, with or without an exponent.
 */
#include "ml/feature_value.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace vorn::feature_store {
namespace {

// The shortest round-trip digits of |v| (no point, first digit non-zero unless v is zero) and
// the decimal exponent of the first digit.
struct Digits {
  // Room for the at most 17 significant digits a round-trip double needs; the copy loop stops at
  // capacity rather than overrun.
  char buf[40];
  size_t len = 0;
  // For 1234.5 the digits are "12345" and exp is 3; for 0.00125 they are "125" and exp is -3.
  int exp = 0;
  std::string_view view() const { return {buf, len}; }
};

template <class F>
Digits shortest_digits(F v) {
  char sci[64];
  // The magnitude is formatted so callers write the sign; scientific form without a precision is
  // the shortest that reads back exactly, 1234.5 giving "1.2345e+03".
  const auto res = std::to_chars(sci, sci + sizeof sci, std::fabs(v), std::chars_format::scientific);
  const std::string_view text(sci, static_cast<size_t>(res.ptr - sci));
  const size_t e_pos = text.find('e');
  Digits d;
  for (size_t i = 0; i < e_pos && d.len < sizeof d.buf; ++i) {
    if (text[i] != '.') d.buf[d.len++] = text[i];
  }
  const char* exp_begin = text.data() + e_pos + 1;
  // from_chars rejects a leading '+', so it is skipped; a '-' stays and parses as part of the
  // exponent.
  if (*exp_begin == '+') ++exp_begin;
  std::from_chars(exp_begin, text.data() + text.size(), d.exp);
  return d;
}

template <class F>
bool non_finite(F v, std::string& out) {
  if (std::isnan(v)) {
    out = "NaN";
    return true;
  }
  if (std::isinf(v)) {
    out = v < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

// Writes `d` without exponent; `point_zero` adds ".0" to whole numbers.
void lay_out_plain(std::string& out, const Digits& d, bool point_zero) {
  const std::string_view digits = d.view();
  // Below 1: 0.00125 (exp -3) writes "0.", two zeros, then "125".
  if (d.exp < 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-d.exp - 1), '0');
    out.append(digits);
    return;
  }
  const size_t int_len = static_cast<size_t>(d.exp) + 1;
  // Every digit lies before the point: digits "15" with exp 3 give int_len 4, so "1500", plus ".0"
  // in debug form.
  if (digits.size() <= int_len) {
    out.append(digits);
    out.append(int_len - digits.size(), '0');
    if (point_zero) out.append(".0");
  } else {
    out.append(digits.substr(0, int_len));
    out.push_back('.');
    out.append(digits.substr(int_len));
  }
}

template <class F>
std::string debug_float(F v) {
  std::string out;
  if (non_finite(v, out)) return out;
  // shortest_digits works on the magnitude, so the sign is written here; signbit also makes -0.0
  // print as "-0.0".
  if (std::signbit(v)) out.push_back('-');
  if (v == 0) {
    out.append("0.0");
    return out;
  }
  const Digits d = shortest_digits(v);
  // 1.5e-7 (digits "15", exp -7) gives "1.5e-7"; 1e16 has one digit, so no point is written and it
  // gives "1e16".
  if (d.exp >= 16 || d.exp < -4) {
    const std::string_view digits = d.view();
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits.substr(1));
    }
    out.push_back('e');
    out.append(std::to_string(d.exp));
    return out;
  }
  lay_out_plain(out, d, true);
  return out;
}

}  // namespace

std::string debug_f64(double v) { return debug_float(v); }
std::string debug_f32(float v) { return debug_float(v); }

std::string plain_f64(double v) {
  std::string out;
  if (non_finite(v, out)) return out;
  if (std::signbit(v)) out.push_back('-');
  if (v == 0) {
    out.push_back('0');
    return out;
  }
  // The plain form has no exponent cutoff, so extreme magnitudes give long strings, e.g. 1e-10 as
  // "0." followed by nine zeros and "1".
  lay_out_plain(out, shortest_digits(v), false);
  return out;
}

std::string debug_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\0': out.append("\\0"); break;
      default:
        if (u < 0x20 || u == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(u));
          out.append(buf);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

void FeatureValue::encode(Writer& out) const {
  out.variant(static_cast<uint32_t>(kind()));
  switch (kind()) {
    case Kind::Null:
      break;
    case Kind::Float64:
      out.fixed<double>(as_float64());
      break;
    case Kind::Int64:
      out.fixed<int64_t>(as_int64());
      break;
    case Kind::String:
      out.text(as_string());
      break;
    case Kind::Bool:
      out.boolean(as_bool());
      break;
    case Kind::Vector:
      out.f32_list(as_vector());
      break;
    case Kind::Timestamp:
      out.fixed<uint64_t>(as_timestamp());
      break;
    case Kind::Categorical:
      out.fixed<uint32_t>(as_categorical());
      break;
  }
}

Result<FeatureValue> FeatureValue::decode(Reader& in) {
  // The count is handed to the reader as the index bound; an index the switch does not match falls
  // through to the final Serialization error.
  VORN_ASSIGN_OR_RETURN(uint32_t index, in.variant(kVariantCount));
  switch (static_cast<Kind>(index)) {
    case Kind::Null:
      return FeatureValue();
    case Kind::Float64: {
      VORN_ASSIGN_OR_RETURN(double v, in.fixed<double>());
      return float64(v);
    }
    case Kind::Int64: {
      VORN_ASSIGN_OR_RETURN(int64_t v, in.fixed<int64_t>());
      return int64(v);
    }
    case Kind::String: {
      VORN_ASSIGN_OR_RETURN(std::string v, in.text());
      return string(std::move(v));
    }
    case Kind::Bool: {
      VORN_ASSIGN_OR_RETURN(bool v, in.boolean());
      return boolean(v);
    }
    case Kind::Vector: {
      VORN_ASSIGN_OR_RETURN(std::vector<float> v, in.f32_list());
      return vector(std::move(v));
    }
    case Kind::Timestamp: {
      VORN_ASSIGN_OR_RETURN(uint64_t v, in.fixed<uint64_t>());
      return timestamp(v);
    }
    case Kind::Categorical: {
      VORN_ASSIGN_OR_RETURN(uint32_t v, in.fixed<uint32_t>());
      return categorical(v);
    }
  }
  return fail(VornError::serialization("invalid feature value variant"));
}

std::string FeatureValue::debug() const {
  switch (kind()) {
    case Kind::Null:
      return "Null";
    case Kind::Float64:
      return "Float64(" + debug_f64(as_float64()) + ")";
    case Kind::Int64:
      return "Int64(" + std::to_string(as_int64()) + ")";
    case Kind::String:
      return "String(" + debug_text(as_string()) + ")";
    case Kind::Bool:
      return as_bool() ? "Bool(true)" : "Bool(false)";
    case Kind::Vector: {
      std::string out = "Vector([";
      const std::vector<float>& v = as_vector();
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out.append(", ");
        out.append(debug_f32(v[i]));
      }
      out.append("])");
      return out;
    }
    case Kind::Timestamp:
      return "Timestamp(" + std::to_string(as_timestamp()) + ")";
    case Kind::Categorical:
      return "Categorical(" + std::to_string(as_categorical()) + ")";
  }
  return {};
}

bool operator==(const FeatureValue& a, const FeatureValue& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case FeatureValue::Kind::Float64:
      // Bitwise, unlike ==: 0.0 and -0.0 differ, and a NaN equals a NaN with the same bits.
      return std::bit_cast<uint64_t>(a.as_float64()) == std::bit_cast<uint64_t>(b.as_float64());
    case FeatureValue::Kind::Vector: {
      const std::vector<float>& x = a.as_vector();
      const std::vector<float>& y = b.as_vector();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (std::bit_cast<uint32_t>(x[i]) != std::bit_cast<uint32_t>(y[i])) return false;
      }
      return true;
    }
    default:
      // The remaining kinds compare the variant directly: text by content, Null always equal.
      return a.value_ == b.value_;
  }
}

std::string_view FeatureType::name() const {
  switch (kind_) {
    case Kind::Float64: return "Float64";
    case Kind::Int64: return "Int64";
    case Kind::String: return "String";
    case Kind::Bool: return "Bool";
    case Kind::Vector: return "Vector";
    case Kind::Timestamp: return "Timestamp";
    case Kind::Categorical: return "Categorical";
  }
  return {};
}

bool FeatureType::accepts(const FeatureValue& value) const {
  using V = FeatureValue::Kind;
  switch (kind_) {
    case Kind::Float64: return value.kind() == V::Float64;
    case Kind::Int64: return value.kind() == V::Int64;
    case Kind::String: return value.kind() == V::String;
    case Kind::Bool: return value.kind() == V::Bool;
    // Length must match exactly: a 3-dimension type rejects 2- and 4-element vectors. A
    // Categorical count of 0 accepts no number.
    case Kind::Vector: return value.kind() == V::Vector && value.as_vector().size() == parameter_;
    case Kind::Timestamp: return value.kind() == V::Timestamp;
    case Kind::Categorical: return value.kind() == V::Categorical && value.as_categorical() < parameter_;
  }
  return false;
}

Result<FeatureType> FeatureType::decode(Reader& in) {
  // Every index below the bound is taken as a Kind; only Vector and Categorical read a parameter
  // after it.
  VORN_ASSIGN_OR_RETURN(uint32_t index, in.variant(kVariantCount));
  const auto kind = static_cast<Kind>(index);
  if (kind == Kind::Vector) {
    // Stored in 16 bits, so a decoded dimension count never exceeds 65535.
    VORN_ASSIGN_OR_RETURN(uint16_t dims, in.fixed<uint16_t>());
    return vector(dims);
  }
  if (kind == Kind::Categorical) {
    VORN_ASSIGN_OR_RETURN(uint32_t count, in.fixed<uint32_t>());
    return categorical(count);
  }
  return of(kind);
}

}  // namespace vorn::feature_store
