// SparseVectorStore: an in-memory inverted index of sparse vectors answering top-k queries by
// dot product, and its file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/error.h"
#include "vector/sparse_vector.h"

namespace vorn {

struct SparseSearchResult {
  std::string key;  // the document's key, or its id in decimal when it has none
  uint64_t id;
  float score;      // dot product with the query; larger is more similar
};

// Documents (sparse vectors with a numeric id and optionally a text key) indexed by term.
// Invariants: (d, w) is in postings_[t] exactly when docs_[d] holds term t with weight w, and no
// list is empty; key_to_id_ and id_to_key_ are inverse maps; every document id and every id a
// key names is below next_id_, so a new document never takes an id already in use. Not
// synchronised: the caller serialises every access, searches included (they share scratch space).
class SparseVectorStore {
 public:
  SparseVectorStore() = default;

  // Stores `vector` as a new document without a key and returns its id. Ids start at 0 and are
  // never reused. Internal failure when every id has been handed out.
  uint64_t index(SparseVector vector);
  // As index(), under `key`; a document already under `key` is deleted first, so re-indexing a
  // key gives it a new id.
  uint64_t index_with_key(std::string_view key, SparseVector vector);
  // True when a document was removed.
  bool remove(std::string_view key);
  bool remove_by_id(uint64_t id);

  // The k documents with the largest dot product with `query`, best first; only documents
  // sharing a term with the query are scored. Equal scores are ordered by ascending id.
  std::vector<SparseSearchResult> search(const SparseVector& query, size_t k) const;

  uint64_t document_count() const { return docs_.size(); }
  uint64_t term_count() const { return postings_.size(); }
  uint64_t posting_count() const { return posting_count_; }
  // Mean number of weights per document, 0 without documents.
  float mean_weights_per_document() const;
  // The id the next document will get.
  uint64_t next_id() const { return next_id_; }
  const SparseVector* document(uint64_t id) const;
  std::optional<uint64_t> id_of(std::string_view key) const;

  // Writes the whole store to `path`: first to path + ".tmp", synced, renamed over `path` (a
  // symbolic link keeps its target) and the directory synced, so a failed save leaves any earlier
  // file at `path` as it was.
  // Errors: Io; IoMessage when a count does not fit the file's 32-bit fields.
  [[nodiscard]] Status save(const std::string& path) const;
  // Rebuilds a store from a file written by save(). Errors: Io (also a file that ends early),
  // IoMessage "Invalid SVS file magic", "Unsupported SVS version: N", a key that is not UTF-8,
  // "Failed to deserialize vector".
  [[nodiscard]] static Result<std::unique_ptr<SparseVectorStore>> load(const std::string& path);

 private:
  struct Posting {
    uint64_t doc;
    float weight;
  };

  void add_postings(uint64_t id, const SparseVector& vector);
  void bind_key(std::string key, uint64_t id);

  std::unordered_map<uint32_t, std::vector<Posting>> postings_;  // in indexing order
  std::unordered_map<uint64_t, SparseVector> docs_;
  std::unordered_map<std::string, uint64_t> key_to_id_;
  std::unordered_map<uint64_t, std::string> id_to_key_;
  uint64_t next_id_ = 0;
  uint64_t posting_count_ = 0;  // sum of the list lengths, also the weights of all documents

  // Search scratch kept between calls (a fresh array per query costs page faults): the score
  // of document d is scratch_score_[d] while scratch_mark_[d] == scratch_epoch_.
  mutable std::vector<float> scratch_score_;
  mutable std::vector<uint32_t> scratch_mark_;
  mutable std::vector<uint64_t> scratch_touched_;
  mutable uint32_t scratch_epoch_ = 0;
};

}  // namespace vorn
