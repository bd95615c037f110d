/*
 * VornDB: the C interface.
 *
 * Every object is named by its path text on every call; there are no handles, no start-up or
 * shut-down call and no callbacks. Each call runs on the caller's thread and reports through
 * an integer code, values written through out-pointers, and buffers that the library allocates
 * and the caller hands back, exactly once, to the release function named beside the export,
 * passing the length or count reported with it.
 *
 * Text arguments (paths, keys, texts) are NUL-terminated UTF-8 and must not be NULL. A data
 * pointer may be NULL only together with a length or count of 0. A NULL or invalid argument is
 * refused before anything is locked, read, allocated or written.
 */
#ifndef VORNDB_VORNDB_H_
#define VORNDB_VORNDB_H_

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#if defined(VORN_BUILDING_LIBRARY)
#define VORN_API __declspec(dllexport)
#else
#define VORN_API __declspec(dllimport)
#endif
#else
#define VORN_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Release functions. Each hands back one buffer the library produced. None of them reports
 * anything or takes a lock; each ignores a NULL pointer.
 */

/* Releases a text of `len` bytes plus its NUL (len + 1 bytes); a text of length 0 is still a
 * one-byte buffer and is released. */
VORN_API void VORN_free_text(char* text, size_t len);
/* Releases `len` bytes; does nothing when `len` is 0. */
VORN_API void VORN_free_bytes(uint8_t* data, size_t len);
/* Releases `dims` floats; does nothing when `dims` is 0. */
VORN_API void VORN_free_vector(float* data, uint16_t dims);
/* Releases `len` doubles; does nothing when `len` is 0. */
VORN_API void VORN_free_tensor(double* data, size_t len);
/* Releases each non-NULL keys[i] for i below `count`, then the array; does nothing when
 * `count` is 0. */
VORN_API void VORN_free_keys(char** keys, size_t count);
/* Releases a NUL-terminated JSON text. */
VORN_API void VORN_free_json(char* json);

/*
 * Key/value databases: one append-only log file per path.
 *
 * Return codes: 1 success (or an entry offset, or a count); -1 nothing is open under the
 * path's canonical form; -2 bad argument; 0 any other failure (the path cannot be resolved,
 * empty key, key of 65,535 bytes or more, I/O or decode error); -5 key absent or deleted;
 * -6 the value is of another type; -100 internal failure. The int64_t exports return the same
 * codes in 64 bits. Pointer results are NULL on every failure.
 *
 * A path and its relative, "./" and absolute spellings, and a symbolic link to it, name one
 * database. All calls of this family in the process are serialised.
 *
 * Path canonicalisation runs on every call, so a link retargeted or a directory renamed between
 * two calls is always seen. On Linux the answer for a path without symbolic links comes from a
 * cache (an inotify instance and the mount table watched through one epoll descriptor, all
 * close-on-exec) that serves paths whose directories every class may search, or that belong to
 * the process's effective user. It notices a host closing its inotify or epoll descriptor, but
 * not the mount table's descriptor closed alone, a later change of the process's mount namespace
 * or root directory (unshare, setns, chroot), or a child made by a raw clone that calls the
 * library: a host that does such things sets the environment variable VORN_PATH_CACHE=off before
 * its first call, and every path is then resolved by the system. The README's "Paths and the
 * path cache" gives the details.
 */

/* Opens (creating when missing) the log at `path` with every write synced. Returns 1 when
 * opened or already open (the open database stays as it is), 0 on failure, -2, -100. */
VORN_API int32_t VORN_open(const char* path);
/* As VORN_open; writes are synced when `sync_on_write` is non-zero. */
VORN_API int32_t VORN_open_with_config(const char* path, int32_t sync_on_write);
/* Syncs the file fully and closes the database. Returns 1, -1, 0 (also when the final sync
 * failed: the database is closed anyway), -2, -100. */
VORN_API int32_t VORN_close(const char* path);
/* Rewrites the file with the current value of each live key. Returns 1, -1, 0, -2, -100; 0 also,
 * with nothing changed, while another process has the log open (compaction needs it alone). */
VORN_API int32_t VORN_compact(const char* path);

/* The five puts return the file offset of the new entry (0 or more; the first entry of a log
 * has offset 0, so 0 alone does not tell success from failure), or -1, -2, -100. */
VORN_API int64_t VORN_put_float(const char* path, const char* key, double value);
VORN_API int64_t VORN_put_int(const char* path, const char* key, int64_t value);
/* -2 also when `text` is NULL or not UTF-8. */
VORN_API int64_t VORN_put_text(const char* path, const char* key, const char* text);
/* Stores the `len` bytes at `data` (empty when `len` is 0). */
VORN_API int64_t VORN_put_bytes(const char* path, const char* key, const uint8_t* data, size_t len);
/* Stores the `dims` floats at `data` with dimension count `dims`. */
VORN_API int64_t VORN_put_vector(const char* path, const char* key, const float* data, uint16_t dims);
/* Appends `count` floats in order with one sync; returns `count` (0 for an empty batch), or
 * 0 on failure, -1, -2, -100. */
VORN_API int64_t VORN_put_floats_batch(const char* path, const char* key, const double* values, size_t count);
/* Appends a tombstone (also for a key never written). Returns 1, -1, 0, -2, -100. */
VORN_API int32_t VORN_delete(const char* path, const char* key);

/* Reads a float value into *out_value. Returns 1, -1, 0, -2, -5, -6, -100; *out_value is
 * written only on 1. */
VORN_API int32_t VORN_get_float(const char* path, const char* key, double* out_value);
/* Reads an integer value into *out_value; codes as VORN_get_float. */
VORN_API int32_t VORN_get_int(const char* path, const char* key, int64_t* out_value);
/* A text value as a new buffer of *out_len bytes plus a NUL (never NULL for a text value,
 * also an empty one); release with VORN_free_text(text, *out_len). NULL on failure, with
 * *out_len = 0 unless an argument was bad. */
VORN_API char* VORN_get_text(const char* path, const char* key, size_t* out_len);
/* A non-empty bytes value as a new buffer of *out_len bytes; release with
 * VORN_free_bytes(data, *out_len). NULL with *out_len = 0 for an empty value and on failure
 * (out_len untouched when an argument was bad). */
VORN_API uint8_t* VORN_get_bytes(const char* path, const char* key, size_t* out_len);
/* A vector value: *out_dims its dimension count, *out_data a new array of *out_dims floats
 * (NULL when 0); release with VORN_free_vector(data, *out_dims). Returns 1, -1, 0, -2, -5, -6,
 * -100; on -1, 0, -5 and -6 writes NULL and 0. */
VORN_API int32_t VORN_get_vector(const char* path, const char* key, float** out_data, uint16_t* out_dims);
/* Every float the key has held, in write order (other types left out, deletions not undone),
 * as a new array of *out_len doubles; release with VORN_free_tensor(data, *out_len). NULL with
 * *out_len = 0 when there are none and on failure (untouched when an argument was bad). */
VORN_API double* VORN_get_history_tensor(const char* path, const char* key, size_t* out_len);
/* Returns 1 when the key has a live value, 0 when not (and on failure), -1, -2, -100. */
VORN_API int32_t VORN_exists(const char* path, const char* key);
/* The live keys as a new array of *out_count NUL-terminated texts, in no set order; release
 * with VORN_free_keys(keys, *out_count). NULL with *out_count = 0 when there are none and on
 * failure (untouched when an argument was bad). */
VORN_API char** VORN_keys(const char* path, size_t* out_count);

/*
 * Vector stores: dense vectors of one dimension (64 to 8192) under text keys, kept in a log
 * file at `path` and searched exactly, or through a graph that is built automatically once the
 * store holds 10,000 keys and saved beside the file (path + ".hnsw").
 *
 * Return codes: 1 success (or a count); -1 nothing is open under the path's canonical form;
 * -2 bad argument, also a path that cannot be resolved; 0 the operation failed; -100 internal
 * failure. Counts above the 32-bit range are truncated. A metric is 1 Euclidean, 2 DotProduct,
 * anything else Cosine. All calls of this family in the process are serialised.
 */

/* Opens (creating when missing) the store at `path` with every write synced and registers it,
 * replacing (and saving the changed graph of) a store open under the same path. Vectors the
 * file holds of other lengths stay and are scored over the length they share with the query; a
 * graph file of other dims is ignored. Returns 1, 0 (dims outside 64..8192, the file cannot be
 * opened; on 0 nothing is written and a store open under the path stays registered), -2, -100. */
VORN_API int32_t VORN_vector_store_new(const char* path, uint16_t dims, int32_t metric);
/* As VORN_vector_store_new; writes are synced when `sync_on_write` is non-zero. */
VORN_API int32_t VORN_vector_store_new_with_config(const char* path, uint16_t dims, int32_t metric,
                                                   int32_t sync_on_write);
/* Stores the `dims` floats at `vector` under `key` (`vector` may be NULL only when `dims` is 0).
 * The file holds it under "vec/" followed by the key, so keys of 65,531 bytes or more are
 * refused. Returns 1, 0 (dims differ from the store's, key too long, write failure, failed
 * graph build or save), -1, -2, -100. */
VORN_API int32_t VORN_vector_store_insert(const char* path, const char* key, const float* vector, uint16_t dims);
/* Stores `count` rows of `dims` floats from `vectors` under keys[0 .. count-1], in order; the
 * graph is not updated. Returns the number of keys new to the store, 0 on failure (rows before
 * the failing one stay stored), -1, -2 (also any NULL or non-UTF-8 key: nothing is stored),
 * -100 (also `dims` 0). */
VORN_API int32_t VORN_vector_store_insert_batch(const char* path, const char* const* keys, const float* vectors,
                                                uint16_t dims, size_t count);
/* As VORN_vector_store_insert_batch, but never builds the graph or saves it. */
VORN_API int32_t VORN_vector_store_insert_batch_fast(const char* path, const char* const* keys,
                                                     const float* vectors, uint16_t dims, size_t count);
/* The `k` stored vectors nearest to the `dims` floats at `query`, nearest first, as a compact
 * JSON array of {"key":...,"score":...,"vector":[...]} (numbers widened to 64 bits, null when
 * not finite) in *out_json; release with VORN_free_json. Returns the number of results (0 with
 * "[]" for none); on 0 for a failure, -1, -2 and -100 *out_json is left untouched. */
VORN_API int32_t VORN_vector_store_search(const char* path, const float* query, uint16_t dims, size_t k,
                                          char** out_json);
/* Builds the graph from every stored vector and saves it. Returns 1, 0, -1, -2, -100. */
VORN_API int32_t VORN_vector_store_build_index(const char* path);
/* Returns 1 when the store holds a graph, 0 when not, -1, -2, -100. */
VORN_API int32_t VORN_vector_store_has_index(const char* path);
/* Saves a changed graph. Returns 1 (also with nothing to save), 0, -1, -2, -100. The store is
 * found through the canonical form of an existing file, else the path text as passed. */
VORN_API int32_t VORN_vector_store_flush(const char* path);
/* Saves a changed graph (a failure is only warned about on standard error) and closes the
 * store. Returns 1, -1, -2, -100; the path is resolved as by VORN_vector_store_flush. */
VORN_API int32_t VORN_vector_store_close(const char* path);

/*
 * Memory-mapped vector stores: dense vectors of one dimension (64 to 8192) under text keys,
 * appended to one memory-mapped file at `path` and searched exactly, or through a graph that is
 * built automatically once the store holds 10,000 keys and saved beside the file. The file's
 * header is brought up to date only by a checkpoint (flush, close, replacement by a later new,
 * or every 30 seconds from inserts into a store with a graph): entries appended after the last
 * checkpoint are not seen by a later open. Stores still registered at process exit are not
 * checkpointed.
 *
 * Stores are named by the path text exactly as passed; a second spelling of a file that another
 * store of this process has open is refused (0, the file untouched). Return codes: 1 success (or a count); -1 nothing is registered under the
 * path; -2 bad argument (NULL pointer, text that is not UTF-8); -6 dims differ from the store's
 * (insert and search); 0 the operation failed; -100 internal failure. A metric is 1 Euclidean,
 * 2 DotProduct, anything else Cosine. All calls of this family in the process are serialised.
 */

/* Creates or opens the store file at `path`, pre-sized (its space reserved) for
 * `initial_capacity` vectors, and registers it, replacing (after checkpointing it) a store
 * registered under the same text. Returns 1, 0 (dims outside 64..8192, the file cannot be opened
 * or reserved or is not a store file of these dims, another spelling of it is open, the
 * checkpoint of the store it would replace failed; a store already registered stays, a file this
 * call created is removed), -2, -100. */
VORN_API int32_t VORN_mmap_vector_store_new(const char* path, uint16_t dims, int32_t metric, size_t initial_capacity);
/* Appends the `dims` floats at `vector` under `key`; a key already stored is left as it is.
 * Returns 1 (also for a stored key), -6, 0 (key over 65,535 bytes, file growth such as a full
 * disk: the store keeps working; failed graph build or save), -1, -2, -100. */
VORN_API int32_t VORN_mmap_vector_store_insert(const char* path, const char* key, const float* vector, uint16_t dims);
/* Appends `count` rows of `dims` floats from `vectors` under keys[0 .. count-1], in order,
 * skipping keys already stored; the graph is not updated. Returns the number appended, 0 on
 * failure (also dims differing from the store's; rows before the failing one stay appended), -1,
 * -2 (also count 0 and any NULL or non-UTF-8 key: nothing is appended), -100. */
VORN_API int32_t VORN_mmap_vector_store_insert_batch(const char* path, const char* const* keys, const float* vectors,
                                                     uint16_t dims, size_t count);
/* The `k` stored vectors nearest to the `dims` floats at `query`, nearest first, as a compact
 * JSON array of {"key":...,"score":...} (scores widened to 64 bits, null when not finite) in
 * *out_json with its length in bytes in *out_len; release with VORN_free_json. Returns the
 * number of results ("[]" for none); on -6, 0, -1, -2 and -100 *out_json and *out_len are left
 * untouched. */
VORN_API int32_t VORN_mmap_vector_store_search(const char* path, const float* query, uint16_t dims, size_t k,
                                               char** out_json, size_t* out_len);
/* Builds the graph from every stored vector and saves it. Returns 1, 0, -1, -2, -100. */
VORN_API int32_t VORN_mmap_vector_store_build_index(const char* path);
/* Checkpoints: writes the header, flushes the file and saves a changed graph. Returns 1, 0, -1,
 * -2, -100. */
VORN_API int32_t VORN_mmap_vector_store_flush(const char* path);
/* Checkpoints and closes the store. Returns 1, 0 (the checkpoint failed: the store stays
 * registered and intact), -1, -2, -100. */
VORN_API int32_t VORN_mmap_vector_store_close(const char* path);
/* The number of stored keys, -1, -2, -100. */
VORN_API int64_t VORN_mmap_vector_store_len(const char* path);

/*
 * Sparse vector stores: documents of (term id, weight) pairs under text keys, kept in memory
 * under a name the caller chooses and searched by dot product. Only svs_open and svs_save
 * touch a file. A vector is given as `count` pairs (indices[i], values[i]): weights not greater
 * than 0 (and NaN) are dropped, and a repeated term keeps its last accepted weight; `indices`
 * and `values` must be non-NULL even when `count` is 0.
 *
 * Return codes: 1 success (or a document id or count); 0 only from svs_exists; -1 bad argument
 * (a NULL pointer, a text that is not UTF-8); -3 no store under the name, or (svs_delete) no
 * document under the key; -4 a store is already registered under the name; -100 a load or save
 * failure, or an internal failure. All calls of this family in the process are serialised.
 */

/* Registers an empty store under `name`. Returns 1, -4, -1, -100. */
VORN_API int32_t svs_new(const char* name);
/* Loads the store file at `path` and registers it under `name` (the file is not read when the
 * name is taken). Returns 1, -4, -100 (the file cannot be read or is damaged), -1. */
VORN_API int32_t svs_open(const char* name, const char* path);
/* Writes the store to `path` (through path + ".tmp", renamed when complete; not synced).
 * Returns 1, -3, -100, -1. */
VORN_API int32_t svs_save(const char* name, const char* path);
/* Removes and releases the store without saving it. Returns 1, -3, -1, -100. */
VORN_API int32_t svs_close(const char* name);
/* Returns 1 when a store is registered under `name`, 0 when not, -1, -100. */
VORN_API int32_t svs_exists(const char* name);
/* The number of documents, or -3, -1, -100. */
VORN_API int64_t svs_len(const char* name);
/* Stores the vector as a new document under `key`, replacing the key's earlier document, and
 * returns its id (0 or more; ids are never reused), or -3, -1, -100. */
VORN_API int64_t svs_index(const char* name, const char* key, const uint32_t* indices, const float* values,
                           uint32_t count);
/* Deletes the document under `key`. Returns 1, -3 (also when no document has the key), -1, -100. */
VORN_API int32_t svs_delete(const char* name, const char* key);
/* The at most `k` documents with the largest dot product with the query, best first (equal
 * scores by ascending id): *out_count = n, out_keys[0 .. n-1] new keys (a document without a
 * key as its id in decimal; an entry is NULL when memory ran out), each released with
 * svs_free_key, and out_scores[0 .. n-1]. Both arrays need room for `k` entries; entries past n
 * are not touched. Returns 1, -3, -1, -100 (nothing written). */
VORN_API int32_t svs_search(const char* name, const uint32_t* indices, const float* values, uint32_t count, uint32_t k,
                            char** out_keys, float* out_scores, uint32_t* out_count);
/* Writes the document, term and posting counts (cut to 32 bits) and the mean number of weights
 * per document (0 for an empty store). Returns 1, -3, -1, -100. */
VORN_API int32_t svs_stats(const char* name, uint32_t* out_docs, uint32_t* out_terms, uint32_t* out_postings,
                           float* out_avg_nnz);
/* Releases one key handed out by svs_search; NULL is ignored. */
VORN_API void svs_free_key(char* key);

/*
 * Gravity-well indexes: approximate nearest-neighbour search over dense vectors of one dimension
 * (64 to 8192), kept in one memory-mapped file at `path`. Vectors are filed under the leaves of
 * a tree of attractors built from sample vectors (VORN_gwi_initialize); a search compares the
 * query exactly with the vectors filed under a few leaves. Distances are cosine (1 - cosine
 * similarity). The file's header is rewritten only by VORN_gwi_initialize, VORN_gwi_flush and
 * VORN_gwi_close (or replacement by a later new or open): entries appended after it are not seen
 * by a later open. Indexes still registered at process exit are not closed.
 *
 * Indexes are named by the path text exactly as passed; a second spelling of a file that another
 * index of this process has open is refused (0, the file untouched). Return codes: 1 success (or a count);
 * 0 the operation failed; -1 nothing is registered under the path; -2 bad argument (NULL
 * pointer, text that is not UTF-8); -100 internal failure, also `dims` 0 where rows are split.
 * All calls of this family in the process are serialised.
 */

/* Creates (or truncates) the index file at `path` for `dims`-float vectors, `branching`
 * children per attractor (16 when 0), `levels` levels below the root (3 when 0) and sized for
 * `initial_capacity` entries (10000 when 0), and registers it, replacing an index registered
 * under the same text. Returns 1, 0 (dims outside 64..8192, more than 65536 leaves, I/O
 * failure such as a full disk: a file this call created is removed; another spelling of the
 * file is open; a registered index stays unless its file was already truncated), -2, -100. */
VORN_API int32_t VORN_gwi_new(const char* path, uint16_t dims, uint16_t branching, uint8_t levels,
                              size_t initial_capacity);
/* Opens the existing index file at `path` and registers it, replacing (after checkpointing it) an
 * index registered under the same text. Returns 1, 0 (missing or damaged file, another spelling
 * of it is open, the replaced index's checkpoint failed: nothing changes), -2, -100. */
VORN_API int32_t VORN_gwi_open(const char* path);
/* Builds the attractor tree from `count` sample rows of `dims` floats at `vectors` and writes it
 * with the header. Returns 1, 0 (count 0, dims differ from the index's, I/O failure), -1, -2,
 * -100 (also dims 0). */
VORN_API int32_t VORN_gwi_initialize(const char* path, const float* vectors, size_t count, uint16_t dims);
/* Files the `dims` floats at `vector` under `key`; inserting a key again files it again, and
 * the newest vector wins. Returns 1, 0 (before VORN_gwi_initialize, dims differ, key longer
 * than 65535 bytes, I/O failure), -1, -2, -100. */
VORN_API int32_t VORN_gwi_insert(const char* path, const char* key, const float* vector, uint16_t dims);
/* Inserts `count` rows of `dims` floats from `vectors` under keys[0 .. count-1], in order.
 * Returns `count`, 0 (empty batch, or an insert failed: the rows before it stay), -1, -2 (also
 * any NULL or non-UTF-8 key: nothing is inserted), -100 (also dims 0). */
VORN_API int32_t VORN_gwi_insert_batch(const char* path, const char* const* keys, const float* vectors,
                                       uint16_t dims, size_t count);
/* The `k` entries nearest to the `dims` floats at `query` among the vectors filed under the
 * `nprobe` nearest leaves (one leaf for nprobe 0 or 1), nearest first, as a compact JSON array
 * of {"key":...,"score":...} (the score widened to 64 bits, null when not finite) in *out_json;
 * release with VORN_free_json. A key filed twice may appear twice. Returns the number of
 * results (0 with "[]" for none); on 0 for a failure, -1, -2 and -100 *out_json is untouched. */
VORN_API int32_t VORN_gwi_search_nprobe(const char* path, const float* query, uint16_t dims, size_t k,
                                        size_t nprobe, char** out_json);
/* VORN_gwi_search_nprobe with nprobe 3. */
VORN_API int32_t VORN_gwi_search(const char* path, const float* query, uint16_t dims, size_t k, char** out_json);
/* The number of entries appended (a key inserted twice counts twice), -1, -2, -100. */
VORN_API int64_t VORN_gwi_len(const char* path);
/* Writes the mapped entries to disk, then the header that makes them visible to a later open,
 * then syncs the file. Returns 1, 0, -1, -2, -100. */
VORN_API int32_t VORN_gwi_flush(const char* path);
/* Flushes as VORN_gwi_flush does and closes the index. Returns 1, 0 (a write failed: the index
 * stays registered and intact), -1, -2, -100. */
VORN_API int32_t VORN_gwi_close(const char* path);

/*
 * Queries: an EQL text or an EMQ JSON document run against a database opened with VORN_open or
 * VORN_open_with_config. Parsing happens before any lock; planning and execution hold the
 * database registry lock, so a query is serialised with every key/value call.
 *
 * Return codes: 1 success; -10 a NULL or non-UTF-8 argument, a NULL out-pointer, or a query
 * that does not parse; -100 every failure after parsing (the path cannot be resolved, nothing
 * is open under it, the query cannot be planned, a read fails) and internal failures. On -10
 * and -100 nothing is written through the out-pointers.
 *
 * The result text is compact JSON:
 *   {"rows":[{"key":"a","value":{"Float":1.5},"timestamp":0},...],
 *    "metadata":{"execution_time_us":N,"rows_scanned":N,"rows_returned":N,"index_used":true}}
 * with each value as "Null", {"Float":x} (null when not finite), {"Int":n}, {"Text":"..."},
 * {"Bytes":[..]} or {"Vector":[[..],dims]}.
 *
 * docs/query.md describes both languages (statements, conditions, key patterns, operators,
 * aggregates) and the result text, with examples.
 */

/* Runs the EQL statement `query`. Returns 1 with the result text in *out_json (NUL-terminated)
 * and its length without the NUL in *out_len; release with VORN_query_free_result. -10, -100. */
VORN_API int32_t VORN_query_eql(const char* path, const char* query, char** out_json, size_t* out_len);
/* As VORN_query_eql for the EMQ document `emq_json`. */
VORN_API int32_t VORN_query_emq(const char* path, const char* emq_json, char** out_json, size_t* out_len);
/* Releases a result text of VORN_query_eql or VORN_query_emq; NULL does nothing. */
VORN_API void VORN_query_free_result(char* json);

/*
 * Cascade indexes: approximate nearest-neighbour search over dense vectors of one dimension,
 * held in memory and stored whole in one file at `path`. Hash tables send a vector to buckets,
 * and the vectors found there start a walk over a proximity graph. Distances are cosine
 * (1 - cosine similarity). The file is written by VORN_cascade_flush and when the index is
 * closed or replaced; indexes still registered at process exit are not saved.
 *
 * Indexes are named by the path text exactly as passed. Return codes: 1 success; 0 nothing is
 * registered under the path, or the operation failed; -2 bad argument (NULL pointer, text that
 * is not UTF-8, a batch count of 0); -100 internal failure. VORN_cascade_len answers every
 * failure with -1. All calls of this family in the process are serialised.
 */

/* Loads the index file at `path` when it exists, else makes an empty index of `dims`-float
 * vectors (nothing is written until a flush or close), and registers it under `path`. A
 * registered index under the same text is saved first and replaced. Returns 1, 0 (the path
 * cannot be inspected, the file cannot be read or is damaged, or the registered index cannot be
 * saved; a registered index stays as it was), -2, -100. */
VORN_API int32_t VORN_cascade_new(const char* path, uint16_t dims);
/* Stores the `dims` floats at `vector` under `key`; a key already present is left as it is.
 * Returns 1, 0 (not open, dims differ from the index's), -2, -100. */
VORN_API int32_t VORN_cascade_insert(const char* path, const char* key, const float* vector, uint16_t dims);
/* Inserts row i (the `dims` floats from vectors[i * dims]) under keys[i] for i below `count`,
 * skipping NULL or non-UTF-8 keys. Returns 1, 0 (not open, or an insert failed: the rows before
 * it stay), -2 (also count 0), -100. */
VORN_API int32_t VORN_cascade_insert_batch(const char* path, const char* const* keys, const float* vectors,
                                           uint16_t dims, size_t count);
/* Searches for the `k` nearest keys to the `dims` floats at `query`, probing `num_probes`
 * buckets per hash table with a beam of `ef`. Returns 1 with *out_json set to
 * [{"key":"..","score":d},..] (nearest first; release with VORN_free_json), 0 (not open, dims
 * differ; *out_json untouched), -2, -100. */
VORN_API int32_t VORN_cascade_search_params(const char* path, const float* query, uint16_t dims, size_t k,
                                            size_t num_probes, size_t ef, char** out_json);
/* VORN_cascade_search_params with 16 probes and a beam of 80. */
VORN_API int32_t VORN_cascade_search(const char* path, const float* query, uint16_t dims, size_t k, char** out_json);
/* The number of distinct keys in the index, or -1 (NULL or non-UTF-8 path, not open, failure). */
VORN_API int64_t VORN_cascade_len(const char* path);
/* Replaces the whole index file (a new file renamed over it, so a failure leaves the last good
 * one). Returns 1, 0 (not open, I/O failure), -2, -100. */
VORN_API int32_t VORN_cascade_flush(const char* path);
/* Saves the index file as VORN_cascade_flush does and unregisters the index. Returns 1, 0 (not
 * open, or the save failed: the index stays registered and intact), -2, -100. */
VORN_API int32_t VORN_cascade_close(const char* path);

/*
 * Model registries: trained models kept as byte strings, grouped by model name and numbered by
 * version (1, 2, ...; gaps are never filled), each version with the SHA-256 checksum of its
 * bytes, caller metadata and a stage, in one log file at `path` (every write synced). A load
 * checks the bytes against the checksum. Registries still registered at process exit need no
 * closing.
 *
 * Registries are named by the path text exactly as passed. Return codes: 1 success (or a
 * count); 0 the operation failed (I/O error, damaged record, checksum mismatch, a name too long
 * for a key, no version number left after 4294967295); -1 nothing is registered under the path;
 * -2 bad argument (NULL pointer, text that is not UTF-8, NULL data with a non-zero length);
 * -5 no such model or version; -100 internal failure. Nothing is written through the
 * out-pointers unless the call returns 1 (or a count). All calls of this family in the process
 * are serialised.
 *
 * Stage codes: 0 Development, 1 Staging, 2 Production, 3 Archived; 4 or more mean Development.
 * A version's record is the compact JSON text
 *   {"name":"..","version":n,"created_at":seconds,"checksum":"64 hex digits","size_bytes":n,
 *    "metadata":{"..":"..",..},"stage":"Development"}
 */

/* Opens (creating when missing) the registry file at `path` and registers it, replacing a
 * registry registered under the same text. Returns 1, 0 (the file cannot be opened or read; a
 * registered registry stays), -2, -100. */
VORN_API int32_t VORN_model_registry_open(const char* path);
/* Saves the `len` bytes at `data` as the next version of `name` in stage Development, with the
 * metadata of `metadata_json`: a JSON object of string values (NULL, or a text that is not such
 * an object, gives no metadata; a repeated name keeps its last value). Returns 1 with the new
 * version in *out_version and its checksum (64 lower-case hex digits) in *out_checksum with 64
 * in *out_checksum_len; release with VORN_free_text(checksum, 64). 0, -1, -2, -100. Saves to one
 * file number their versions one at a time, also across processes: a version goes to one save. */
VORN_API int64_t VORN_model_save(const char* path, const char* name, const uint8_t* data, size_t len,
                                 const char* metadata_json, uint32_t* out_version, char** out_checksum,
                                 size_t* out_checksum_len);
/* Loads version `version` of `name` (the latest for 0) and checks its checksum. Returns 1 with
 * the bytes in *out_data (NULL for none) and their count in *out_len, release with
 * VORN_free_bytes(data, len); and the version's record in *out_meta ("{}" when it cannot be
 * written) with its length in *out_meta_len, release with VORN_free_text(meta, len). -5 (no
 * such model or version), 0 (checksum mismatch, damaged record, I/O error), -1, -2, -100. */
VORN_API int32_t VORN_model_load(const char* path, const char* name, uint32_t version, uint8_t** out_data,
                                 size_t* out_len, char** out_meta, size_t* out_meta_len);
/* Lists the versions of `name` as a compact JSON array of their records, ascending by version
 * ("[]" for none), in *out_json with its length in *out_len; release with VORN_free_json.
 * Returns the number of versions (0 for none), or 0 for a failure with nothing written, -1,
 * -2, -100. */
VORN_API int32_t VORN_model_list(const char* path, const char* name, char** out_json, size_t* out_len);
/* Moves version `version` of `name` to stage `stage` (codes above); any stage may follow any
 * other. Returns 1, -5 (no such model or version), 0, -1, -2, -100. */
VORN_API int32_t VORN_model_set_stage(const char* path, const char* name, uint32_t version, uint32_t stage);

/*
 * Experiment trackers: training runs of named experiments in one log file at `path` (every
 * write synced). A run has a generated id (a version-4 UUID, 36 characters), start and end
 * times, a status, text parameters and tags, numeric metric points and byte artifacts. Trackers
 * still registered at process exit need no closing.
 *
 * Trackers are named by the path text exactly as passed. Return codes: 1 success; 0 the
 * operation failed (the run has ended, I/O error, damaged record, a name too long for a key);
 * -1 nothing is registered under the path; -2 bad argument (NULL pointer, text that is not
 * UTF-8, NULL data with a non-zero length); -5 no run has that id; -100 internal failure. All
 * calls of this family in the process are serialised.
 *
 * Status codes: 0 Running, 1 Completed, 2 Failed, 3 Killed; 4 or more mean Completed. A run
 * ended as Completed, Failed or Killed takes no further parameters, metrics, artifacts or end;
 * one ended as Running records its end time and stays open.
 */

/* Opens (creating when missing) the tracker file at `path` and registers it, replacing a
 * tracker registered under the same text. Returns 1, 0 (the file cannot be opened or read; a
 * registered tracker stays), -2, -100. */
VORN_API int32_t VORN_exp_tracker_open(const char* path);
/* Starts a run of `experiment` with the tags of `tags_json`: a JSON array of strings (NULL, or a
 * text that is not such an array, gives no tags). Returns 1 with the run id in *out_run_id and
 * 36 in *out_len; release with VORN_free_text(id, 36). 0, -1, -2, -100. */
VORN_API int32_t VORN_exp_start_run(const char* path, const char* experiment, const char* tags_json,
                                    char** out_run_id, size_t* out_len);
/* Sets parameter `key` of the run to `value`, replacing an earlier value. Returns 1, -5, 0, -1,
 * -2, -100. */
VORN_API int32_t VORN_exp_log_param(const char* path, const char* run_id, const char* key, const char* value);
/* Records `value` for metric `key` of the run at `step`; a negative step stands for the current
 * time in microseconds since the Unix epoch. The same key and step again replaces the value.
 * Returns 1, -5, 0, -1, -2, -100. */
VORN_API int32_t VORN_exp_log_metric(const char* path, const char* run_id, const char* key, double value,
                                     int64_t step);
/* Stores the `len` bytes at `data` as artifact `name` of the run, replacing an earlier one of
 * that name. Returns 1, -5, 0, -1, -2, -100. */
VORN_API int32_t VORN_exp_log_artifact(const char* path, const char* run_id, const char* name, const uint8_t* data,
                                       size_t len);
/* Ends the run with status `status` (codes above) at the current time. Returns 1, -5, 0, -1,
 * -2, -100. */
VORN_API int32_t VORN_exp_end_run(const char* path, const char* run_id, uint32_t status);

/*
 * Feature stores: feature values of entities, grouped in feature groups, appended to a log
 * database at `path` (under "__fs/<group>/<entity>/<feature>" keys, without sync) and served from
 * memory: the newest value of each feature from a row cache of 100,000 rows, values as of an event
 * time or by version from a time index, and the schema default when nothing is known. When the
 * log holds a schema registry (the "__fs_registry" key, only ever read), ingested rows of a
 * registered group are validated first. The cache and the time index start empty at every open:
 * values already in the log are not read back.
 *
 * Stores are named by the path text exactly as passed. Return codes: 1 success, and for the
 * three reads a 64-bit float value was found and written to *out_value; 0 nothing is open under
 * the path, the operation failed, or for the reads nothing was found or the value is not a
 * 64-bit float (an integer is never converted); -2 bad argument (NULL pointer, text that is not
 * UTF-8); -100 internal failure. *out_value is written only with 1. All calls of this family in
 * the process are serialised.
 */

/* Opens (creating when missing) the store at `path` and registers it; a store already open under
 * the same text is left as it is. Returns 1 (opened or already open), 0 (the log cannot be
 * opened), -2, -100. */
VORN_API int32_t VORN_fs_new(const char* path);
/* Appends the 64-bit float `value` of `feature` at event time `timestamp`. Returns 1, 0 (not
 * open, schema validation or write failure), -2, -100. */
VORN_API int32_t VORN_fs_ingest_float(const char* path, const char* group, const char* entity, const char* feature,
                                      double value, uint64_t timestamp);
/* As VORN_fs_ingest_float for the 64-bit integer `value`. */
VORN_API int32_t VORN_fs_ingest_int(const char* path, const char* group, const char* entity, const char* feature,
                                    int64_t value, uint64_t timestamp);
/* The newest cached value of `feature`, else its schema default. Returns 1, 0, -2, -100. */
VORN_API int32_t VORN_fs_serve_float(const char* path, const char* group, const char* entity, const char* feature,
                                     double* out_value);
/* The value with the greatest event time at or before `timestamp`. Returns 1, 0, -2, -100. */
VORN_API int32_t VORN_fs_get_at_timestamp(const char* path, const char* group, const char* entity,
                                          const char* feature, uint64_t timestamp, double* out_value);
/* A value by version over the distinct event times: 0 or -1 the newest, v >= 1 the v-th oldest,
 * v <= -2 the (-v)-th newest. Returns 1, 0 (also beyond either end), -2, -100. */
VORN_API int32_t VORN_fs_get_at_version(const char* path, const char* group, const char* entity,
                                        const char* feature, int64_t version, double* out_value);
/* Syncs the store's log to disk. Returns 1, 0 (not open, the sync failed), -2, -100. */
VORN_API int32_t VORN_fs_flush(const char* path);
/* Unregisters the store, syncs its log to disk and closes it. Returns 1, 0 (not open, or the
 * sync failed: the store is closed all the same), -2, -100. */
VORN_API int32_t VORN_fs_close(const char* path);

#ifdef __cplusplus
}
#endif

#endif /* VORNDB_VORNDB_H_ */
