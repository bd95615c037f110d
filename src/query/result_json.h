// The JSON text of a query result:
//   {"rows":[{"key":..,"value":<atom>,"timestamp":N},..],
//    "metadata":{"execution_time_us":N,"rows_scanned":N,"rows_returned":N,"index_used":B}}
// An atom is "Null", or an object with its variant's name as the only member:
//   {"Float":1.5} (null when not finite), {"Int":-3}, {"Text":"a"}, {"Bytes":[0,255]},
//   {"Vector":[[0.5,2.0],2]} (32-bit floats at their own width, then the dimension count).
#pragma once

#include <string>

#include "query/executor.h"
#include "util/json_writer.h"

namespace vorn::query {

// Appends the JSON form of `atom`.
void append_atom_json(std::string& out, const Atom& atom);
std::string result_json(const QueryResult& result);

}  // namespace vorn::query
