#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#include <aclapi.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/file.h"
#include "platform/path.h"
#include "platform/utf16_windows.h"

namespace vorn::platform {

namespace {

HANDLE as_handle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// Positioned transfers go in pieces a DWORD can count.
constexpr size_t kMaxChunk = size_t{1} << 30;

// A positioned transfer is a seek and a plain transfer under a lock of the handle, not one call
// with an OVERLAPPED offset: on a synchronous handle that form also signals the file object, which
// costs about ten times as much per call under wine, where the tests run. The lock keeps the pair
// atomic between threads sharing one File, as pread/pwrite are on POSIX.
std::mutex& lock_of(intptr_t handle) {
  static std::mutex stripes[64];
  return stripes[(static_cast<uintptr_t>(handle) >> 2) % 64];
}

bool seek(intptr_t handle, uint64_t offset) {
  LARGE_INTEGER to{};
  to.QuadPart = static_cast<LONGLONG>(offset);
  return ::SetFilePointerEx(as_handle(handle), to, nullptr, FILE_BEGIN) != 0;
}

}  // namespace

Result<File> File::open(const std::string& path, OpenMode mode) {
  VORN_ASSIGN_OR_RETURN(std::wstring wide, widen(path));
  if (wide.empty()) return fail(windows_error(ERROR_PATH_NOT_FOUND));
  DWORD access = GENERIC_READ | GENERIC_WRITE;
  DWORD disposition = OPEN_EXISTING;
  switch (mode) {
    case OpenMode::ReadOnly:
      access = GENERIC_READ;
      break;
    case OpenMode::ReadWrite:
      break;
    case OpenMode::ReadWriteCreate:
      disposition = OPEN_ALWAYS;
      break;
    case OpenMode::ReadWriteTruncate:
      disposition = CREATE_ALWAYS;
      break;
  }
  // Sharing everything, delete included, keeps POSIX behaviour: another handle may read and
  // write, and an open file may be renamed over or removed.
  const HANDLE h = ::CreateFileW(wide.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(last_windows_error());
  return File(reinterpret_cast<intptr_t>(h));
}

Result<File> File::open_for_append(const std::string& path, bool create) {
  // Every append() names the end of the file as its offset, the system's own form of an append.
  return open(path, create ? OpenMode::ReadWriteCreate : OpenMode::ReadWrite);
}

Status File::append_gathered(const void* buf, size_t n, const void* more, size_t m, Appended& out) {
  // One write keeps other writers' bytes from coming between the two parts: they are joined.
  std::vector<uint8_t> joined(n + m);
  if (n != 0) std::memcpy(joined.data(), buf, n);
  if (m != 0) std::memcpy(joined.data() + n, more, m);
  return append_slow(joined.data(), joined.size(), -1, out);
}

Status File::append_slow(const void* buf, size_t n, intptr_t, Appended& out) {
  out = {};
  if (n > kMaxChunk) return fail(windows_error(ERROR_INVALID_PARAMETER));
  std::lock_guard lock(lock_of(handle_));
  // Offset 0xFFFFFFFF:0xFFFFFFFF writes at the end of the file, as FILE_APPEND_DATA does; the
  // handle's position is left after the bytes written.
  OVERLAPPED at{};
  at.Offset = 0xFFFFFFFF;
  at.OffsetHigh = 0xFFFFFFFF;
  DWORD put = 0;
  const bool ok = ::WriteFile(as_handle(handle_), buf, static_cast<DWORD>(n), &put, &at) != 0;
  const DWORD err = ok ? 0 : ::GetLastError();
  if (put == 0 && n != 0) return fail(ok ? VornError::io("failed to write whole buffer") : windows_error(err));
  out.written = put;
  LARGE_INTEGER zero{};
  LARGE_INTEGER end{};
  if (!::SetFilePointerEx(as_handle(handle_), zero, &end, FILE_CURRENT) || static_cast<uint64_t>(end.QuadPart) < put) {
    if (!::GetFileSizeEx(as_handle(handle_), &end)) return fail(last_windows_error());
  }
  out.end = static_cast<uint64_t>(end.QuadPart);
  if (put < n) {
    return fail(ok ? VornError::io("write stopped after " + std::to_string(put) + " of " + std::to_string(n) + " bytes")
                   : windows_error(err));
  }
  return {};
}

Result<uint64_t> File::end_offset() const { return size(); }

bool File::is_open() const { return as_handle(handle_) != INVALID_HANDLE_VALUE; }

// A mapping cannot reach past the end of a file here (mapping would lengthen it).
FileView FileView::map(const File&, uint64_t, size_t) noexcept { return FileView(); }

void FileView::reset() noexcept {
  data_ = nullptr;
  offset_ = 0;
  length_ = 0;
}

Result<size_t> File::read_at(uint64_t offset, void* buf, size_t n) const {
  if (offset > static_cast<uint64_t>(INT64_MAX) || n > static_cast<uint64_t>(INT64_MAX) - offset) {
    return fail(windows_error(ERROR_INVALID_PARAMETER));
  }
  auto* p = static_cast<uint8_t*>(buf);
  size_t done = 0;
  std::lock_guard lock(lock_of(handle_));
  while (done < n) {
    if (!seek(handle_, offset + done)) return fail(last_windows_error());
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min(n - done, kMaxChunk));
    if (!::ReadFile(as_handle(handle_), p + done, want, &got, nullptr)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_HANDLE_EOF) break;
      return fail(windows_error(err));
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

Status File::read_exact_at(uint64_t offset, void* buf, size_t n) const {
  VORN_ASSIGN_OR_RETURN(size_t got, read_at(offset, buf, n));
  if (got < n) return fail(VornError::io("unexpected end of file"));
  return {};
}

Status File::write_all_at(uint64_t offset, const void* buf, size_t n) {
  if (offset > static_cast<uint64_t>(INT64_MAX) || n > static_cast<uint64_t>(INT64_MAX) - offset) {
    return fail(windows_error(ERROR_INVALID_PARAMETER));
  }
  const auto* p = static_cast<const uint8_t*>(buf);
  size_t done = 0;
  std::lock_guard lock(lock_of(handle_));
  while (done < n) {
    if (!seek(handle_, offset + done)) return fail(last_windows_error());
    DWORD put = 0;
    const DWORD want = static_cast<DWORD>(std::min(n - done, kMaxChunk));
    if (!::WriteFile(as_handle(handle_), p + done, want, &put, nullptr)) return fail(last_windows_error());
    if (put == 0) return fail(VornError::io("failed to write whole buffer"));
    done += put;
  }
  return {};
}

Result<uint64_t> File::size() const {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(as_handle(handle_), &size)) return fail(last_windows_error());
  return static_cast<uint64_t>(size.QuadPart);
}

Result<FileIdentity> File::identity() const {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(as_handle(handle_), &info)) return fail(last_windows_error());
  // The index carries a sequence number that changes when its record is given to another file.
  // The creation time is left out: not every file system keeps it fixed.
  return FileIdentity{info.dwVolumeSerialNumber,
                      (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow, 0};
}

Status File::set_length(uint64_t length) {
  if (length > static_cast<uint64_t>(INT64_MAX)) return fail(windows_error(ERROR_INVALID_PARAMETER));
  // Every transfer places the file pointer itself, so moving it here disturbs nothing.
  std::lock_guard lock(lock_of(handle_));
  if (!seek(handle_, length)) return fail(last_windows_error());
  if (!::SetEndOfFile(as_handle(handle_))) return fail(last_windows_error());
  return {};
}

Status File::sync_data() {
  if (!::FlushFileBuffers(as_handle(handle_))) return fail(last_windows_error());
  return {};
}

Status File::sync_all() { return sync_data(); }

void File::close() noexcept {
  if (is_open()) {
    ::CloseHandle(as_handle(handle_));
    handle_ = -1;
  }
}

Status rename_file(const std::string& from, const std::string& to) {
  VORN_ASSIGN_OR_RETURN(std::wstring wfrom, widen(from));
  VORN_ASSIGN_OR_RETURN(std::wstring wto, widen(to));
  if (!::MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail(last_windows_error());
  }
  return {};
}

Status remove_file(const std::string& path) {
  VORN_ASSIGN_OR_RETURN(std::wstring wide, widen(path));
  if (!::DeleteFileW(wide.c_str())) return fail(last_windows_error());
  return {};
}

bool path_exists(const std::string& path) {
  Result<std::wstring> wide = widen(path);
  if (!wide || wide->empty()) return false;
  return ::GetFileAttributesW(wide->c_str()) != INVALID_FILE_ATTRIBUTES;
}

namespace {

// What the system knows of the file at `path`, read through a handle so that a link is followed
// as stat() follows it.
Result<BY_HANDLE_FILE_INFORMATION> information_of(const std::string& path) {
  VORN_ASSIGN_OR_RETURN(std::wstring wide, widen(path));
  if (wide.empty()) return fail(windows_error(ERROR_FILE_NOT_FOUND));
  const HANDLE h = ::CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(last_windows_error());
  BY_HANDLE_FILE_INFORMATION info{};
  const BOOL ok = ::GetFileInformationByHandle(h, &info);
  const DWORD err = ::GetLastError();
  ::CloseHandle(h);
  if (!ok) return fail(windows_error(err));
  return info;
}

}  // namespace

Result<FileMetadata> file_metadata(const std::string& path) {
  VORN_ASSIGN_OR_RETURN(BY_HANDLE_FILE_INFORMATION info, information_of(path));
  FileMetadata out;
  out.is_directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  out.size = out.is_directory ? 0 : (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  // FILETIME counts 100 ns ticks since 1601-01-01.
  constexpr uint64_t kEpochTicks = 116444736000000000ull;
  const uint64_t ticks = (uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) | info.ftLastWriteTime.dwLowDateTime;
  out.modified_micros = ticks > kEpochTicks ? (ticks - kEpochTicks) / 10 : 0;
  return out;
}

Result<bool> file_exists(const std::string& path) {
  VORN_ASSIGN_OR_RETURN(std::wstring wide, widen(path));
  if (wide.empty()) return false;
  // Through a handle, so a link whose target is missing counts as missing.
  const HANDLE h = ::CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    ::CloseHandle(h);
    return true;
  }
  const DWORD err = ::GetLastError();
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return false;
  return fail(windows_error(err));
}

namespace detail {

Result<std::string> save_target(const std::string& path) {
  VORN_ASSIGN_OR_RETURN(std::wstring wide, widen(path));
  const DWORD attributes = wide.empty() ? INVALID_FILE_ATTRIBUTES : ::GetFileAttributesW(wide.c_str());
  // Only an existing link is resolved; the system resolves the whole chain at once.
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return path;
  return canonical_path(path);
}

// A rename with MOVEFILE_WRITE_THROUGH returns once the directory change is on disk.
Status sync_directory_of(const std::string&) { return {}; }

}  // namespace detail

namespace {

// A security descriptor whose protected access list grants the process's user alone, for a file
// that is to be private while it is written. Holds the buffers the descriptor points into.
class PrivateSecurity {
 public:
  PrivateSecurity() = default;
  PrivateSecurity(const PrivateSecurity&) = delete;
  PrivateSecurity& operator=(const PrivateSecurity&) = delete;

  Status build() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return fail(last_windows_error());
    DWORD length = 0;
    (void)::GetTokenInformation(token, TokenUser, nullptr, 0, &length);
    user_.assign(length, 0);
    const BOOL got = length != 0 && ::GetTokenInformation(token, TokenUser, user_.data(), length, &length);
    const DWORD err = ::GetLastError();
    ::CloseHandle(token);
    if (!got) return fail(windows_error(err));
    PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
    acl_.assign(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid), 0);
    PACL acl = reinterpret_cast<PACL>(acl_.data());
    if (!::InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION) ||
        !::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) ||
        !::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
        !::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
      return fail(last_windows_error());
    }
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
    return {};
  }
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  std::vector<uint8_t> user_;
  std::vector<uint8_t> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

enum class Cleared { Yes, InUse };

// Removes what stands at `wide` unless another writer holds it open. A file is opened sharing
// nothing, which succeeds only where no other handle is open, and removed through that handle,
// so that only the very file examined goes; a link goes itself.
Result<Cleared> clear_name(const std::wstring& wide) {
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return Cleared::Yes;
  const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (link || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    const bool directory_link = link && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (!(directory_link ? ::RemoveDirectoryW(wide.c_str()) : ::DeleteFileW(wide.c_str()))) {
      const DWORD err = ::GetLastError();
      if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) return fail(windows_error(err));
    }
    return Cleared::Yes;
  }
  const HANDLE h =
      ::CreateFileW(wide.c_str(), DELETE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return Cleared::Yes;
    if (err == ERROR_SHARING_VIOLATION) return Cleared::InUse;
    return fail(windows_error(err));
  }
  FILE_DISPOSITION_INFO gone{};
  gone.DeleteFile = TRUE;
  const BOOL ok = ::SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone);
  const DWORD err = ::GetLastError();
  ::CloseHandle(h);
  if (!ok) return fail(windows_error(err));
  return Cleared::Yes;
}

}  // namespace

Result<ChosenFile> ChosenFile::create(const std::string& path, const std::string& like) {
  VORN_ASSIGN_OR_RETURN(std::wstring wide, widen(path));
  if (wide.empty()) return fail(windows_error(ERROR_PATH_NOT_FOUND));
  VORN_ASSIGN_OR_RETURN(std::wstring wide_like, widen(like));
  const DWORD like_attributes = wide_like.empty() ? INVALID_FILE_ATTRIBUTES : ::GetFileAttributesW(wide_like.c_str());
  if (like_attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD err = ::GetLastError();
    if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) return fail(windows_error(err));
  }
  const bool like_exists = like_attributes != INVALID_FILE_ATTRIBUTES;
  // Private while written when it is to take the caller's list; a file with nothing to be like
  // ends with what the directory gives every file made there, so it is made with that.
  PrivateSecurity security;
  if (like_exists) VORN_TRY(security.build());
  // Another process may plant something again between the removal and the creation: the
  // exclusive creation then fails and the pair is tried again a few times.
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 4 && h == INVALID_HANDLE_VALUE; ++attempt) {
    VORN_ASSIGN_OR_RETURN(const Cleared cleared, clear_name(wide));
    if (cleared == Cleared::InUse) return fail(VornError::io(path + " is in use by another writer"));
    // CREATE_NEW never opens what stands at the name, and a reparse point is never followed. No
    // sharing: no other handle may open the file while it is this object's.
    h = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL | WRITE_DAC | DELETE, 0,
                      like_exists ? security.attributes() : nullptr, CREATE_NEW,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD err = ::GetLastError();
      if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) return fail(windows_error(err));
    }
  }
  if (h == INVALID_HANDLE_VALUE) return fail(windows_error(ERROR_FILE_EXISTS));
  ChosenFile out(path, File(reinterpret_cast<intptr_t>(h)));
  // A second handle of the same open file keeps it unshared whatever a writer does with file().
  HANDLE held = INVALID_HANDLE_VALUE;
  if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &held, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    const DWORD err = ::GetLastError();
    FILE_DISPOSITION_INFO gone{};
    gone.DeleteFile = TRUE;
    (void)::SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone);
    out.placed_ = true;
    return fail(windows_error(err));
  }
  out.held_ = File(reinterpret_cast<intptr_t>(held));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return fail(last_windows_error());
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    out.file_.close();
    out.held_.close();
    out.placed_ = true;  // not ours to remove
    return fail(VornError::io("a link stands at " + path));
  }
  if (like_exists) {
    out.like_exists_ = true;
    out.mode_ = like_attributes;
    out.like_ = std::move(wide_like);
  }
  return out;
}

// The new file takes the access control list and the attributes of the caller's file; a new
// name with nothing to be like keeps what the directory gave it. The owner stays this process's
// user, as setting another needs a privilege.
Status ChosenFile::finish() {
  const HANDLE h = as_handle(file_.native_handle());
  if (like_exists_) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD got = ::GetNamedSecurityInfoW(like_.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                              nullptr, &dacl, nullptr, &descriptor);
    if (got != ERROR_SUCCESS) return fail(windows_error(got));
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    const bool protected_dacl =
        ::GetSecurityDescriptorControl(descriptor, &control, &revision) && (control & SE_DACL_PROTECTED) != 0;
    const DWORD set = ::SetSecurityInfo(
        h, SE_FILE_OBJECT,
        DACL_SECURITY_INFORMATION |
            (protected_dacl ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION),
        nullptr, nullptr, dacl, nullptr);
    ::LocalFree(descriptor);
    if (set != ERROR_SUCCESS) return fail(windows_error(set));
    // Read-only is left out: the file could not be removed after a failed rename.
    constexpr DWORD kKept =
        FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = (mode_ & kKept) != 0 ? (mode_ & kKept) : FILE_ATTRIBUTE_NORMAL;
    if (!::SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic)) return fail(last_windows_error());
  }
  VORN_TRY(file_.sync_all());
  file_.close();
  return {};
}

Status ChosenFile::place(const std::string& target, bool replace, bool& existed) {
  existed = false;
  const HANDLE h = as_handle(handle());
  if (h == INVALID_HANDLE_VALUE) return fail(VornError::io(path_ + " is no longer open"));
  VORN_ASSIGN_OR_RETURN(std::wstring wide, widen(target));
  // Renamed through the handle, which no one else could open meanwhile: the file written is the
  // one that goes in place. The name is given whole, as the call wants it.
  const DWORD full_length = wide.empty() ? 0 : ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (full_length == 0) return fail(last_windows_error());
  std::wstring full(full_length, L'\0');
  const DWORD written = ::GetFullPathNameW(wide.c_str(), full_length, full.data(), nullptr);
  if (written == 0 || written >= full_length) return fail(last_windows_error());
  full.resize(written);
  const size_t name_bytes = full.size() * sizeof(wchar_t);
  std::vector<uint8_t> buffer(sizeof(FILE_RENAME_INFO) + name_bytes, 0);
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->ReplaceIfExists = replace ? TRUE : FALSE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(name_bytes);
  std::memcpy(rename->FileName, full.data(), name_bytes);
  if (!::SetFileInformationByHandle(h, FileRenameInfo, rename, static_cast<DWORD>(buffer.size()))) {
    const DWORD err = ::GetLastError();
    if (!replace && (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS)) {
      existed = true;
      return {};
    }
    if (err != ERROR_INVALID_PARAMETER && err != ERROR_NOT_SUPPORTED && err != ERROR_CALL_NOT_IMPLEMENTED &&
        err != ERROR_INVALID_FUNCTION) {
      return fail(windows_error(err));
    }
    // A file system that renames only by name: closed first, as such a rename of an open file
    // is refused.
    file_.close();
    held_.close();
    VORN_ASSIGN_OR_RETURN(std::wstring wfrom, widen(path_));
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
    if (!::MoveFileExW(wfrom.c_str(), wide.c_str(), flags)) {
      const DWORD move_err = ::GetLastError();
      if (!replace && (move_err == ERROR_ALREADY_EXISTS || move_err == ERROR_FILE_EXISTS)) {
        existed = true;
        return {};
      }
      return fail(windows_error(move_err));
    }
    placed_ = true;
    return {};
  }
  placed_ = true;
  // Where MoveFileEx would have written through, the file's own flush commits the change.
  const BOOL flushed = ::FlushFileBuffers(h);
  const DWORD flush_err = ::GetLastError();
  file_.close();
  held_.close();
  if (!flushed) return fail(windows_error(flush_err));
  return {};
}

void ChosenFile::discard() noexcept {
  const HANDLE h = as_handle(handle());
  if (h != INVALID_HANDLE_VALUE) {
    // Through the handle, so that only this very file goes.
    FILE_DISPOSITION_INFO gone{};
    gone.DeleteFile = TRUE;
    const bool removed = ::SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone) != 0;
    file_.close();
    held_.close();
    if (removed) return;
  }
  (void)remove_file(path_);
}

// Extending a file allocates its clusters (files are not created sparse), so a full disk fails
// here and never later through a mapping.
Status reserve_space(File& file, uint64_t length) {
  VORN_ASSIGN_OR_RETURN(uint64_t size, file.size());
  return size < length ? file.set_length(length) : Status{};
}

Result<FileIdentity> file_identity(const File& file) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(as_handle(file.native_handle()), &info)) return fail(last_windows_error());
  return FileIdentity{info.dwVolumeSerialNumber, (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

Result<FileIdentity> path_identity(const std::string& path) {
  VORN_ASSIGN_OR_RETURN(BY_HANDLE_FILE_INFORMATION info, information_of(path));
  return FileIdentity{info.dwVolumeSerialNumber, (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}
}  // namespace vorn::platform
