/*
 * Keeps sparse-vector documents in an inverted index from each term to (document, weight)
 * postings, and answers top-k dot-product queries over it. index and index_with_key store a
 * document's vector and its postings together. remove_by_id strips the vector, the postings and
 * the key binding, which keeps the header's invariants. search walks only the posting lists of the
 * query's terms and accumulates scores either in reusable per-id arrays or in a hash map. It then
 * orders the touched documents by score and id.
 */
#include "vector/sparse_vector_store.h"

#include <algorithm>
#include <limits>

namespace vorn {

void SparseVectorStore::add_postings(uint64_t id, const SparseVector& vector) {
  // postings_[t] creates a list on first use, and appending keeps each list in indexing order.
  // Each entry holds one term, so the vector adds exactly size() postings.
  for (const SparseVector::Entry& e : vector.entries()) postings_[e.term].push_back({id, e.weight});
  posting_count_ += vector.size();
}

// Binds `key` to `id`, dropping whatever either was bound to before so the maps stay inverse.
void SparseVectorStore::bind_key(std::string key, uint64_t id) {
  // Example: with a->1 and b->2, bind_key("a", 2) erases id 1's key and key b, leaving only a->2
  // and 2->a.
  if (auto old = key_to_id_.find(key); old != key_to_id_.end() && old->second != id) id_to_key_.erase(old->second);
  if (auto old = id_to_key_.find(id); old != id_to_key_.end() && old->second != key) key_to_id_.erase(old->second);
  key_to_id_[key] = id;
  id_to_key_[id] = std::move(key);
}

uint64_t SparseVectorStore::index(SparseVector vector) {
  // This keeps next_id_ from wrapping to 0 and reissuing ids; the maximum value itself is never
  // handed out.
  VORN_CHECK(next_id_ != std::numeric_limits<uint64_t>::max(), "sparse store: document ids exhausted");
  const uint64_t id = next_id_++;
  add_postings(id, vector);
  // emplace cannot collide, because every stored id is below next_id_ and this id was just taken
  // from it.
  docs_.emplace(id, std::move(vector));
  return id;
}

uint64_t SparseVectorStore::index_with_key(std::string_view key, SparseVector vector) {
  if (auto it = key_to_id_.find(std::string(key)); it != key_to_id_.end()) {
    const uint64_t old = it->second;
    // When the old id still has a document, remove_by_id also clears both key maps. Otherwise the
    // binding is cleared here, so bind_key starts from nothing.
    if (!remove_by_id(old)) {
      // A key read from a file may name an id without a document.
      id_to_key_.erase(old);
      key_to_id_.erase(std::string(key));
    }
  }
  const uint64_t id = index(std::move(vector));
  bind_key(std::string(key), id);
  return id;
}

bool SparseVectorStore::remove_by_id(uint64_t id) {
  auto doc = docs_.find(id);
  if (doc == docs_.end()) return false;
  for (const SparseVector::Entry& e : doc->second.entries()) {
    auto list = postings_.find(e.term);
    if (list == postings_.end()) continue;
    std::vector<Posting>& pairs = list->second;
    const size_t before = pairs.size();
    // Only the lists of this document's terms are visited, and posting_count_ drops by exactly the
    // postings erased.
    std::erase_if(pairs, [id](const Posting& p) { return p.doc == id; });
    posting_count_ -= before - pairs.size();
    // Erasing empty lists keeps the no-empty-list invariant, so term_count() counts only terms
    // still held.
    if (pairs.empty()) postings_.erase(list);
  }
  docs_.erase(doc);
  if (auto key = id_to_key_.find(id); key != id_to_key_.end()) {
    key_to_id_.erase(key->second);
    id_to_key_.erase(key);
  }
  return true;
}

bool SparseVectorStore::remove(std::string_view key) {
  auto it = key_to_id_.find(std::string(key));
  if (it == key_to_id_.end()) return false;
  return remove_by_id(it->second);
}

std::vector<SparseSearchResult> SparseVectorStore::search(const SparseVector& query, size_t k) const {
  std::vector<SparseSearchResult> results;
  if (query.empty() || docs_.empty() || k == 0) return results;

  struct Scored {
    uint64_t id;
    float score;
  };
  std::vector<Scored> scored;
  // Scores accumulate term by term in ascending term order, each as qw * w + score in 32 bits.
  // Ids are dense unless many documents were deleted: then a hash map replaces the array.
  const bool dense = next_id_ <= 4 * docs_.size() + 4096;
  if (dense) {
    const size_t n = static_cast<size_t>(next_id_);
    // The arrays only grow. New marks take the current epoch, which is incremented just below, so
    // they never read as this search's marks.
    if (scratch_score_.size() < n) {
      scratch_score_.resize(n);
      scratch_mark_.resize(n, scratch_epoch_);
    }
    if (++scratch_epoch_ == 0) {  // marks of 2^32 searches ago could match again
      std::fill(scratch_mark_.begin(), scratch_mark_.end(), 0);
      scratch_epoch_ = 1;
    }
    const uint32_t epoch = scratch_epoch_;
    float* acc = scratch_score_.data();
    uint32_t* mark = scratch_mark_.data();
    std::vector<uint64_t>& touched = scratch_touched_;
    touched.clear();
    for (const SparseVector::Entry& q : query.entries()) {
      auto list = postings_.find(q.term);
      if (list == postings_.end()) continue;
      for (const Posting& p : list->second) {
        const size_t d = static_cast<size_t>(p.doc);
        // A mark from an earlier search means the slot holds a stale score. The slot is reset and
        // the id recorded, so touched lists each scored document once.
        if (mark[d] != epoch) {
          mark[d] = epoch;
          acc[d] = 0.0f;
          touched.push_back(p.doc);
        }
        acc[d] = q.weight * p.weight + acc[d];
      }
    }
    scored.reserve(touched.size());
    for (uint64_t d : touched) scored.push_back({d, acc[static_cast<size_t>(d)]});
  } else {
    std::unordered_map<uint64_t, float> acc;
    for (const SparseVector::Entry& q : query.entries()) {
      auto list = postings_.find(q.term);
      if (list == postings_.end()) continue;
      for (const Posting& p : list->second) {
        // operator[] starts an unseen document at 0.
        float& s = acc[p.doc];
        s = q.weight * p.weight + s;
      }
    }
    scored.reserve(acc.size());
    for (const auto& [d, s] : acc) scored.push_back({d, s});
  }

  // Weights are positive, so no score is NaN and this is a strict total order.
  auto better = [](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.id < b.id;
  };
  // partial_sort orders only the best n when fewer than all are wanted. Because better is a strict
  // total order, it gives the same first n as a full sort.
  const size_t n = std::min(k, scored.size());
  if (n < scored.size()) {
    std::partial_sort(scored.begin(), scored.begin() + static_cast<ptrdiff_t>(n), scored.end(), better);
  } else {
    std::sort(scored.begin(), scored.end(), better);
  }
  results.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    auto key = id_to_key_.find(scored[i].id);
    results.push_back({key != id_to_key_.end() ? key->second : std::to_string(scored[i].id), scored[i].id,
                       scored[i].score});
  }
  return results;
}

float SparseVectorStore::mean_weights_per_document() const {
  if (docs_.empty()) return 0.0f;
  // posting_count_ equals the total number of entries over all documents, so 3 documents with 10
  // postings give 3.333.
  return static_cast<float>(posting_count_) / static_cast<float>(docs_.size());
}

const SparseVector* SparseVectorStore::document(uint64_t id) const {
  auto it = docs_.find(id);
  // The pointer refers to the vector held in docs_ and stays valid until that document is removed
  // or the store is destroyed.
  return it != docs_.end() ? &it->second : nullptr;
}

std::optional<uint64_t> SparseVectorStore::id_of(std::string_view key) const {
  // The map is keyed by std::string, so each lookup builds a temporary string from the view.
  auto it = key_to_id_.find(std::string(key));
  if (it == key_to_id_.end()) return std::nullopt;
  return it->second;
}

}  // namespace vorn
