// Files, the only way the rest of the library touches the file system.
// Paths are UTF-8 text (on POSIX, the bytes as given).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "util/error.h"

#ifndef _WIN32
#include <sys/types.h>
#include <unistd.h>
#endif

namespace vorn::platform {

struct FileIdentity;

enum class OpenMode {
  ReadOnly,         // must exist
  ReadWrite,        // must exist
  ReadWriteCreate,  // created (0666 before the process mask) when missing, never truncated
  ReadWriteTruncate,  // created when missing, truncated to 0 bytes
};

// An open file. Move-only; closing happens in the destructor or close().
// Every error is VornError::io with the operating system's description.
class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  [[nodiscard]] static Result<File> open(const std::string& path, OpenMode mode);
  // Opens `path` for reading and writing (created, 0666 before the process mask, when missing
  // and `create` is set; never truncated) such that every append() lands at the end of the
  // file as it is at that moment, whatever other handles or processes wrote meanwhile.
  [[nodiscard]] static Result<File> open_for_append(const std::string& path, bool create);

  bool is_open() const;
  // Reads up to `n` bytes at `offset`, repeating short and interrupted reads; returns the number
  // read, which is below `n` only at end of file.
  [[nodiscard]] Result<size_t> read_at(uint64_t offset, void* buf, size_t n) const;
  // Reads exactly `n` bytes at `offset`; end of file first is an Io error ("unexpected end of file").
  [[nodiscard]] Status read_exact_at(uint64_t offset, void* buf, size_t n) const;
  // Writes all `n` bytes at `offset`, repeating short and interrupted writes. Inline where the
  // system takes a small write whole in one call: an append is then one call deep.
  [[nodiscard]] Status write_at(uint64_t offset, const void* buf, size_t n) {
#ifndef _WIN32
    const ssize_t put = ::pwrite(static_cast<int>(handle_), buf, n, static_cast<off_t>(offset));
    if (put >= 0 && static_cast<size_t>(put) == n) [[likely]] return {};
#endif
    // Writing the same bytes at the same place again is harmless.
    return write_all_at(offset, buf, n);
  }
  // Where an append() put its bytes: `written` of them, ending at offset `end`.
  struct Appended {
    size_t written = 0;
    uint64_t end = 0;
  };
  // On a file opened by open_for_append: writes the `n` bytes at the end of the file with one
  // system call, so that no other writer's bytes come between them, and tells where they landed
  // (they begin at end - n). On failure `out` tells which bytes reached the file before it
  // (none, or the first `written` of them, ending at `end`); the rest is not retried, since it
  // could no longer join them. Inline where the system allows: an append is then one call deep.
  // A caller that expects them at `expected` and sees the file's bytes there through `view` (a
  // FileView, read only once the write succeeded, when the file reaches over them unless it
  // was cut meanwhile) saves the call that asks where they landed: they landed there when the
  // bytes there are theirs (had another writer put the same bytes there, the caller's own would
  // follow them, as the entries of an append after them do).
  [[nodiscard]] Status append(const void* buf, size_t n, Appended& out, uint64_t expected = 0,
                              const uint8_t* view = nullptr) {
#ifndef _WIN32
    const ssize_t put = ::write(static_cast<int>(handle_), buf, n);
    if (put >= 0 && static_cast<size_t>(put) == n) [[likely]] {
      if (view != nullptr && std::memcmp(view, buf, n) == 0) [[likely]] {
        out = {n, expected + n};
        return {};
      }
      const off_t end = ::lseek(static_cast<int>(handle_), 0, SEEK_CUR);
      if (end >= 0) [[likely]] {
        out = {n, static_cast<uint64_t>(end)};
        return {};
      }
    }
    return append_slow(buf, n, put, out);
#else
    (void)expected;
    (void)view;
    return append_slow(buf, n, -1, out);
#endif
  }
  // append() of the `n` bytes at `buf` followed by the `m` bytes at `more`, as one write: the
  // system takes them from where they lie (POSIX: writev), so that a large value is written
  // without being copied next to its header first. Landing and failure as append().
  [[nodiscard]] Status append_gathered(const void* buf, size_t n, const void* more, size_t m, Appended& out);
  [[nodiscard]] Result<uint64_t> size() const;
  // The file's length as size() gives it, by the cheapest call the system has for it (a seek
  // to the end on POSIX; the position of later append() calls is unaffected).
  [[nodiscard]] Result<uint64_t> end_offset() const;
  [[nodiscard]] Result<FileIdentity> identity() const;
  [[nodiscard]] Status set_length(uint64_t length);
  // File data (and the metadata needed to read it back).
  [[nodiscard]] Status sync_data();
  // Data and all metadata.
  [[nodiscard]] Status sync_all();
  void close() noexcept;

  // The raw descriptor or handle, for the memory-mapping layer.
  intptr_t native_handle() const { return handle_; }

 private:
  friend class ChosenFile;
  explicit File(intptr_t handle) : handle_(handle) {}
  [[nodiscard]] Status write_all_at(uint64_t offset, const void* buf, size_t n);
  // append() after its first write (POSIX: `first` is what that write returned, errno its
  // error); on Windows, all of it.
  [[nodiscard]] Status append_slow(const void* buf, size_t n, intptr_t first, Appended& out);
  intptr_t handle_ = -1;
};

// A read-only mapping of a file's bytes [offset, offset + length), which may reach past the
// file's end: a byte there may be read only once the file has grown over it (reading it before,
// or after the file was cut below it, faults). Where the system cannot map past the end of a
// file (Windows) a view is always empty. Move-only; unmapped when destroyed or reset.
class FileView {
 public:
  FileView() = default;
  ~FileView() { reset(); }
  FileView(FileView&& other) noexcept { swap(other); }
  FileView& operator=(FileView&& other) noexcept {
    FileView(std::move(other)).swap(*this);
    return *this;
  }
  FileView(const FileView&) = delete;
  FileView& operator=(const FileView&) = delete;

  // A view from `offset` (rounded down to a page) of at least `length` bytes; empty when the
  // system refuses.
  static FileView map(const File& file, uint64_t offset, size_t length) noexcept;
  // The `n` bytes at `offset` when the view covers them, else null.
  const uint8_t* at(uint64_t offset, size_t n) const {
    if (offset < offset_ || offset - offset_ > length_ || n > length_ - (offset - offset_)) return nullptr;
    return data_ + (offset - offset_);
  }
  void reset() noexcept;

 private:
  void swap(FileView& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(offset_, o.offset_);
    std::swap(length_, o.length_);
  }
  const uint8_t* data_ = nullptr;
  uint64_t offset_ = 0;
  size_t length_ = 0;
};

// Replaces `to` with `from` atomically where the system allows. `from` may be open (its handles
// follow it); on Windows `to` must not be open anywhere, as the system refuses to replace an open
// file: close it first.
[[nodiscard]] Status rename_file(const std::string& from, const std::string& to);
[[nodiscard]] Status remove_file(const std::string& path);
// True when something exists at `path` (a broken link counts as absent).
bool path_exists(const std::string& path);

// What the file system records about a path (links followed).
struct FileMetadata {
  uint64_t size = 0;
  bool is_directory = false;
  uint64_t modified_micros = 0;  // last data change, microseconds since the Unix epoch (0 before it)
};
[[nodiscard]] Result<FileMetadata> file_metadata(const std::string& path);

// Whole-file saves. `replace_file` has `write` fill a new file beside the target (its name plus
// ".tmp", made as a ChosenFile below that takes the target's permissions), syncs it, renames it
// over the target and syncs the directory. The target is `path`, or the file a symbolic link at
// `path` leads to, so the link stays a link. On failure the earlier file is unchanged and the
// temporary one removed. `write` gets the new file open at length 0 and must leave it open.
// `file_exists` is false only when nothing is at `path` (or at a link's target); any other
// failure (permission denied, I/O error, a link loop) is an error.
[[nodiscard]] Status replace_file(const std::string& path, const std::function<Status(File&)>& write);
[[nodiscard]] Result<bool> file_exists(const std::string& path);
// A whole-file save of a new file: as replace_file, but the new file is put in place only where
// nothing stands at the target by then (the rename never replaces): true when it was, false
// (nothing changed, the temporary file removed) when something stood there.
[[nodiscard]] Result<bool> create_new_file(const std::string& path, const std::function<Status(File&)>& write);

// A file whose name the library chose (a temporary file, a side file such as ".hnsw"), written
// whole and then put in place. Such a name is never followed, and a file another writer is still
// writing there is never removed, cut or renamed:
// - The file is made exclusively (O_CREAT | O_EXCL | O_NOFOLLOW; CREATE_NEW and no reparse point
//   on Windows) and held exclusively from then until commit() or destruction: on POSIX an
//   advisory lock, flock(LOCK_EX), on its descriptor; on Windows a handle that shares nothing.
// - What already stands at the name is opened without following it. A file that can be locked
//   (on Windows: opened at all) belongs to no live writer and is removed, once the name is seen
//   to lead to that very file still (on Windows it is removed through the handle); a link, a
//   socket or a pipe is removed itself, its target left alone. A file that cannot be locked is
//   another writer's: create() fails with Io ("in use by another writer") and nothing changes;
//   so does one the process may not open (POSIX), which cannot be told from a live one. A file
//   system that has no such locks gets the removal alone.
// - commit() renames only while the name still leads to the file written.
// It is readable by its owner only while it is written (on Windows: a protected access list that
// grants the process's user alone; a file with nothing to be like is made with what the
// directory gives every file made there, which it keeps). finish() gives it what the caller's
// file `like` has (links followed), or, with nothing at `like`, 0666 before the process mask:
// - POSIX: the permission bits, the owner and group where the process may, and the access ACL
//   (the "system.posix_acl_access" attribute; a file without one gets none). Where the ACL cannot
//   be written, the group and other bits the ACL did not grant (to the owning group, to others)
//   are cleared, never widened. Where the group cannot be given, the file keeps the process's
//   group without the caller's group bits: the group permission bits and the set-group-ID bit are
//   cleared, and so are the owning group's permissions in a copied ACL. Where the owner cannot
//   be given, the set-user-ID bit is cleared.
// - Windows: the access control list and attributes of `like`.
// A ChosenFile that is not committed removes its file (only while its name still leads to it)
// when destroyed.
class ChosenFile {
 public:
  ~ChosenFile();
  ChosenFile(ChosenFile&& other) noexcept;
  ChosenFile& operator=(ChosenFile&&) = delete;
  ChosenFile(const ChosenFile&) = delete;
  ChosenFile& operator=(const ChosenFile&) = delete;

  // Errors: Io (the name cannot be cleared or created, the file there is in use by another
  // writer, `like` cannot be examined).
  [[nodiscard]] static Result<ChosenFile> create(const std::string& path, const std::string& like);

  const std::string& path() const { return path_; }
  // Open at length 0 until finish().
  File& file() { return file_; }
  // Gives the file its permissions and syncs it (data and metadata); file() is closed after it,
  // while the file stays held until commit() or destruction. Errors: Io.
  [[nodiscard]] Status finish();
  // Renames the finished file over `target` (a link at `target` is replaced, not followed) and
  // syncs the directory. Errors: Io, also when the name no longer leads to the file written;
  // when the rename fails the file is still this object's.
  [[nodiscard]] Status commit(const std::string& target);
  // As commit(), but only where nothing stands at `target`: false (the file still this object's)
  // when something does.
  [[nodiscard]] Result<bool> commit_if_absent(const std::string& target);
  // True once commit() has put the file in place (even when the directory sync then failed).
  bool placed() const { return placed_; }

 private:
  ChosenFile(std::string path, File file) : path_(std::move(path)), file_(std::move(file)) {}
  // The file's own handle, a duplicate of file()'s made at create(), kept whatever a writer does
  // with file(); -1 once the file is placed.
  intptr_t handle() const { return held_.native_handle(); }
  // Per system: the rename (without replacing when `replace` is false: `existed` then tells
  // whether something stood at `target`) and the removal of an uncommitted file.
  [[nodiscard]] Status place(const std::string& target, bool replace, bool& existed);
  void discard() noexcept;
  std::string path_;
  File file_;
  File held_;  // holds the file (the lock, the sharing) until it is committed or removed
  bool placed_ = false;
  // What `like` had when the file was made: on POSIX its permission bits (or, with nothing
  // there, the mode the file ends with), owner and group; on Windows its attributes and name.
  bool like_exists_ = false;
  uint32_t mode_ = 0;
  uint32_t owner_ = 0;
  uint32_t group_ = 0;
#ifdef _WIN32
  std::wstring like_;
#else
  // The access ACL of `like` as the attribute holds it; empty when it has none.
  std::string acl_;
#endif
};

// A whole-file save of a file whose name the library chose: `write` fills a ChosenFile at
// `path` + ".tmp" that takes the permissions of `like`, which is then renamed over `path` itself
// (a link standing at `path` is replaced, its target untouched). On failure the earlier file at
// `path` is unchanged and the temporary one removed. `write` gets the file open at length 0 and
// must leave it open.
[[nodiscard]] Status replace_chosen_file(const std::string& path, const std::string& like,
                                         const std::function<Status(File&)>& write);

// Space and identity, for files written through a mapping.
// Gives `file` at least `length` bytes whose blocks are allocated now (extending it with zeros
// when shorter; never shrinking it), so that no later store through a mapping of that range can
// find the disk full. Errors: Io (no space, a file-size limit) with the file's length unchanged
// or extended, never its content.
[[nodiscard]] Status reserve_space(File& file, uint64_t length);
// What names one file whichever path reached it: device and inode on POSIX, the volume serial
// number and the file index on Windows. File::identity() also fills `birth`, the creation time
// in nanoseconds where POSIX keeps one (0 otherwise), so that a file made after another was
// removed does not take the removed one's identity (inode numbers are given out again).
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t birth = 0;
  bool operator==(const FileIdentity&) const = default;
};
[[nodiscard]] Result<FileIdentity> file_identity(const File& file);
// The identity of the file at `path` (links followed). Errors: Io, also when nothing is there.
[[nodiscard]] Result<FileIdentity> path_identity(const std::string& path);

}  // namespace vorn::platform
