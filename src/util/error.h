// VornError, Result<T> and the propagation and check macros every module uses.
#pragma once

#include <cstdint>
#include <expected>
#include <new>
#include <type_traits>
#include <stdexcept>
#include <string>
#include <utility>

namespace vorn {

enum class ErrorKind : uint8_t {
  Io,
  Serialization,
  DatabaseNotFound,
  InvalidPath,
  CorruptedEntry,
  DecompressionFailed,
  EmptyKey,
  KeyTooLong,
  InvalidDimensions,
  DimensionMismatch,
  LengthMismatch,
  InvalidInput,
  IoMessage,
  CorruptedIndex,
  ShapeMismatch,
  ModelNotFound,
  ChecksumMismatch,
  RunNotFound,
  RunAlreadyEnded,
};

// An error value: a kind and its payload. Its only observable form is message().
// Payload use by kind: text_a/text_b for texts (Io: the system's description),
// num_a/num_b for numbers (offsets, lengths, dimension counts).
class VornError {
 public:
  static VornError io(std::string description) { return {ErrorKind::Io, std::move(description)}; }
  static VornError serialization(std::string what) { return {ErrorKind::Serialization, std::move(what)}; }
  static VornError database_not_found(std::string path) { return {ErrorKind::DatabaseNotFound, std::move(path)}; }
  static VornError invalid_path(std::string text) { return {ErrorKind::InvalidPath, std::move(text)}; }
  static VornError corrupted_entry(uint64_t offset) { return {ErrorKind::CorruptedEntry, offset}; }
  static VornError decompression_failed() { return {ErrorKind::DecompressionFailed, {}}; }
  static VornError empty_key() { return {ErrorKind::EmptyKey, {}}; }
  static VornError key_too_long(uint64_t len) { return {ErrorKind::KeyTooLong, len}; }
  static VornError invalid_dimensions(uint16_t dims) { return {ErrorKind::InvalidDimensions, dims}; }
  static VornError dimension_mismatch(uint16_t expected, uint16_t got) {
    return {ErrorKind::DimensionMismatch, expected, got};
  }
  static VornError length_mismatch(uint64_t expected, uint64_t got) {
    return {ErrorKind::LengthMismatch, expected, got};
  }
  static VornError invalid_input(std::string text) { return {ErrorKind::InvalidInput, std::move(text)}; }
  static VornError io_message(std::string text) { return {ErrorKind::IoMessage, std::move(text)}; }
  static VornError corrupted_index(std::string text) { return {ErrorKind::CorruptedIndex, std::move(text)}; }
  static VornError shape_mismatch(uint64_t data_size, uint64_t expected) {
    return {ErrorKind::ShapeMismatch, data_size, expected};
  }
  static VornError model_not_found(std::string text) { return {ErrorKind::ModelNotFound, std::move(text)}; }
  static VornError checksum_mismatch(std::string expected, std::string got) {
    return {ErrorKind::ChecksumMismatch, std::move(expected), std::move(got)};
  }
  static VornError run_not_found(std::string id) { return {ErrorKind::RunNotFound, std::move(id)}; }
  static VornError run_already_ended(std::string id) { return {ErrorKind::RunAlreadyEnded, std::move(id)}; }

  ErrorKind kind() const { return kind_; }
  const std::string& text() const { return text_a_; }
  uint64_t number() const { return num_a_; }

  // The message text with the payload filled in.
  std::string message() const;

 private:
  VornError(ErrorKind kind, std::string a, std::string b = {})
      : kind_(kind), text_a_(std::move(a)), text_b_(std::move(b)) {}
  VornError(ErrorKind kind, uint64_t a, uint64_t b = 0) : kind_(kind), num_a_(a), num_b_(b) {}

  ErrorKind kind_;
  std::string text_a_;
  std::string text_b_;
  uint64_t num_a_ = 0;
  uint64_t num_b_ = 0;
};

#if defined(__cpp_lib_expected)
template <class T>
using Result = std::expected<T, VornError>;
using Failure = std::unexpected<VornError>;
#else
// A compiler whose standard library lacks a usable std::expected (the fuzzing build's clang)
// gets this minimal stand-in with the same spelling for everything the library uses.
class Failure {
 public:
  explicit Failure(VornError e) : error_(std::move(e)) {}
  VornError& error() & { return error_; }
  VornError&& error() && { return std::move(error_); }

 private:
  VornError error_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  template <class U = T>
    requires std::is_constructible_v<T, U&&>
  Result(U&& v) : ok_(true) { new (&value_) T(std::forward<U>(v)); }
  Result(Failure f) : ok_(false) { new (&error_) VornError(std::move(f).error()); }
  Result(const Result& o) : ok_(o.ok_) {
    if (ok_) new (&value_) T(o.value_); else new (&error_) VornError(o.error_);
  }
  Result(Result&& o) noexcept : ok_(o.ok_) {
    if (ok_) new (&value_) T(std::move(o.value_)); else new (&error_) VornError(std::move(o.error_));
  }
  Result& operator=(Result o) {
    this->~Result();
    new (this) Result(std::move(o));
    return *this;
  }
  ~Result() {
    if (ok_) value_.~T(); else error_.~VornError();
  }
  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  T& value() & { return value_; }
  const T& value() const& { return value_; }
  T&& value() && { return std::move(value_); }
  T& operator*() & { return value_; }
  const T& operator*() const& { return value_; }
  T&& operator*() && { return std::move(value_); }
  T* operator->() { return &value_; }
  const T* operator->() const { return &value_; }
  VornError& error() & { return error_; }
  const VornError& error() const& { return error_; }
  VornError&& error() && { return std::move(error_); }
  template <class U>
  T value_or(U&& d) const& { return ok_ ? value_ : static_cast<T>(std::forward<U>(d)); }

 private:
  bool ok_;
  union {
    T value_;
    VornError error_;
  };
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure f) : error_(std::move(f).error()), ok_(false) {}
  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  void value() const {}
  void operator*() const {}
  VornError& error() & { return error_; }
  const VornError& error() const& { return error_; }
  VornError&& error() && { return std::move(error_); }

 private:
  VornError error_ = VornError::io("");
  bool ok_ = true;
};
#endif
using Status = Result<void>;

// The error side of a Result: `return fail(VornError::io(...));`.
inline Failure fail(VornError e) { return Failure(std::move(e)); }

// Thrown by VORN_CHECK after the failure report was written. Caught only by the export catch-all.
class InternalFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes the failure report (thread, place, text) to standard error.
void report_internal_failure(const char* text, const char* file = nullptr, int line = 0) noexcept;

[[noreturn]] void raise_internal_failure(const char* text, const char* file, int line);

}  // namespace vorn

#define VORN_CONCAT_INNER(a, b) a##b
#define VORN_CONCAT(a, b) VORN_CONCAT_INNER(a, b)

// Returns the error of a Result/Status expression from the enclosing function.
#define VORN_TRY(expr)                                                        \
  do {                                                                        \
    auto&& vorn_try_result = (expr);                                          \
    if (!vorn_try_result) return ::vorn::fail(std::move(vorn_try_result).error()); \
  } while (0)

#define VORN_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)              \
  auto tmp = (expr);                                             \
  if (!tmp) return ::vorn::fail(std::move(tmp).error()); \
  lhs = std::move(*tmp)

// Declares or assigns `lhs` from a Result expression, returning its error.
#define VORN_ASSIGN_OR_RETURN(lhs, expr) \
  VORN_ASSIGN_OR_RETURN_IMPL(VORN_CONCAT(vorn_assign_, __LINE__), lhs, expr)

// A broken internal invariant: report, then unwind to the export's catch-all.
#define VORN_CHECK(cond, text)                                            \
  do {                                                                    \
    if (!(cond)) ::vorn::raise_internal_failure((text), __FILE__, __LINE__); \
  } while (0)
