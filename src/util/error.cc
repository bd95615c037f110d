/*
 * Turns a VornError into its message and reports internal failures. message picks the kind's
 * pattern from kErrorStrings, formats the payload as numbers or as texts depending on the kind,
 * and fills each "{}" in order. raise_internal_failure writes the report to standard error, then
 * throws InternalFailure.
 */
#include "util/error.h"

#include <cstdio>
#include <sstream>
#include <thread>

namespace vorn {

namespace {

// One message text per kind; "{}" is filled with the payload in order.
constexpr const char* kErrorStrings[] = {
    "IO error: {}",                                                           // Io
    "Serialization error: {}",                                                // Serialization
    "Database not found: {}",                                                 // DatabaseNotFound
    "Invalid path: {}",                                                       // InvalidPath
    "Corrupted entry at offset {}",                                           // CorruptedEntry
    "Decompression failed",                                                   // DecompressionFailed
    "Empty key is not allowed",                                               // EmptyKey
    "Key too long: {} bytes (max 65535)",                                     // KeyTooLong
    "Invalid dimensions: {} (must be 64-8192)",                               // InvalidDimensions
    "Dimension mismatch: expected {}, got {}",                                // DimensionMismatch
    "Dimension mismatch: expected {}, got {}",                                // LengthMismatch
    "Invalid input: {}",                                                      // InvalidInput
    "IO error: {}",                                                           // IoMessage
    "Corrupted HNSW index: {}",                                               // CorruptedIndex
    "Shape mismatch: data size {} does not match expected size {} for shape", // ShapeMismatch
    "Model not found: {}",                                                    // ModelNotFound
    "Checksum mismatch: expected {}, got {}",                                 // ChecksumMismatch
    "Run not found: {}",                                                      // RunNotFound
    "Run already ended: {}",                                                  // RunAlreadyEnded
};
// Keeps one pattern per ErrorKind: adding a kind without a pattern stops the build.
static_assert(std::size(kErrorStrings) == static_cast<size_t>(ErrorKind::RunAlreadyEnded) + 1);

// Lists the kinds whose payload is stored in num_a_ and num_b_; every other kind fills its
// placeholders from the text fields.
bool numeric_payload(ErrorKind k) {
  switch (k) {
    case ErrorKind::CorruptedEntry:
    case ErrorKind::KeyTooLong:
    case ErrorKind::InvalidDimensions:
    case ErrorKind::DimensionMismatch:
    case ErrorKind::LengthMismatch:
    case ErrorKind::ShapeMismatch:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string VornError::message() const {
  const std::string_view pattern = kErrorStrings[static_cast<size_t>(kind_)];
  std::string first, second;
  // Both numbers are formatted even when the pattern has fewer placeholders.
  // DimensionMismatch(128, 64) gives "Dimension mismatch: expected 128, got 64".
  if (numeric_payload(kind_)) {
    first = std::to_string(num_a_);
    second = std::to_string(num_b_);
  } else {
    first = text_a_;
    second = text_b_;
  }
  std::string out;
  int filled = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}') {
      // The first "{}" takes the first payload value and every later one the second. A pattern
      // with none, such as DecompressionFailed, ignores the payload.
      out += filled++ == 0 ? first : second;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

void report_internal_failure(const char* text, const char* file, int line) noexcept {
  // All the work sits inside a catch-all, so a failure while formatting cannot end the process
  // through noexcept.
  try {
    std::ostringstream thread;
    thread << std::this_thread::get_id();
    if (file != nullptr) {
      std::fprintf(stderr, "vorndb: internal failure in thread %s at %s:%d: %s\n", thread.str().c_str(), file,
                   line, text);
    } else {
      std::fprintf(stderr, "vorndb: internal failure in thread %s: %s\n", thread.str().c_str(), text);
    }
    // Flushed at once so the report is written before the exception unwinds.
    std::fflush(stderr);
  } catch (...) {
  }
}

void raise_internal_failure(const char* text, const char* file, int line) {
  report_internal_failure(text, file, line);
  // Reporting first puts the text on standard error even if the exception is later caught and
  // dropped.
  throw InternalFailure(text);
}

}  // namespace vorn
