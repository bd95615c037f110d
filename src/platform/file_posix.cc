#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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

Result<ChosenFile> ChosenFile::create(const std::string& path, const std::string& like) {
  struct stat like_stat {};
  bool like_exists = true;
  if (::stat(like.c_str(), &like_stat) != 0) {
    if (errno != ENOENT) return fail(last_error());
    like_exists = false;
  }
  // Another process may plant something again between the removal and the creation: the
  // exclusive creation then fails and the pair is tried again a few times.
  int fd = -1;
  for (int attempt = 0; attempt < 4 && fd < 0; ++attempt) {
    // Whatever stands at the name goes; a link is removed itself, its target left alone.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(last_error());
    do {
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, like_exists ? 0600 : 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno != EEXIST) return fail(last_error());
  }
  if (fd < 0) return fail(os_error(EEXIST));
  ChosenFile out(path, File(fd));
  out.like_exists_ = like_exists;
  if (like_exists) {
    out.mode_ = static_cast<uint32_t>(like_stat.st_mode & 07777);
    out.owner_ = static_cast<uint32_t>(like_stat.st_uid);
    out.group_ = static_cast<uint32_t>(like_stat.st_gid);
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
    // Set-id bits are kept only for the owner and group they were given by.
    if (st.st_uid != owner_) mode &= ~static_cast<uint32_t>(S_ISUID);
    if (st.st_gid != group_) mode &= ~static_cast<uint32_t>(S_ISGID);
  }
  // After fchown, which clears set-id bits.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail(last_error());
  VORN_TRY(file_.sync_all());
  file_.close();
  return {};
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
