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

Status replace_file(const std::string& path, const std::function<Status(File&)>& write) {
  VORN_ASSIGN_OR_RETURN(const std::string target, detail::save_target(path));
  const std::string temp = target + ".tmp";
  // Removes the temporary file on every way out before the rename, a throwing writer included.
  struct TempFile {
    const std::string& path;
    bool renamed = false;
    ~TempFile() {
      if (!renamed) (void)remove_file(path);
    }
  } guard{temp};
  {
    VORN_ASSIGN_OR_RETURN(File file, File::open(temp, OpenMode::ReadWriteTruncate));
    VORN_TRY(write(file));
    VORN_CHECK(file.is_open(), "a whole-file writer closed its file");
    VORN_TRY(file.sync_all());
  }  // closed: some systems refuse to rename an open file over another
  VORN_TRY(rename_file(temp, target));
  guard.renamed = true;
  // The new file is in place; only its directory entry may not be durable yet.
  return detail::sync_directory_of(target);
}

}  // namespace vorn::platform
