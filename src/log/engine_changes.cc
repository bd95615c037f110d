// VornDB: what the maps took in since a mark (see key_count()).
#include "log/engine.h"

namespace vorn {

size_t VornDB::key_count() const { return keys_.size(); }

void VornDB::for_each_key_since(size_t mark, const std::function<void(std::string_view)>& f) const {
  // The index keeps its keys in insertion order; the states before the mark are never touched.
  for (size_t i = mark; i < keys_.size(); ++i) f(keys_.entry(i).name());
}

}  // namespace vorn
