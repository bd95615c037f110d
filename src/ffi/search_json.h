// The search result texts of the vector and index families: a compact JSON array, one object
// per result in result order (nearest first), each 32-bit float widened to 64 bits and written
// as the shortest decimal that reads back to it (null when not finite).
#pragma once

#include <string>

#include "util/json_writer.h"

namespace vorn::ffi {

namespace search_json_detail {

template <bool WithVector, class Results>
std::string write(const Results& results) {
  JsonWriter w;
  w.begin_array();
  for (const auto& r : results) {
    w.begin_object();
    w.key("key");
    w.string(r.key);
    w.key("score");
    w.number_widened(r.score);
    if constexpr (WithVector) {
      w.key("vector");
      w.begin_array();
      for (float f : r.vector) w.number_widened(f);
      w.end_array();
    }
    w.end_object();
  }
  w.end_array();
  return w.take();
}

}  // namespace search_json_detail

// [{"key":..,"score":..},..]: `results` is a range of records with a text `key` and a float
// `score` (the index families and the memory-mapped store).
template <class Results>
std::string key_score_json(const Results& results) {
  return search_json_detail::write<false>(results);
}

// [{"key":..,"score":..,"vector":[..]},..]: the records also hold their float `vector` (the
// log-backed store).
template <class Results>
std::string key_score_vector_json(const Results& results) {
  return search_json_detail::write<true>(results);
}

}  // namespace vorn::ffi
