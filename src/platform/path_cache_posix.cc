#include "platform/path_cache.h"

#ifdef __linux__

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <mutex>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vorn::platform::path_cache {

namespace {

// Bounds: a host names few databases. Past kMaxEntries an entry unused since the last sweep
// makes room; past kMaxWatches further paths take the uncached way.
constexpr size_t kMaxEntries = 256;
constexpr size_t kMaxWatches = 512;
constexpr size_t kMaxRefused = 256;
// A refused path is tried again after this many lookups (its directory may have become
// cacheable, say by a chmod).
constexpr uint32_t kRefusedRetryAfter = 1024;

// Everything that can change what a name in a watched directory reaches. IN_DONT_FOLLOW and
// IN_ONLYDIR make the watch fail on a link or a non-directory, which then is no directory on a
// link-free way. IN_MASK_ADD: a directory watched for several entries keeps every bit any of
// them asked for.
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                IN_MOVE_SELF | IN_DONT_FOLLOW | IN_ONLYDIR | IN_MASK_ADD;
// Whether a directory can still be searched: a change of a directory's attributes is reported
// by its parent's watch (under its name) and by its own. Only the directories whose next
// component is itself a directory, and the root, ask for it: a watch for attribute changes
// makes the kernel report every write to the files of that directory to its watchers, which
// would slow every append to a database in the directory of a cached path.
constexpr uint32_t kWatchAttributes = IN_ATTRIB;
// Events about the watched directory itself: every entry through it is dropped.
constexpr uint32_t kSelfEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

// The epoll set's members. The queue is registered twice, through two descriptors of the same
// inotify instance: edge-triggered, reporting each event as it is queued, and level-triggered,
// reporting on every wait while the queue holds anything, which it always does (one event of the
// cache's own, the marker, stays queued). So every wait reports the queue while it is open: a
// wait without it means the host closed it (the kernel drops a closed file from the set without a
// word), and the cache stops rather than miss the changes it would have reported. That proof costs
// about a tenth of a microsecond per wait, the price of a wait that reports anything at all; the
// mount table gets none (a change is its only report), so closing it alone goes unnoticed.
constexpr uint32_t kQueueTag = 0;      // the queue, edge-triggered: something new was queued
constexpr uint32_t kQueueAliveTag = 1;  // the queue, level-triggered: the queue is still ours
constexpr uint32_t kMountTag = 2;      // the mount table changed
constexpr int kEpollMembers = 3;
// What the marker is: the IN_IGNORED event of a watch added and removed at once, with no name.
constexpr size_t kMarkerSize = sizeof(inotify_event);
const char* const kMarkerTarget = "/proc/self/mountinfo";

// File systems whose every change, whoever makes it, passes the local kernel's inotify hooks.
// Network and FUSE file systems are left out: a change made on another machine raises no event.
bool local_file_system(const struct statfs& fs) {
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:      // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case F2FS_SUPER_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:  // changes to its layers behind its back are undefined anyway
    case 0x2fc12fc1:             // zfs
    case 0xca451a4e:             // bcachefs
      return true;
    default:
      return false;
  }
}

// Whether a directory on the way can be cached exactly, and on what its answer depends.
enum class Access {
  Refused,   // not cacheable
  Everyone,  // every class may search it, no access ACL: no change of credentials matters
  Owner,     // owned by the process's effective user, who may search it: exact while that user stays
};

// How the directory at `dir` (a prefix of a link-free path, just watched) can be cached, for a
// process whose effective user is `euid`. It must lie on a local file system. Either every class
// may search it and no access ACL narrows that, or it belongs to `euid` and its owner may search
// it: the kernel checks the owner's bits first and alone for the owner (an ACL's owner entry is
// those bits), so groups, other users and capabilities cannot change that answer, and the cache
// serves the entry only while the effective user is still `euid`.
Access classify_directory(const std::string& dir, uid_t euid) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Access::Refused;
  struct statfs fs;
  if (::statfs(dir.c_str(), &fs) != 0 || !local_file_system(fs)) return Access::Refused;
  if ((st.st_mode & 0111) == 0111) {
    if (::lgetxattr(dir.c_str(), "system.posix_acl_access", nullptr, 0) < 0 &&
        (errno == ENODATA || errno == ENOTSUP)) {
      return Access::Everyone;
    }
  }
  if (st.st_uid == euid && (st.st_mode & S_IXUSR) != 0) return Access::Owner;
  return Access::Refused;
}

// VORN_PATH_CACHE=off (or 0) turns the cache off for the life of the process: read once, when
// the cache is first used.
bool turned_off_by_environment() {
  const char* v = std::getenv("VORN_PATH_CACHE");
  return v != nullptr && (std::strcmp(v, "off") == 0 || std::strcmp(v, "0") == 0);
}

class PathCache {
 public:
  // One registration per process; the cache itself is never destroyed.
  static PathCache& instance() {
    static PathCache* const cache = [] {
      auto* c = new PathCache();
      if (turned_off_by_environment()) c->state_ = State::Failed;
      ::pthread_atfork([] { instance().mutex_.lock(); }, [] { instance().mutex_.unlock(); },
                       [] {
                         instance().forget_in_child();
                         instance().mutex_.unlock();
                       });
      return c;
    }();
    return *cache;
  }

  Lookup lookup(const std::string& abs) {
    Lookup out;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ready()) return out;
    auto it = entries_.find(abs);
    if (it == entries_.end()) {
      out.may_remember = may_try(abs);
      return out;
    }
    // An entry through a directory only its owner may search holds for that effective user
    // alone; under another one the uncached way answers (the entry stays for when it returns).
    if (it->second.owner_only && ::geteuid() != it->second.owner) return out;
    if (!settle()) return out;
    it = entries_.find(abs);  // settling may have dropped it
    if (it == entries_.end()) {
      out.may_remember = may_try(abs);
      return out;
    }
    ++hits_;
    it->second.used = true;
    out.hit = true;
    out.canonical = it->second.canonical;
    return out;
  }

  void remember(const std::string& abs, const std::string& canonical, bool (*reaches)(const std::string&)) {
    // The components of the canonical form: c1 ... cn of "/c1/.../cn".
    std::vector<std::string_view> names;
    for (size_t i = 1; i < canonical.size();) {
      size_t j = canonical.find('/', i);
      if (j == std::string::npos) j = canonical.size();
      names.emplace_back(canonical.data() + i, j - i);
      i = j + 1;
    }
    if (names.empty()) return;  // the root: nothing to gain
    std::lock_guard<std::mutex> lock(mutex_);
    // Events already queued happened before this resolution: apply them first, so that they
    // neither drop the new entry below nor keep entries of changed paths taking room.
    if (!ready() || !settle() || entries_.contains(abs)) return;
    if (entries_.size() >= kMaxEntries && !evict_one()) return;
    if (watches_.size() + names.size() > kMaxWatches) return;

    // Watch every directory on the way, the root first: a change to entry c(k+1) made after the
    // watch on "/c1/.../ck" exists raises an event there, and one made before it is what the
    // later watches and the resolution below see.
    Entry entry{.canonical = canonical, .used = false, .owner_only = false, .owner = ::geteuid(), .deps = {}};
    std::vector<std::pair<int, bool>> added;  // watches this call created, and whether owner-only
    bool refused = false;
    std::string dir = "/";
    for (size_t k = 0; k < names.size(); ++k) {
      if (k > 0) {
        if (k > 1) dir += '/';
        dir.append(names[k - 1]);
      }
      // "/c1/.../ck" hears of attribute changes of c(k+1) when that is a directory; the
      // attributes of the last directory are reported by its parent's watch.
      const bool next_is_directory = k + 1 < names.size();
      const uint32_t mask = kWatchMask | (next_is_directory || k == 0 ? kWatchAttributes : 0);
      const int wd = ::inotify_add_watch(inotify_fd_, dir.c_str(), mask);
      if (wd < 0) {
        // Gone or replaced meanwhile: try again on a later call. Not watchable (no read
        // permission, the watch limit reached): leave the path alone for a while.
        refused = errno != ENOENT && errno != ENOTDIR;
        break;
      }
      bool owner_only;
      if (auto known = watches_.find(wd); known != watches_.end()) {
        owner_only = known->second.owner_only;
        // Classified for another effective user: not cacheable for this one.
        if (owner_only && known->second.owner != entry.owner) {
          refused = true;
          break;
        }
      } else if (auto mine = std::find_if(added.begin(), added.end(), [&](const auto& a) { return a.first == wd; });
                 mine != added.end()) {
        owner_only = mine->second;
      } else {
        const Access access = classify_directory(dir, entry.owner);
        owner_only = access == Access::Owner;
        added.emplace_back(wd, owner_only);
        if (access == Access::Refused) {
          refused = true;
          break;
        }
      }
      entry.owner_only = entry.owner_only || owner_only;
      entry.deps.emplace_back(wd, std::string(names[k]));
    }
    if (entry.deps.size() != names.size()) {
      release_unused(added);
      if (refused) refuse(abs);
      return;
    }
    // Enter the entry, then resolve again and read what arrived meanwhile: an event that touches
    // the entry drops it before anyone can be answered from it.
    for (const auto& [wd, name] : entry.deps) {
      auto [w, created] = watches_.try_emplace(wd);
      if (created) {
        w->second.owner_only = std::find(added.begin(), added.end(), std::pair(wd, true)) != added.end();
        w->second.owner = entry.owner;
      }
      w->second.users.emplace_back(name, abs);
    }
    entries_.emplace(abs, std::move(entry));
    const bool reached = reaches(abs);
    if (!settle() || !reached) drop(abs);
    release_unused(added);
  }

  PathCacheStats stats() {
    std::lock_guard<std::mutex> lock(mutex_);
    PathCacheStats s;
    s.enabled = ready();
    s.entries = entries_.size();
    s.watches = watches_.size();
    s.hits = hits_;
    return s;
  }

 private:
  struct Entry {
    std::string canonical;
    bool used = false;  // answered a lookup since the last sweep (see evict_one)
    bool owner_only = false;  // some directory on the way is searchable by its owner only
    uid_t owner = 0;          // the effective user the entry was made for
    std::vector<std::pair<int, std::string>> deps;  // (directory's watch, name looked up in it)
  };
  struct Watch {
    std::vector<std::pair<std::string, std::string>> users;  // (name in the directory, entry key)
    bool owner_only = false;  // cacheable only for `owner` (see classify_directory)
    uid_t owner = 0;
  };
  enum class State { Closed, Open, Failed };

  PathCache() = default;

  // Opens the descriptors on first use (again in a forked child). Caller holds mutex_.
  bool ready() {
    if (state_ == State::Open) return true;
    if (state_ == State::Failed) return false;
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    mount_fd_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLPRI;
    ev.data.u32 = kMountTag;
    if (epoll_fd_ < 0 || mount_fd_ < 0 || ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, mount_fd_, &ev) != 0 ||
        !open_inotify() || !note_identities()) {
      close_all();
      state_ = State::Failed;
      return false;
    }
    state_ = State::Open;
    // The first wait takes the marker's edge and consumes the mount table's state as it is now.
    return settle();
  }

  // A new inotify instance in the epoll set, under its two descriptors, with the marker queued.
  bool open_inotify() {
    inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_fd_ < 0) return false;
    queue_alive_fd_ = ::fcntl(inotify_fd_, F_DUPFD_CLOEXEC, 0);
    if (queue_alive_fd_ < 0) return false;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.u32 = kQueueTag;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, inotify_fd_, &ev) != 0) return false;
    ev.events = EPOLLIN;
    ev.data.u32 = kQueueAliveTag;
    return ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, queue_alive_fd_, &ev) == 0 && queue_marker();
  }

  // Queues the marker: the IN_IGNORED event of a watch removed as soon as it is added. Its file is
  // never a directory of an entry (those are watched with IN_ONLYDIR), so the watch is a new one.
  bool queue_marker() {
    const int wd = ::inotify_add_watch(inotify_fd_, kMarkerTarget, IN_DELETE_SELF);
    if (wd < 0) return false;
    if (watches_.contains(wd) || ::inotify_rm_watch(inotify_fd_, wd) != 0) return false;
    marker_edge_ = true;
    return true;
  }

  void close_all() {
    for (int* fd : {&inotify_fd_, &queue_alive_fd_, &mount_fd_, &epoll_fd_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
    entries_.clear();
    watches_.clear();
    refused_.clear();
  }

  // Drops every entry and watch at once by replacing the inotify instance (its queue goes with
  // it). Caller holds mutex_.
  void reset() {
    entries_.clear();
    watches_.clear();
    // The descriptors are ours only while they are still in our epoll set (see abandon()).
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, inotify_fd_, nullptr) != 0 ||
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, queue_alive_fd_, nullptr) != 0) {
      abandon();
      return;
    }
    ::close(inotify_fd_);
    ::close(queue_alive_fd_);
    inotify_fd_ = queue_alive_fd_ = -1;
    if (!open_inotify() || !note_identities()) {
      close_all();
      state_ = State::Failed;
    }
  }

  // The descriptors stopped behaving as ours: a host that closes every descriptor (as daemons
  // do) may have closed them and reused their numbers for its own files. Forget them without
  // closing anything, and answer uncached from now on.
  void abandon() {
    inotify_fd_ = queue_alive_fd_ = mount_fd_ = epoll_fd_ = -1;
    entries_.clear();
    watches_.clear();
    refused_.clear();
    state_ = State::Failed;
  }

  // Applies every change reported so far. False when the cache had to close (all entries are
  // gone then). Caller holds mutex_.
  bool settle() {
    for (;;) {
      epoll_event seen[kEpollMembers];
      int n;
      do {
        n = ::epoll_wait(epoll_fd_, seen, kEpollMembers, 0);
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        abandon();
        return false;
      }
      bool queued = false, queue_alive = false, mounts_changed = false;
      for (int i = 0; i < n; ++i) {
        switch (seen[i].data.u32) {
          case kQueueTag: queued = true; break;
          case kQueueAliveTag: queue_alive = true; break;
          case kMountTag: mounts_changed = true; break;
        }
      }
      // The queue missing from the wait is closed: its changes can no longer reach the cache.
      if (!queue_alive) {
        abandon();
        return false;
      }
      if (queued && marker_edge_) {
        // The edge may be the marker's own: nothing to read when the queue holds it alone. An
        // event queued after this count raises an edge of its own.
        marker_edge_ = false;
        int bytes = 0;
        if (::ioctl(inotify_fd_, FIONREAD, &bytes) != 0) {
          abandon();
          return false;
        }
        if (static_cast<size_t>(bytes) == kMarkerSize) queued = false;
      }
      // Reading a number the host reopened for a file of its own would take the host's data.
      if (queued && !owns_descriptors()) {
        abandon();
        return false;
      }
      if (queued) {
        switch (read_events()) {
          case Drained::All: break;
          case Drained::Lost: mounts_changed = true; break;  // start afresh
          case Drained::Unreadable: abandon(); return false;
        }
      }
      if (mounts_changed) {
        reset();
        if (state_ != State::Open) return false;
        continue;  // take the new marker's edge
      }
      if (!queued) return true;
      // The queue was read dry, the marker with it: queue it again and take its edge.
      if (!queue_marker()) {
        close_all();
        state_ = State::Failed;
        return false;
      }
    }
  }

  enum class Drained { All, Lost, Unreadable };

  // Reads the inotify queue dry and drops what its events name. Lost: the kernel dropped events
  // (queue overflow), so every entry must go. Unreadable: the descriptor is no inotify queue
  // of ours any more.
  Drained read_events() {
    alignas(inotify_event) char buf[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    for (;;) {
      const ssize_t got = ::read(inotify_fd_, buf, sizeof buf);
      if (got < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN ? Drained::All : Drained::Unreadable;
      }
      if (got == 0) return Drained::Unreadable;
      size_t pos = 0;
      const size_t size = static_cast<size_t>(got);
      while (size - pos >= sizeof(inotify_event)) {
        inotify_event ev;
        std::memcpy(&ev, buf + pos, sizeof ev);
        pos += sizeof ev;
        if (ev.len > size - pos) return Drained::Unreadable;
        const std::string_view name(buf + pos, ::strnlen(buf + pos, ev.len));
        pos += ev.len;
        if ((ev.mask & IN_Q_OVERFLOW) != 0) return Drained::Lost;
        on_event(ev.wd, ev.mask, name);
      }
    }
  }

  void on_event(int wd, uint32_t mask, std::string_view name) {
    auto it = watches_.find(wd);
    if (it == watches_.end()) return;
    const bool self = (mask & kSelfEvents) != 0 || name.empty();
    std::vector<std::string> doomed;
    for (const auto& [entry_name, key] : it->second.users) {
      if (self || entry_name == name) doomed.push_back(key);
    }
    for (const std::string& key : doomed) drop(key);
    // The kernel has removed the watch itself; forget it even when nothing used it any more.
    if ((mask & IN_IGNORED) != 0) watches_.erase(wd);
  }

  // Removes the entry under `key` and every watch left without a user.
  void drop(const std::string& key) {
    auto node = entries_.extract(key);
    if (node.empty()) return;
    for (const auto& [wd, name] : node.mapped().deps) {
      auto w = watches_.find(wd);
      if (w == watches_.end()) continue;
      std::erase_if(w->second.users, [&](const auto& u) { return u.second == key; });
      if (w->second.users.empty()) {
        ::inotify_rm_watch(inotify_fd_, wd);
        watches_.erase(w);
      }
    }
  }

  // Drops one entry that answered no lookup since the last sweep. When every entry did, starts
  // a new sweep and drops nothing: a working set larger than the cache then costs a fill only
  // once per sweep instead of on every miss.
  bool evict_one() {
    for (auto& [key, entry] : entries_) {
      if (!entry.used) {
        drop(std::string(key));
        return true;
      }
    }
    for (auto& [key, entry] : entries_) entry.used = false;
    return false;
  }

  void release_unused(const std::vector<std::pair<int, bool>>& added) {
    for (const auto& [wd, owner_only] : added) {
      if (!watches_.contains(wd)) ::inotify_rm_watch(inotify_fd_, wd);
    }
  }

  // Whether a miss of `abs` may try remember(): not while the path is refused, except every
  // kRefusedRetryAfter lookups.
  bool may_try(const std::string& abs) {
    auto it = refused_.find(abs);
    if (it == refused_.end()) return true;
    if (--it->second > 0) return false;
    refused_.erase(it);
    return true;
  }

  void refuse(const std::string& abs) {
    if (refused_.size() >= kMaxRefused) refused_.clear();
    refused_[abs] = kRefusedRetryAfter;
  }

  // In a forked child: the descriptors share their queues with the parent, so reading them here
  // would steal the parent's events. Close them (the parent keeps its own) and start afresh.
  void forget_in_child() {
    if (state_ != State::Open) return;
    if (owns_descriptors()) {
      close_all();
    } else {
      abandon();
    }
    state_ = State::Closed;
  }

  // True when the four descriptors still name the files the cache opened. Only fstat: polling
  // the mount table's descriptor here would take a pending change from the parent.
  bool owns_descriptors() const {
    const int fds[] = {epoll_fd_, inotify_fd_, queue_alive_fd_, mount_fd_};
    for (int i = 0; i < 4; ++i) {
      struct stat st;
      if (::fstat(fds[i], &st) != 0 || st.st_dev != identities_[i].first || st.st_ino != identities_[i].second) {
        return false;
      }
    }
    return true;
  }

  // Notes what the descriptors are, for owns_descriptors().
  bool note_identities() {
    const int fds[] = {epoll_fd_, inotify_fd_, queue_alive_fd_, mount_fd_};
    for (int i = 0; i < 4; ++i) {
      struct stat st;
      if (::fstat(fds[i], &st) != 0) return false;
      identities_[i] = {st.st_dev, st.st_ino};
    }
    return true;
  }

  std::mutex mutex_;
  State state_ = State::Closed;
  int epoll_fd_ = -1;
  int inotify_fd_ = -1;
  int queue_alive_fd_ = -1;  // the same inotify instance, level-triggered in the set
  bool marker_edge_ = false;  // the marker was queued since the last edge was taken
  int mount_fd_ = -1;
  std::pair<dev_t, ino_t> identities_[4];  // of epoll_fd_, inotify_fd_, queue_alive_fd_, mount_fd_
  std::unordered_map<std::string, Entry> entries_;
  std::unordered_map<int, Watch> watches_;
  std::unordered_map<std::string, uint32_t> refused_;  // path -> lookups left before a retry
  uint64_t hits_ = 0;
};

}  // namespace

Lookup lookup(const std::string& abs) { return PathCache::instance().lookup(abs); }

void remember(const std::string& abs, const std::string& canonical, bool (*reaches)(const std::string&)) {
  PathCache::instance().remember(abs, canonical, reaches);
}

PathCacheStats stats() { return PathCache::instance().stats(); }

}  // namespace vorn::platform::path_cache

#else  // not Linux: no cache

namespace vorn::platform::path_cache {

Lookup lookup(const std::string&) { return {}; }
void remember(const std::string&, const std::string&, bool (*)(const std::string&)) {}
PathCacheStats stats() { return {}; }

}  // namespace vorn::platform::path_cache

#endif
