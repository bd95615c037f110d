// The search result text of the index families: [{"key":..,"score":..},..], compact, each
// 32-bit score widened to 64 bits (null when not finite).
#pragma once

#include <string>

#include "util/json_writer.h"

namespace vorn::ffi {

// `results` is a range of records with a text `key` and a float `score`, nearest first.
template <class Results>
std::string key_score_json(const Results& results) {
  JsonWriter w;
  w.begin_array();
  for (const auto& r : results) {
    w.begin_object();
    w.key("key");
    w.string(r.key);
    w.key("score");
    w.number_widened(r.score);
    w.end_object();
  }
  w.end_array();
  return w.take();
}

}  // namespace vorn::ffi
