// Test helpers for POSIX systems only: child processes, gates between them, and a file-size limit
// standing in for a full disk.
#pragma once

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace vorn::testing {

// Runs `body` in a child process and returns its exit code (the step that failed, 0 when none
// did; 200 + the signal when one ended it).
inline int in_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status);
}

// One line at a time from a child process to its parent, each in one write so that what was
// sent before the child died arrives whole. Lines that begin with "! " are failed checks.
class Lines {
 public:
  explicit Lines(int fd) : fd_(fd) {}
  void send(const std::string& line) const {
    std::string text = line;
    for (char& c : text) c = c == '\n' ? ' ' : c;
    text += '\n';
    for (size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  // A failed check, reported at once: it reaches the parent even when the child dies later.
  void fail(const std::string& what) const { send("! " + what); }
  // fail(what) unless `ok`; returns `ok`.
  bool expect(bool ok, const std::string& what) const {
    if (!ok) fail(what);
    return ok;
  }

 private:
  int fd_;
};

// A process forked at construction that runs `body` and exits; join() waits for it and returns
// what it sent. A child still running when the object goes is killed.
class Process {
 public:
  struct Result {
    int status = 0;                  // as in_child: the exit code, 200 + the signal that ended it
    std::vector<std::string> lines;  // every line, in order
    std::vector<std::string> failures() const {
      std::vector<std::string> out;
      for (const std::string& l : lines)
        if (l.rfind("! ", 0) == 0) out.push_back(l.substr(2));
      return out;
    }
  };

  explicit Process(const std::function<void(const Lines&)>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      body(Lines(fds[1]));
      ::_exit(0);
    }
    ::close(fds[1]);
    fd_ = pid_ > 0 ? fds[0] : (::close(fds[0]), -1);
  }
  ~Process() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)join();
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  Result join() {
    Result r;
    if (pid_ <= 0) {
      r.status = 255;
      return r;
    }
    std::string text;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd_);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status);
    for (size_t pos = 0; pos < text.size();) {
      size_t nl = text.find('\n', pos);
      if (nl == std::string::npos) nl = text.size();
      r.lines.push_back(text.substr(pos, nl - pos));
      pos = nl + 1;
    }
    return r;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

// A one-shot signal between processes forked after it was made: one of them opens it, another
// waits for it. wait() gives up after `timeout_ms` (a process that died never opens its gate).
class Gate {
 public:
  Gate() {
    if (::pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Gate() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  void open() const { (void)!::write(fds_[1], "g", 1); }
  bool wait(int timeout_ms = 30000) const {
    pollfd p{fds_[0], POLLIN, 0};
    for (;;) {
      const int ready = ::poll(&p, 1, timeout_ms);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      char c;
      return ::read(fds_[0], &c, 1) == 1;
    }
  }

 private:
  int fds_[2];
};

// The CPUs this process may run on, in order.
inline std::vector<int> allowed_cpus() {
  std::vector<int> out;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return out;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) out.push_back(c);
  return out;
}

// Keeps the calling process on `cpus` from now on.
inline bool pin_to(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  return ::sched_setaffinity(0, sizeof set, &set) == 0;
}

// Writes past `limit` bytes of any file fail while it is in scope, as on a full disk. Nothing
// may be reported inside the scope: the test's own output could be a file too.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lowered = old_;
    lowered.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};

}  // namespace vorn::testing
