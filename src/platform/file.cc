// The parts of File that are the same on every system.
#include "platform/file.h"

namespace vorn::platform {

// Per system (file_posix.cc, file_windows.cc).
namespace detail {
// The file a save to `path` replaces: `path`, or where its chain of symbolic links ends.
Result<std::string> save_target(const std::string& path);
// Makes the directory entries of the directory holding `path` durable, where the system asks for it.
Status sync_directory_of(const std::string& path);
}  // namespace detail

File::~File() { close(); }

File::File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

ChosenFile::~ChosenFile() {
  if (!placed_) discard();
}

ChosenFile::ChosenFile(ChosenFile&& other) noexcept
    : path_(std::move(other.path_)),
      file_(std::move(other.file_)),
      held_(std::move(other.held_)),
      placed_(other.placed_),
      like_exists_(other.like_exists_),
      mode_(other.mode_),
      owner_(other.owner_),
      group_(other.group_),
#ifdef _WIN32
      like_(std::move(other.like_))
#else
      acl_(std::move(other.acl_))
#endif
{
  other.placed_ = true;  // the moved-from object no longer owns the file
}

Status ChosenFile::commit(const std::string& target) {
  bool existed = false;
  // A link at `target` (only ever at a name the library chose) is replaced itself.
  VORN_TRY(place(target, true, existed));
  // The new file is in place; only its directory entry may not be durable yet.
  return detail::sync_directory_of(target);
}

Result<bool> ChosenFile::commit_if_absent(const std::string& target) {
  bool existed = false;
  VORN_TRY(place(target, false, existed));
  if (existed) return false;
  VORN_TRY(detail::sync_directory_of(target));
  return true;
}

Status replace_chosen_file(const std::string& path, const std::string& like, const std::function<Status(File&)>& write) {
  // Every way out before the rename, a throwing writer included, removes the temporary file.
  VORN_ASSIGN_OR_RETURN(ChosenFile temp, ChosenFile::create(path + ".tmp", like));
  VORN_TRY(write(temp.file()));
  VORN_CHECK(temp.file().is_open(), "a whole-file writer closed its file");
  VORN_TRY(temp.finish());  // closed: some systems refuse to rename an open file over another
  return temp.commit(path);
}

Status replace_file(const std::string& path, const std::function<Status(File&)>& write) {
  VORN_ASSIGN_OR_RETURN(const std::string target, detail::save_target(path));
  return replace_chosen_file(target, target, write);
}

Result<bool> create_new_file(const std::string& path, const std::function<Status(File&)>& write) {
  VORN_ASSIGN_OR_RETURN(const std::string target, detail::save_target(path));
  VORN_ASSIGN_OR_RETURN(ChosenFile temp, ChosenFile::create(target + ".tmp", target));
  VORN_TRY(write(temp.file()));
  VORN_CHECK(temp.file().is_open(), "a whole-file writer closed its file");
  VORN_TRY(temp.finish());
  return temp.commit_if_absent(target);
}

}  // namespace vorn::platform
