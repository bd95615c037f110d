// The cache behind canonical_path on Linux: the canonical forms of paths that resolve without
// meeting a symbolic link, each checked on use by one system call that reports whether anything
// the answer depends on has changed since it was cached. Elsewhere every lookup misses.
//
// What an entry depends on. A link-free absolute path "/c1/.../cn" resolves to itself exactly
// while, for every k, directory "/c1/.../ck" (the root for k = 0) still holds entry c(k+1) as the
// same non-link object, every one of those directories stays searchable, and no mount changes
// what the names reach. Each directory on the way is watched through inotify for entries created,
// deleted, renamed or changed in attributes, and for its own deletion, renaming or attribute
// change; /proc/self/mountinfo reports every mount change of the process's namespace. Both sit
// in one epoll set, so a hit costs one epoll_wait with timeout 0 (and one geteuid through a
// directory only its owner may search, see below). An event drops only the entries
// whose components it names; a mount change, a lost event (queue overflow) or a fork (in the
// child) drops everything.
//
// Only paths that stay exact under this scheme are cached: every directory on the way lies on a
// local file system (whose changes always raise inotify events; never a network or FUSE mount)
// and either is searchable by owner, group and others alike with no access ACL (so no change of
// the process's credentials can make it unsearchable), or belongs to the process's effective user
// and is searchable by its owner (a home directory of mode 0700 or 0750): an entry through such a
// directory is served only while the effective user is still that owner, else the lookup misses.
//
// Every wait also proves the inotify queue is still open: it is in the epoll set twice, once
// edge-triggered for new events and once level-triggered behind an event of the cache's own that
// always stays queued. A host that closes the queue or the epoll set is noticed at the next
// lookup, and the cache stops (uncached from then on). Not seen: the mount table's descriptor
// closed alone, changes of the process's root directory or mount namespace (chroot, setns,
// unshare) after an entry was cached, a child made by a raw clone (no fork handlers) that reads
// the shared queue, and a file-system user id set apart from the effective one (setfsuid). The
// environment variable VORN_PATH_CACHE=off, read once at the first lookup, turns the cache off.
#pragma once

#include <string>

#include "platform/path.h"

namespace vorn::platform::path_cache {

struct Lookup {
  bool hit = false;           // `canonical` holds the exact answer for the path
  bool may_remember = false;  // a miss for which remember() may be tried
  std::string canonical;
};

// Looks up absolute path text `abs` (as the caller spelled it, after the current directory for
// a relative path). A hit costs one system call; a miss of a path refused before costs none.
Lookup lookup(const std::string& abs);

// Caches `canonical` for `abs`, just resolved link-free by `reaches(abs)`, which remember() calls
// again once every directory on the way is watched; the entry is kept only when that second
// resolution succeeds and no event touching the entry arrived meanwhile. Does nothing when the
// cache is full, unavailable, or the path cannot be cached exactly.
void remember(const std::string& abs, const std::string& canonical, bool (*reaches)(const std::string&));

PathCacheStats stats();

}  // namespace vorn::platform::path_cache
