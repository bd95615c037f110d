// The state is a shared-memory object: a file of the shared-memory file system (/dev/shm), named
// after the log file's identity, which every process maps.
//
// Layout (kLayoutSize bytes, each part on a cache line of its own):
//   [0, 8)      magic kMagic           [8, 12)  layout version kLayoutVersion
//   [64, 128)   the Writer mutex       [128, 192)  the Section mutex  (robust, process-shared)
//   [192, 256)  the kWords words
//
// The protocol between processes, on two bytes of the object, locked with open-file-description
// locks (they belong to the object's descriptor, and go with its last close, a death included):
//   presence byte 0   read-locked by every process attached (present); write-locked by a process
//                     that has the state alone: an attacher that finds no one else present, or
//                     a process that try_alone() granted, until it lets others in again;
//   attach byte 1     write-locked across an attach, so that attachers pass one at a time.
// An object exists under its name in one of two states:
//   in use      some process is present; it was complete (sized, magic and version set, mutexes
//               made) from the moment it got its name, or was rebuilt since by a process that
//               found itself alone;
//   left        no process is present: its words are what the last ones left (the caller's
//               protocol keeps them true of the file whenever a process dies), its mutexes may
//               be held by the dead and are never used again.
// Who moves it on:
//   - a process that finds no object makes one under a temporary name of its own (an unnamed
//     file), gives it the log's owner, group and access bits, sizes it, fills it and takes its
//     presence, and only then gives it the name; another process that named one first wins, and
//     the loser opens that one. An object is thus never seen half made, and a process never
//     mistakes one its maker is still settling for a planted one;
//   - an attacher opens the object by its name, checks that it can be trusted (the log's owner,
//     access bits and group), takes the attach byte, then the presence byte shared, and checks
//     that the object still has its name (the last process to detach may have removed it after
//     the open: it then starts again). When it can make its presence exclusive, no one else is
//     present: the object was left by processes that died, and the attacher makes its locks anew
//     (fresh; the words stay, as the dead left them) before it turns its presence back to
//     shared. Otherwise it joins the state as it is;
//   - the last process to detach (its presence turns exclusive without waiting) removes the name,
//     still holding the exclusive presence, so that no attacher can have joined meanwhile; an
//     attacher that opened the object before that finds it nameless and starts again.
// Premises: every process that opens the log attaches through this code (or works alone, when
// the system refuses it the object); only the log's owner or the superuser can make an object
// owned by the log's owner, so the trust check leaves out objects planted by other users; a
// refused change of a read lock to a write lock keeps the read lock.
//
// A child made by fork shares its parent's descriptor, and with it the parent's presence: until
// it takes one of its own (own_presence), the two count as one process. A detach therefore moves
// to a descriptor of its own before it asks whether it is the last, since a child may still
// hold the one it has. A mapping holds the description it was made through, and with it that
// description's locks, even once every descriptor of it is closed: own_presence() maps the
// object anew through the child's own descriptor, and a detach unmaps before anything else.

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "platform/shared_state.h"

namespace vorn::platform {

namespace {

constexpr uint64_t kMagic = 0x6574617453726f56;  // "VorState", little-endian
constexpr uint32_t kLayoutVersion = 1;
constexpr off_t kPresenceByte = 0;
constexpr off_t kAttachByte = 1;
// Where shm_open keeps its objects (glibc and musl alike): an unnamed object is made there.
constexpr char kShmDirectory[] = "/dev/shm";

struct alignas(64) Mutex {
  pthread_mutex_t m;
};

struct Layout {
  alignas(64) uint64_t magic;
  uint32_t version;
  Mutex locks[2];
  alignas(64) std::atomic<uint64_t> words[SharedState::kWords];
};
constexpr size_t kLayoutSize = sizeof(Layout);
static_assert(kLayoutSize == 256);
static_assert(std::atomic<uint64_t>::is_always_lock_free);

std::atomic<bool> g_refuse{false};

VornError state_error(const char* what, int err) {
  return VornError::io(std::string("shared state: ") + what + ": " + std::strerror(err) + " (os error " +
                       std::to_string(err) + ")");
}

// Errors by which the system refuses shared memory or its locks (or an object at the name is
// not ours to use): the caller then works alone. Anything else is an Io error.
bool refused(int err) {
  switch (err) {
    case EACCES:
    case EPERM:
    case ENOENT:
    case ENOSYS:
    case EROFS:
    case ENAMETOOLONG:
    case EINVAL:
    case ELOOP:
    case ENOTDIR:
    case EISDIR:
    case ENODEV:
    case ENXIO:
    case EOPNOTSUPP:
    case ENOLCK:
      return true;
    default:
      return false;
  }
}

// One open-file-description lock request on the byte at `at`; waits when `wait` is set.
// 0 or the error (EAGAIN / EACCES: another description holds a conflicting lock).
int set_lock(int fd, short type, off_t at, bool wait) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = at;
  fl.l_len = 1;
  fl.l_pid = 0;  // required for open file description locks
  for (;;) {
    if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

bool conflict(int err) { return err == EAGAIN || err == EACCES; }

int open_by_name(const char* name) {
  int fd;
  do {
    fd = ::shm_open(name, O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

void close_fd(int fd) noexcept {
  if (fd >= 0) ::close(fd);
}

// The object may stand for the log when it is a regular file owned by the log's owner with
// exactly the log's read and write bits, and, where those give the log's group access, the
// log's group: then only the owner or the superuser made it, and it admits whom the log admits.
bool trusted(const struct stat& obj, const struct stat& log) {
  if (!S_ISREG(obj.st_mode) || obj.st_uid != log.st_uid) return false;
  if ((obj.st_mode & 07777) != (log.st_mode & 0666)) return false;
  return (log.st_mode & 0060) == 0 || obj.st_gid == log.st_gid;
}

// Gives `fd` blocks for the whole layout (a store through the mapping into a hole of a full
// shared-memory file system would fault) and exactly its length.
int size_object(int fd) {
  int err;
  do {
    err = ::ftruncate(fd, static_cast<off_t>(kLayoutSize)) == 0 ? 0 : errno;
  } while (err == EINTR);
  if (err != 0) return err;
  do {
    err = ::posix_fallocate(fd, 0, static_cast<off_t>(kLayoutSize));
  } while (err == EINTR);
  return err == EOPNOTSUPP ? 0 : err;
}

int rebuild_locks(Layout* layout);

// A new state: everything zero, both mutexes made, then the version and the magic.
int build(Layout* layout) {
  std::memset(static_cast<void*>(layout), 0, kLayoutSize);
  for (std::atomic<uint64_t>& w : layout->words) new (&w) std::atomic<uint64_t>(0);
  if (int err = rebuild_locks(layout); err != 0) return err;
  layout->version = kLayoutVersion;
  layout->magic = kMagic;
  return 0;
}

// Both mutexes made anew, the words kept: for a state no process holds any more.
int rebuild_locks(Layout* layout) {
  pthread_mutexattr_t attr;
  int err = ::pthread_mutexattr_init(&attr);
  if (err != 0) return err;
  err = ::pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  if (err == 0) err = ::pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  for (Mutex& lock : layout->locks) {
    if (err == 0) err = ::pthread_mutex_init(&lock.m, &attr);
  }
  ::pthread_mutexattr_destroy(&attr);
  return err;
}

void* map_object(int fd) {
  void* base = ::mmap(nullptr, kLayoutSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return base == MAP_FAILED ? nullptr : base;
}

// How one try at attaching ended.
enum class Step {
  Done,     // attached
  Again,    // the name changed hands meanwhile: start again from the open
  Refused,  // the system refuses, or the object cannot be trusted: work alone
};

}  // namespace

SharedState::~SharedState() { detach(); }

SharedState::SharedState(SharedState&& other) noexcept { *this = std::move(other); }

SharedState& SharedState::operator=(SharedState&& other) noexcept {
  if (this != &other) {
    detach();
    fresh_ = other.fresh_;
    words_ = other.words_;
    base_ = other.base_;
    mapped_ = other.mapped_;
    handle_ = other.handle_;
    owner_ = other.owner_;
    std::memcpy(name_, other.name_, sizeof name_);
    other.words_ = nullptr;
    other.base_ = nullptr;
    other.mapped_ = 0;
    other.handle_ = -1;
  }
  return *this;
}

void SharedState::refuse_for_testing(bool refuse) { g_refuse.store(refuse); }

Result<std::optional<SharedState>> SharedState::attach(const File& file, const FileIdentity& identity) {
  if (g_refuse.load()) return std::optional<SharedState>();
  struct stat log {};
  if (::fstat(static_cast<int>(file.native_handle()), &log) != 0) return fail(state_error("stat", errno));

  SharedState state;
  state.owner_ = ::getpid();
  if (identity.birth != 0) {
    std::snprintf(state.name_, sizeof state.name_, "/vorndb-%llx-%llx-%llx",
                  static_cast<unsigned long long>(identity.device), static_cast<unsigned long long>(identity.inode),
                  static_cast<unsigned long long>(identity.birth));
  } else {
    std::snprintf(state.name_, sizeof state.name_, "/vorndb-%llx-%llx",
                  static_cast<unsigned long long>(identity.device), static_cast<unsigned long long>(identity.inode));
  }

  // Makes a complete object under a temporary name and gives it the name (see the protocol).
  auto create = [&]() -> Result<Step> {
    int fd;
    do {
      fd = ::open(kShmDirectory, O_TMPFILE | O_RDWR | O_CLOEXEC, static_cast<mode_t>(log.st_mode & 0666));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      if (refused(errno) || errno == EISDIR) return Step::Refused;
      return fail(state_error("make", errno));
    }
    state.handle_ = fd;
    // The process mask took bits off; the owner and group are the log's where the process may
    // give them (a process that may not cannot make a trusted object: it works alone).
    if (::fchmod(fd, static_cast<mode_t>(log.st_mode & 0666)) != 0) return fail(state_error("chmod", errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(state_error("stat", errno));
    if (st.st_uid != log.st_uid || st.st_gid != log.st_gid) {
      const uid_t uid = st.st_uid != log.st_uid ? log.st_uid : static_cast<uid_t>(-1);
      (void)::fchown(fd, uid, log.st_gid);
      if (::fstat(fd, &st) != 0) return fail(state_error("stat", errno));
    }
    if (!trusted(st, log)) return Step::Refused;
    if (int err = size_object(fd); err != 0) return fail(state_error("size", err));
    void* base = map_object(fd);
    if (base == nullptr) return fail(state_error("map", errno));
    state.base_ = base;
    state.mapped_ = kLayoutSize;
    if (int err = build(static_cast<Layout*>(base)); err != 0) return fail(state_error("mutex", err));
    if (int err = set_lock(fd, F_RDLCK, kPresenceByte, false); err != 0) {
      if (refused(err)) return Step::Refused;
      return fail(state_error("lock", err));
    }
    // Named only now, complete. Through the descriptor's entry in /proc; failing that, directly
    // (which older kernels grant only to a privileged process).
    const std::string path = std::string(kShmDirectory) + state.name_;
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    int err = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
    if (err == ENOENT) err = ::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0 ? 0 : errno;
    if (err == EEXIST) return Step::Again;  // another process named its own first: use that one
    if (err != 0) {
      if (refused(err)) return Step::Refused;
      return fail(state_error("name", err));
    }
    state.fresh_ = true;
    return Step::Done;
  };

  // Joins the object open on `fd` (see the protocol).
  auto join = [&](int fd) -> Result<Step> {
    state.handle_ = fd;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(state_error("stat", errno));
    // Before anything is read or locked: a planted object is left as it is.
    if (!trusted(st, log)) return Step::Refused;
    if (int err = set_lock(fd, F_WRLCK, kAttachByte, true); err != 0) {
      if (refused(err)) return Step::Refused;
      return fail(state_error("lock", err));
    }
    // The attach byte goes with the descriptor when this try fails.
    if (int err = set_lock(fd, F_RDLCK, kPresenceByte, true); err != 0) {
      if (refused(err)) return Step::Refused;
      return fail(state_error("lock", err));
    }
    if (::fstat(fd, &st) != 0) return fail(state_error("stat", errno));
    if (st.st_nlink == 0) return Step::Again;  // removed by the last process to detach
    if (!trusted(st, log)) return Step::Refused;
    const int alone = set_lock(fd, F_WRLCK, kPresenceByte, false);
    if (alone != 0 && !conflict(alone)) {
      if (refused(alone)) return Step::Refused;
      return fail(state_error("lock", alone));
    }
    // Others present: the state is theirs as it is. Every one of them passed here with the
    // magic set, so a missing one means that none of them uses it: it is built anew.
    // Others present: the state is theirs as it is. Every one of them passed here with the
    // magic set, so a missing one means that none of them uses it: it is built anew. A whole
    // state that every process left by dying keeps its words (what they settled stays true of
    // the file); only its locks are made anew, since no one holds them now.
    const bool short_object = static_cast<uint64_t>(st.st_size) < kLayoutSize;
    if (short_object) {
      if (int err = size_object(fd); err != 0) return fail(state_error("size", err));
    }
    void* base = map_object(fd);
    if (base == nullptr) return fail(state_error("map", errno));
    state.base_ = base;
    state.mapped_ = kLayoutSize;
    Layout* layout = static_cast<Layout*>(base);
    const bool blank = short_object || (layout->magic == 0 && layout->version == 0);
    if (blank || (alone == 0 && (layout->magic != kMagic || layout->version != kLayoutVersion))) {
      if (int err = build(layout); err != 0) return fail(state_error("mutex", err));
      state.fresh_ = true;
    } else if (layout->magic != kMagic || layout->version != kLayoutVersion) {
      return Step::Refused;  // another layout: its processes cannot be joined
    } else if (alone == 0) {
      if (int err = rebuild_locks(layout); err != 0) return fail(state_error("mutex", err));
      state.fresh_ = true;
    }
    if (alone == 0) {
      if (int err = set_lock(fd, F_RDLCK, kPresenceByte, false); err != 0) return fail(state_error("lock", err));
    }
    if (int err = set_lock(fd, F_UNLCK, kAttachByte, false); err != 0) return fail(state_error("unlock", err));
    return Step::Done;
  };

  // Undoes a failed try: the mapping and the descriptor (its locks go with it). An unnamed
  // object vanishes with its descriptor.
  auto undo = [&]() noexcept {
    if (state.base_ != nullptr) ::munmap(state.base_, state.mapped_);
    state.base_ = nullptr;
    state.mapped_ = 0;
    close_fd(static_cast<int>(state.handle_));
    state.handle_ = -1;
    state.fresh_ = false;
  };

  for (;;) {
    Result<Step> step = Step::Refused;
    const int fd = open_by_name(state.name_);
    if (fd >= 0) {
      step = join(fd);
    } else if (errno == ENOENT) {
      step = create();
    } else if (!refused(errno)) {
      return fail(state_error("open", errno));
    }
    if (step && *step == Step::Done) break;
    undo();
    if (!step) return fail(std::move(step).error());
    if (*step == Step::Refused) return std::optional<SharedState>();
  }
  state.words_ = static_cast<Layout*>(state.base_)->words;
  return std::optional<SharedState>(std::move(state));
}

Result<bool> SharedState::lock(Lock which) {
  pthread_mutex_t* m = &static_cast<Layout*>(base_)->locks[static_cast<size_t>(which)].m;
  // A holder keeps the lock for about one write: a short spin takes it over without the two
  // system calls (and the wake-up) of a sleep and its waking.
  constexpr int kSpins = 256;
  int err = ::pthread_mutex_trylock(m);
  for (int i = 0; err == EBUSY && i < kSpins; ++i) {
    for (int j = 0; j < 16; ++j) __builtin_ia32_pause();
    err = ::pthread_mutex_trylock(m);
  }
  if (err == EBUSY) err = ::pthread_mutex_lock(m);
  if (err == 0) [[likely]] return false;
  if (err == EOWNERDEAD) {
    // The holder died holding it: the lock is this thread's, and usable again from now on.
    if (int e = ::pthread_mutex_consistent(m); e != 0) {
      ::pthread_mutex_unlock(m);
      return fail(state_error("lock", e));
    }
    return true;
  }
  return fail(state_error("lock", err));
}

void SharedState::unlock(Lock which) noexcept {
  ::pthread_mutex_unlock(&static_cast<Layout*>(base_)->locks[static_cast<size_t>(which)].m);
}

Result<bool> SharedState::try_alone() {
  VORN_TRY(own_presence());
  const int err = set_lock(static_cast<int>(handle_), F_WRLCK, kPresenceByte, false);
  if (err == 0) return true;
  if (conflict(err)) return false;  // the read lock stays
  return fail(state_error("lock", err));
}

Status SharedState::share() {
  if (int err = set_lock(static_cast<int>(handle_), F_RDLCK, kPresenceByte, false); err != 0) {
    return fail(state_error("lock", err));
  }
  return {};
}

Status SharedState::own_presence() {
  if (::getpid() == owner_ || handle_ < 0) [[likely]] return {};
  // The object still has its name: the inherited descriptor holds a presence (the parent's, and
  // so this process's) that no one can have removed the name under.
  const int inherited = static_cast<int>(handle_);
  const int fd = open_by_name(name_);
  if (fd < 0) return fail(state_error("open", errno));
  struct stat mine {};
  struct stat theirs {};
  if (::fstat(fd, &mine) != 0 || ::fstat(inherited, &theirs) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(state_error("stat", err));
  }
  if (mine.st_dev != theirs.st_dev || mine.st_ino != theirs.st_ino) {
    ::close(fd);
    return fail(VornError::io("shared state: the object was replaced"));
  }
  // The mapping holds the description it was made through, and with it that description's
  // locks: it is made anew through the new descriptor, at the same address (the same memory;
  // pointers into it stay valid).
  if (::mmap(base_, mapped_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED) {
    const int err = errno;
    ::close(fd);
    return fail(state_error("map", err));
  }
  int err = set_lock(fd, F_RDLCK, kPresenceByte, false);
  // When refused, someone has the state alone. It may be the inherited description itself (the
  // parent had it alone when it forked, or left it so), which this process must not wait on:
  // it lets go of that one first.
  ::close(inherited);
  handle_ = fd;
  owner_ = ::getpid();
  if (conflict(err)) err = set_lock(fd, F_RDLCK, kPresenceByte, true);
  if (err != 0) return fail(state_error("lock", err));
  if (::fstat(fd, &mine) != 0) return fail(state_error("stat", errno));
  if (mine.st_nlink == 0) return fail(VornError::io("shared state: the object was removed"));
  return {};
}

void SharedState::detach() noexcept {
  if (base_ != nullptr) ::munmap(base_, mapped_);
  base_ = nullptr;
  words_ = nullptr;
  mapped_ = 0;
  if (handle_ < 0) return;
  int fd = static_cast<int>(handle_);
  handle_ = -1;
  if (::getpid() != owner_) {
    // A child that never took a presence of its own: the locks on this descriptor are its
    // parent's too, and stay with the parent.
    ::close(fd);
    return;
  }
  // A child made by fork may hold this descriptor still: the question "am I the last?" is asked
  // through one of this process's own, which takes over the presence (made shared again first
  // when this process had the state alone, so that the new one can join it).
  const int own = open_by_name(name_);
  if (own >= 0) {
    struct stat a {};
    struct stat b {};
    bool moved = false;
    if (::fstat(own, &a) == 0 && ::fstat(fd, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino &&
        set_lock(fd, F_RDLCK, kPresenceByte, false) == 0 && set_lock(own, F_RDLCK, kPresenceByte, false) == 0) {
      ::close(fd);
      fd = own;
      moved = true;
    }
    if (!moved) ::close(own);
  }
  if (set_lock(fd, F_WRLCK, kPresenceByte, false) == 0) {
    // The last one: no one can join while this process holds the presence exclusive.
    (void)::shm_unlink(name_);
  }
  ::close(fd);
}

}  // namespace vorn::platform
