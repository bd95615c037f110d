// The error values of the query engine: ParseError from the two parsers, QueryError from the
// planner and the executor. The query exports drop both after choosing their return code.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "util/error.h"

namespace vorn::query {

// A value or the error of a query step (T and E are distinct types).
template <class T, class E>
class [[nodiscard]] Outcome {
 public:
  Outcome(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Outcome(E error) : v_(std::in_place_index<1>, std::move(error)) {}
  explicit operator bool() const { return v_.index() == 0; }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

// Where and why a query text or document did not parse. `line` and `column` count from 1;
// `column` is in bytes from the start of its line. `snippet` is an excerpt of the query around
// the failure, possibly empty.
struct ParseError {
  std::string message;
  std::string snippet;
  uint64_t line = 1;
  uint64_t column = 1;
};

// A failure after parsing: Planning (the planner could not plan the query kind) or Storage (a
// read of the database failed during execution).
struct QueryError {
  enum class Kind { Planning, Storage };
  Kind kind;
  std::string planning;  // the text, for Planning
  VornError storage = VornError::io({});  // the failed read, for Storage

  static QueryError planning_error(std::string text) { return {Kind::Planning, std::move(text)}; }
  static QueryError storage_error(VornError e) { return {Kind::Storage, {}, std::move(e)}; }
};

template <class T>
using ParseOutcome = Outcome<T, ParseError>;
template <class T>
using QueryOutcome = Outcome<T, QueryError>;

}  // namespace vorn::query
