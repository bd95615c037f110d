#include "query/result_json.h"

namespace vorn::query {

void write_atom_json(JsonWriter& w, const Atom& atom) {
  if (atom.is_null()) {
    w.string("Null");
    return;
  }
  w.begin_object();
  switch (atom.kind()) {
    case Atom::Kind::Null: break;
    case Atom::Kind::Float:
      w.key("Float");
      w.number(atom.as_float());
      break;
    case Atom::Kind::Int:
      w.key("Int");
      w.integer(atom.as_int());
      break;
    case Atom::Kind::Text:
      w.key("Text");
      w.string(atom.as_text());
      break;
    case Atom::Kind::Bytes:
      w.key("Bytes");
      w.begin_array();
      for (uint8_t b : atom.as_bytes()) w.unsigned_integer(b);
      w.end_array();
      break;
    case Atom::Kind::Vector:
      w.key("Vector");
      w.begin_array();
      w.begin_array();
      for (float f : atom.as_vector().data) w.number_f32(f);
      w.end_array();
      w.unsigned_integer(atom.as_vector().dims);
      w.end_array();
      break;
  }
  w.end_object();
}

std::string result_json(const QueryResult& result) {
  JsonWriter w;
  w.reserve(128);
  w.begin_object();
  w.key("rows");
  w.begin_array();
  for (const ResultRow& row : result.rows) {
    w.begin_object();
    w.key("key");
    w.string(row.key);
    w.key("value");
    write_atom_json(w, row.value);
    w.key("timestamp");
    w.unsigned_integer(row.timestamp);
    w.end_object();
  }
  w.end_array();
  w.key("metadata");
  w.begin_object();
  w.key("execution_time_us");
  w.unsigned_integer(result.metadata.execution_time_us);
  w.key("rows_scanned");
  w.unsigned_integer(result.metadata.rows_scanned);
  w.key("rows_returned");
  w.unsigned_integer(result.metadata.rows_returned);
  w.key("index_used");
  w.boolean(result.metadata.index_used);
  w.end_object();
  w.end_object();
  return w.take();
}

}  // namespace vorn::query
