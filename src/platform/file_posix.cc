#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <sys/uio.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include "platform/file.h"

namespace vorn::platform {

namespace {

VornError os_error(int err) { return VornError::io(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"); }
VornError last_error() { return os_error(errno); }

// open(2) with `flags`, new files 0666 before the process mask, an interrupted call repeated;
// -1 with errno set on failure.
int open_retrying(const std::string& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

Result<File> File::open(const std::string& path, OpenMode mode) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case OpenMode::ReadOnly:
      flags |= O_RDONLY;
      break;
    case OpenMode::ReadWrite:
      flags |= O_RDWR;
      break;
    case OpenMode::ReadWriteCreate:
      flags |= O_RDWR | O_CREAT;
      break;
    case OpenMode::ReadWriteTruncate:
      flags |= O_RDWR | O_CREAT | O_TRUNC;
      break;
  }
  const int fd = open_retrying(path, flags);
  if (fd < 0) return fail(last_error());
  return File(fd);
}

Result<File> File::open_for_append(const std::string& path, bool create) {
  const int fd = open_retrying(path, O_CLOEXEC | O_RDWR | O_APPEND | (create ? O_CREAT : 0));
  if (fd < 0) return fail(last_error());
  return File(fd);
}

Status File::append_gathered(const void* buf, size_t n, const void* more, size_t m, Appended& out) {
  struct iovec parts[2] = {{const_cast<void*>(buf), n}, {const_cast<void*>(more), m}};
  ssize_t put;
  do {
    put = ::writev(static_cast<int>(handle_), parts, 2);
  } while (put < 0 && errno == EINTR);
  if (put >= 0 && static_cast<size_t>(put) == n + m) [[likely]] {
    const off_t end = ::lseek(static_cast<int>(handle_), 0, SEEK_CUR);
    if (end >= 0) [[likely]] {
      out = {n + m, static_cast<uint64_t>(end)};
      return {};
    }
  }
  out = {};
  if (put <= 0 && n + m != 0) {
    return fail(put < 0 ? last_error() : VornError::io("failed to write whole buffer"));
  }
  // Part of it reached the file (a full disk, a file size limit): where it ends tells the rest.
  out.written = static_cast<size_t>(put);
  off_t end = ::lseek(static_cast<int>(handle_), 0, SEEK_CUR);
  if (end < 0) {
    struct stat st {};
    if (::fstat(static_cast<int>(handle_), &st) != 0) return fail(last_error());
    end = st.st_size;
  }
  out.end = static_cast<uint64_t>(end);
  if (out.written == n + m) return {};
  return fail(VornError::io("write stopped after " + std::to_string(out.written) + " of " + std::to_string(n + m) +
                            " bytes (no space left on the device, or the file size limit reached)"));
}

Status File::append_slow(const void* buf, size_t n, intptr_t first, Appended& out) {
  const int fd = static_cast<int>(handle_);
  out = {};
  ssize_t put = static_cast<ssize_t>(first);
  int err = put < 0 ? errno : 0;
  // An interrupted write wrote nothing: try again.
  while (put < 0 && err == EINTR) {
    put = ::write(fd, buf, n);
    err = put < 0 ? errno : 0;
  }
  if (put <= 0 && n != 0) {
    // Nothing reached the file.
    return fail(put < 0 ? os_error(err) : VornError::io("failed to write whole buffer"));
  }
  out.written = static_cast<size_t>(put);
  off_t end = ::lseek(fd, 0, SEEK_CUR);
  if (end < 0) {
    // Never seen on a regular file; the file's length is the next best answer.
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(last_error());
    end = st.st_size;
  }
  out.end = static_cast<uint64_t>(end);
  if (out.written < n) {
    // A full disk or a file size limit stops a write short; the next one would say which.
    return fail(VornError::io("write stopped after " + std::to_string(out.written) + " of " + std::to_string(n) +
                              " bytes (no space left on the device, or the file size limit reached)"));
  }
  return {};
}

Result<uint64_t> File::end_offset() const {
  const off_t end = ::lseek(static_cast<int>(handle_), 0, SEEK_END);
  if (end < 0) return fail(last_error());
  return static_cast<uint64_t>(end);
}

bool File::is_open() const { return handle_ >= 0; }

FileView FileView::map(const File& file, uint64_t offset, size_t length) noexcept {
  FileView view;
  const auto page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  const uint64_t start = offset / page * page;
  const uint64_t span = offset - start + length;
  if (length == 0 || span > SIZE_MAX) return view;
  void* p = ::mmap(nullptr, static_cast<size_t>(span), PROT_READ, MAP_SHARED, static_cast<int>(file.native_handle()),
                   static_cast<off_t>(start));
  if (p == MAP_FAILED) return view;
  view.data_ = static_cast<const uint8_t*>(p);
  view.offset_ = start;
  view.length_ = static_cast<size_t>(span);
  return view;
}

void FileView::reset() noexcept {
  if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), length_);
  data_ = nullptr;
  offset_ = 0;
  length_ = 0;
}

Result<size_t> File::read_at(uint64_t offset, void* buf, size_t n) const {
  auto* p = static_cast<uint8_t*>(buf);
  size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(static_cast<int>(handle_), p + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

Status File::read_exact_at(uint64_t offset, void* buf, size_t n) const {
  VORN_ASSIGN_OR_RETURN(size_t got, read_at(offset, buf, n));
  if (got < n) return fail(VornError::io("unexpected end of file"));
  return {};
}

Status File::write_all_at(uint64_t offset, const void* buf, size_t n) {
  const auto* p = static_cast<const uint8_t*>(buf);
  size_t done = 0;
  while (done < n) {
    const ssize_t put = ::pwrite(static_cast<int>(handle_), p + done, n - done, static_cast<off_t>(offset + done));
    if (put < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    if (put == 0) return fail(VornError::io("failed to write whole buffer"));
    done += static_cast<size_t>(put);
  }
  return {};
}

Result<uint64_t> File::size() const {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) return fail(last_error());
  return static_cast<uint64_t>(st.st_size);
}

Result<FileIdentity> File::identity() const {
#ifdef STATX_BTIME
  struct statx stx {};
  if (::statx(static_cast<int>(handle_), "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &stx) == 0) {
    FileIdentity id{(static_cast<uint64_t>(stx.stx_dev_major) << 32) | stx.stx_dev_minor, stx.stx_ino, 0};
    if ((stx.stx_mask & STATX_BTIME) != 0) {
      id.birth = static_cast<uint64_t>(stx.stx_btime.tv_sec) * 1000000000u + stx.stx_btime.tv_nsec;
    }
    return id;
  }
  if (errno != ENOSYS) return fail(last_error());
#endif
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) return fail(last_error());
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), 0};
}

Status File::set_length(uint64_t length) {
  int rc;
  do {
    rc = ::ftruncate(static_cast<int>(handle_), static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(last_error());
  return {};
}

Status File::sync_data() {
  if (::fdatasync(static_cast<int>(handle_)) != 0) return fail(last_error());
  return {};
}

Status File::sync_all() {
  if (::fsync(static_cast<int>(handle_)) != 0) return fail(last_error());
  return {};
}

void File::close() noexcept {
  if (handle_ >= 0) {
    ::close(static_cast<int>(handle_));
    handle_ = -1;
  }
}

Status rename_file(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(last_error());
  return {};
}

Status remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return fail(last_error());
  return {};
}

bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<FileMetadata> file_metadata(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(last_error());
  FileMetadata out;
  out.size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
  out.is_directory = S_ISDIR(st.st_mode);
  if (st.st_mtim.tv_sec >= 0) {
    out.modified_micros = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000 + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000;
  }
  return out;
}

Result<bool> file_exists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return fail(last_error());
}

namespace detail {

namespace {

// The directory part of `path` as written: "." for a bare name, "/" for a name in the root.
std::string directory_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

Result<std::string> save_target(const std::string& path) {
  std::string current = path;
  // As many links as the system follows itself before it reports a loop.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT) return current;  // a new file, or a link to one not yet written
      return fail(last_error());
    }
    if (!S_ISLNK(st.st_mode)) return current;
    std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    ssize_t n;
    while ((n = ::readlink(current.c_str(), buf.data(), buf.size())) >= 0 && static_cast<size_t>(n) == buf.size()) {
      buf.resize(buf.size() * 2);  // the link changed since lstat
    }
    if (n < 0) return fail(last_error());
    const std::string link(buf.data(), static_cast<size_t>(n));
    current = link.starts_with('/') ? link : directory_of(current) + "/" + link;
  }
  return fail(os_error(ELOOP));
}

Status sync_directory_of(const std::string& path) {
  const std::string dir = directory_of(path);
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(last_error());
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  // Some file systems cannot sync a directory and say so; their renames are as durable as they get.
  if (rc != 0 && err != EINVAL && err != ENOTSUP) return fail(os_error(err));
  return {};
}

}  // namespace detail

namespace {

// The access ACL as the kernel keeps it in an extended attribute: a 4-byte version (2), then
// 8-byte entries of a 2-byte tag, 2-byte permissions (rwx as 4, 2, 1) and a 4-byte id.
constexpr char kAccessAcl[] = "system.posix_acl_access";
constexpr uint16_t kAclGroupObj = 0x04;
constexpr uint16_t kAclOther = 0x20;

bool well_formed_acl(const std::string& acl) {
  return acl.size() >= 4 && (acl.size() - 4) % 8 == 0 && static_cast<uint8_t>(acl[0]) == 2 && acl[1] == 0 &&
         acl[2] == 0 && acl[3] == 0;
}

// The permissions (0-7) of the first entry with `tag`; 0 when there is none or the ACL is not
// one this code reads.
uint32_t acl_permissions(const std::string& acl, uint16_t tag) {
  if (!well_formed_acl(acl)) return 0;
  for (size_t at = 4; at + 8 <= acl.size(); at += 8) {
    uint16_t entry_tag, perm;
    std::memcpy(&entry_tag, acl.data() + at, 2);
    std::memcpy(&perm, acl.data() + at + 2, 2);
    if (entry_tag == tag) return perm & 7u;
  }
  return 0;
}

// Sets the permissions of every entry with `tag`.
void set_acl_permissions(std::string& acl, uint16_t tag, uint16_t perm) {
  if (!well_formed_acl(acl)) return;
  for (size_t at = 4; at + 8 <= acl.size(); at += 8) {
    uint16_t entry_tag;
    std::memcpy(&entry_tag, acl.data() + at, 2);
    if (entry_tag == tag) std::memcpy(acl.data() + at + 2, &perm, 2);
  }
}

// The access ACL through `get` (fgetxattr or getxattr of it): empty when the file has none or
// its file system keeps none.
Result<std::string> read_access_acl(const std::function<ssize_t(void*, size_t)>& get) {
  for (;;) {
    const ssize_t size = get(nullptr, 0);
    if (size < 0) {
      if (errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP) return std::string();
      return fail(last_error());
    }
    std::string acl(static_cast<size_t>(size), '\0');
    const ssize_t got = get(acl.data(), acl.size());
    if (got >= 0) {
      acl.resize(static_cast<size_t>(got));
      return acl;
    }
    if (errno == ENODATA) return std::string();
    if (errno != ERANGE) return fail(last_error());  // ERANGE: it grew meanwhile
  }
}

// The caller's file: its status (links followed) and access ACL, read through one descriptor
// where the process may open it, else by path. False when nothing is there.
Result<bool> examine_like(const std::string& like, struct stat& st, std::string& acl) {
  int fd;
  do {
    fd = ::open(like.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) {
    Result<std::string> read =
        read_access_acl([&](void* buf, size_t n) { return ::fgetxattr(fd, kAccessAcl, buf, n); });
    const int rc = ::fstat(fd, &st);
    const int err = errno;
    ::close(fd);
    if (rc != 0) return fail(os_error(err));
    if (!read) return fail(std::move(read).error());
    acl = std::move(*read);
    return true;
  }
  if (errno == ENOENT) return false;
  if (errno != EACCES && errno != EPERM) return fail(last_error());
  // A file the process may not read (it may still replace it): its status and ACL by name.
  if (::stat(like.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return fail(last_error());
  }
  VORN_ASSIGN_OR_RETURN(
      acl, read_access_acl([&](void* buf, size_t n) { return ::getxattr(like.c_str(), kAccessAcl, buf, n); }));
  return true;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// True when the name `path`, not followed, leads to the file open at `fd`.
bool name_leads_to(const std::string& path, int fd) {
  struct stat named {}, open {};
  return ::lstat(path.c_str(), &named) == 0 && ::fstat(fd, &open) == 0 && same_file(named, open);
}

int lock_retrying(int fd, int operation) {
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// A file system whose files take no flock() locks.
bool locks_unsupported(int err) { return err == ENOLCK || err == EOPNOTSUPP || err == ENOTSUP || err == EINVAL; }

enum class Cleared { Yes, Changed };

// Removes what stands at `path` unless it is a file another writer holds. Changed: the name led
// elsewhere by the time it was checked; look again.
Result<Cleared> clear_name(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return Cleared::Yes;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return Cleared::Changed;
      return fail(last_error());
    }
    // A link (O_NOFOLLOW refuses it) or a socket is no writer's file: it goes itself.
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
      return fail(VornError::io(path + " cannot be examined: " + std::strerror(err) + " (os error " +
                                std::to_string(err) + ")"));
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(last_error());
    return Cleared::Yes;
  }
  struct stat held {};
  if (::fstat(fd, &held) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(os_error(err));
  }
  if (S_ISREG(held.st_mode) && lock_retrying(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) {
      ::close(fd);
      return fail(VornError::io(path + " is in use by another writer"));
    }
    if (!locks_unsupported(err)) {
      ::close(fd);
      return fail(os_error(err));
    }
  }
  // Dead (or on a file system without locks). Removed only while the name still leads to the
  // file examined, and while it is held, so that no writer can have made it meanwhile.
  Status removed;
  if (!name_leads_to(path, fd)) {
    ::close(fd);
    return Cleared::Changed;
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) removed = fail(last_error());
  ::close(fd);
  if (!removed) return fail(std::move(removed).error());
  return Cleared::Yes;
}

}  // namespace

Result<ChosenFile> ChosenFile::create(const std::string& path, const std::string& like) {
  struct stat like_stat {};
  std::string like_acl;
  VORN_ASSIGN_OR_RETURN(const bool like_exists, examine_like(like, like_stat, like_acl));
  // Another process may plant something again between the removal and the creation, or take a
  // new file for a dead one before it is locked: the creation is then tried again a few times.
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    VORN_ASSIGN_OR_RETURN(const Cleared cleared, clear_name(path));
    if (cleared == Cleared::Changed) continue;
    do {
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, like_exists ? 0600 : 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      if (errno != EEXIST) return fail(last_error());
      continue;
    }
    // Held from the start. Only another writer's clear_name() may hold a new file, for a moment,
    // and it may remove it: the name must still lead here once the lock is had.
    if (lock_retrying(fd, LOCK_EX) != 0 && !locks_unsupported(errno)) {
      const int err = errno;
      ::close(fd);
      return fail(os_error(err));
    }
    if (!name_leads_to(path, fd)) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) return fail(VornError::io(path + " is in use by another writer (it changed under every attempt)"));
  ChosenFile out(path, File(fd));
  // A second descriptor of the same open file holds the lock whatever a writer does with file().
  int held;
  do {
    held = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  } while (held < 0 && errno == EINTR);
  if (held < 0) {
    const int err = errno;
    (void)::unlink(path.c_str());  // still held through `fd`, so still this call's file
    out.placed_ = true;
    return fail(os_error(err));
  }
  out.held_ = File(held);
  out.like_exists_ = like_exists;
  if (like_exists) {
    out.mode_ = static_cast<uint32_t>(like_stat.st_mode & 07777);
    out.owner_ = static_cast<uint32_t>(like_stat.st_uid);
    out.group_ = static_cast<uint32_t>(like_stat.st_gid);
    out.acl_ = std::move(like_acl);
  } else {
    // Made with 0666 so the process mask applies; the result is the mode it ends with, and the
    // file is private until then.
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(last_error());
    out.mode_ = static_cast<uint32_t>(st.st_mode & 0777);
    if (::fchmod(fd, static_cast<mode_t>(out.mode_ & 0600)) != 0) return fail(last_error());
  }
  return out;
}

Status ChosenFile::finish() {
  const int fd = static_cast<int>(file_.native_handle());
  uint32_t mode = mode_;
  bool group_kept = true;
  if (like_exists_) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(last_error());
    // Owner and group where the process may; a refusal leaves them this process's.
    if (st.st_uid != owner_ || st.st_gid != group_) {
      if (::fchown(fd, owner_, group_) != 0) {
        if (errno != EPERM && errno != EINVAL) return fail(last_error());
        // The group alone may still be one this process belongs to.
        if (st.st_gid != group_ && ::fchown(fd, static_cast<uid_t>(-1), group_) != 0 && errno != EPERM &&
            errno != EINVAL) {
          return fail(last_error());
        }
        if (::fstat(fd, &st) != 0) return fail(last_error());
      }
    }
    // The set-user-ID bit only for the owner it was given by; the caller's group bits (and the
    // set-group-ID bit) only for its group: the process's own group gets none of them.
    if (st.st_uid != owner_) mode &= ~static_cast<uint32_t>(S_ISUID);
    group_kept = st.st_gid == group_;
    if (!group_kept) mode &= ~static_cast<uint32_t>(S_ISGID | S_IRWXG);
  }
  // After fchown, which clears set-id bits.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail(last_error());
  if (like_exists_) {
    if (!acl_.empty()) {
      std::string acl = acl_;
      if (!group_kept) set_acl_permissions(acl, kAclGroupObj, 0);
      if (::fsetxattr(fd, kAccessAcl, acl.data(), acl.size(), 0) != 0) {
        // Not copied (a file system without ACLs, an ACL it refuses): the named entries are lost,
        // and the owning group and others keep no more than the ACL gave them.
        (void)::fremovexattr(fd, kAccessAcl);
        const uint32_t group = acl_permissions(acl, kAclGroupObj), other = acl_permissions(acl, kAclOther);
        mode &= ~static_cast<uint32_t>(((~group & 7u) << 3) | (~other & 7u));
        if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail(last_error());
      }
    } else if (::fremovexattr(fd, kAccessAcl) != 0 && errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP) {
      // One the directory's default ACL gave the new file; the caller's file has none.
      return fail(last_error());
    }
  }
  VORN_TRY(file_.sync_all());
  file_.close();
  return {};
}

Status ChosenFile::place(const std::string& target, bool replace, bool& existed) {
  existed = false;
  const int fd = static_cast<int>(handle());
  // Held since it was made, so no other writer replaced it; anyone else may have.
  if (fd < 0 || !name_leads_to(path_, fd)) {
    return fail(VornError::io(path_ + " is no longer the file written"));
  }
  if (replace) {
    VORN_TRY(rename_file(path_, target));
  } else {
    int rc = ::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP || errno == EOPNOTSUPP)) {
      // A file system without the flag: a second link made exclusively, then the first removed.
      rc = ::link(path_.c_str(), target.c_str());
      if (rc == 0) {
        (void)::unlink(path_.c_str());
      } else if (errno == EPERM || errno == ENOSYS || errno == EOPNOTSUPP) {
        // Nor hard links: a look first, then the rename (a file made between the two is replaced).
        struct stat st {};
        if (::lstat(target.c_str(), &st) == 0) {
          errno = EEXIST;
        } else if (errno == ENOENT) {
          rc = ::rename(path_.c_str(), target.c_str());
        }
      }
    }
    if (rc != 0) {
      if (errno == EEXIST) {
        existed = true;
        return {};
      }
      return fail(last_error());
    }
  }
  placed_ = true;
  file_.close();
  held_.close();  // the lock goes with the last descriptor
  return {};
}

void ChosenFile::discard() noexcept {
  const int fd = static_cast<int>(handle());
  // Removed while still held, and only while the name leads to it.
  if (fd >= 0 && name_leads_to(path_, fd)) (void)::unlink(path_.c_str());
  file_.close();
  held_.close();
}

Status reserve_space(File& file, uint64_t length) {
  if (length == 0) return {};
  if (length > static_cast<uint64_t>(INT64_MAX)) return fail(os_error(EFBIG));
  int rc;
  do {
    rc = ::posix_fallocate(static_cast<int>(file.native_handle()), 0, static_cast<off_t>(length));
  } while (rc == EINTR);
  if (rc == 0) return {};
  if (rc != EOPNOTSUPP) return fail(os_error(rc));
  // A file system that cannot allocate ahead: at least give the file its length.
  VORN_ASSIGN_OR_RETURN(uint64_t size, file.size());
  return size < length ? file.set_length(length) : Status{};
}

Result<FileIdentity> file_identity(const File& file) {
  struct stat st {};
  if (::fstat(static_cast<int>(file.native_handle()), &st) != 0) return fail(last_error());
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

Result<FileIdentity> path_identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(last_error());
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

}  // namespace vorn::platform
