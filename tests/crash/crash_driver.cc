// The crash and disk-full driver: a host program that uses only the C interface.
//
// Each run forks a child that opens one family's objects and performs a deterministic stream of
// writes (operation `seq` is a pure function of the run seed and `seq`), telling the parent
// through a pipe which operation it starts ("I seq"), which were acknowledged ("A seq": the call
// returned success; for the mapped and saved families the acknowledgement that counts is a
// successful flush, save or close) and which failed ("F seq"). The parent then either kills the
// child with SIGKILL after a random delay (mode kill) or lets it run into a full disk (modes
// fsize and enospc), and a second child, the verifier, reopens the files and checks that every
// acknowledged write reads back exactly, that later writes work and that they survive another
// reopen. Any death by a signal other than the parent's SIGKILL is a crash.
//
// Usage: vorn_crash_driver [--family NAME[,NAME...]] [--mode kill|fsize|enospc|all] [--runs N]
//                          [--seed S] [--dir DIR] [--pending all|NAME[,NAME...]] [--list]
// Environment: VORN_CRASH_RUNS (runs per family and kill mode; the disk-full modes run a third
// as many), VORN_CRASH_SEED (the master seed), VORN_CRASH_DIR (scratch directory),
// VORN_PENDING_FIXES (as --pending). A failing run prints the command that replays it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "crash_family.h"

namespace vorn_crash {

// ---------------------------------------------------------------------------------------------
// Random numbers: every choice of a run follows from its seed.

uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

Rng Rng::for_op(uint64_t seed, uint64_t seq) { return Rng{mix(seed ^ mix(seq + 0x51ed))}; }
uint64_t Rng::next() { return mix(state_++); }
uint64_t Rng::below(uint64_t n) { return n == 0 ? 0 : next() % n; }
float Rng::unit() { return static_cast<float>(next() >> 40) / static_cast<float>(1u << 24) * 2.0f - 1.0f; }

std::vector<float> vector_of(uint64_t seed, uint64_t seq, uint16_t dims) {
  Rng rng = Rng::for_op(seed ^ 0x7ec7, seq);
  std::vector<float> v(dims);
  for (float& x : v) x = rng.unit();
  return v;
}

// ---------------------------------------------------------------------------------------------
// The child's side of the pipe.

namespace {
int g_report_fd = -1;
}

void report(const char* fmt, ...) {
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(line, sizeof line - 1, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  if (n > static_cast<int>(sizeof line) - 2) n = sizeof line - 2;
  line[n++] = '\n';
  // One write per line: lines below PIPE_BUF arrive whole even when the writer dies.
  ssize_t done = 0;
  while (done < n) {
    ssize_t w = write(g_report_fd, line + done, static_cast<size_t>(n - done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) _exit(90);
    done += w;
  }
}

void report_data(uint64_t seq, const std::string& text) { report("D %" PRIu64 " %s", seq, text.c_str()); }

std::string json_key_prefix(const std::string& key) { return "{\"key\":\"" + key + "\""; }

bool search_hits(const std::string& json, const std::string& key, bool first_only) {
  const std::string needle = json_key_prefix(key);
  if (first_only) return json.rfind("[" + needle, 0) == 0;
  return json.find(needle) != std::string::npos;
}

// ---------------------------------------------------------------------------------------------
// The family table.

std::vector<std::unique_ptr<Family>>& families() {
  static std::vector<std::unique_ptr<Family>> all;
  return all;
}

Registration::Registration(std::unique_ptr<Family> (*make)()) { families().push_back(make()); }

const char* mode_name(Mode m) {
  switch (m) {
    case Mode::Kill: return "kill";
    case Mode::FileSize: return "fsize";
    case Mode::NoSpace: return "enospc";
  }
  return "?";
}

uint64_t Record::last_acked_of(const std::function<bool(uint64_t)>& pred) const {
  uint64_t last = kNone;
  for (uint64_t s = 0; s < fate.size(); ++s)
    if (fate[s] == Fate::Acked && pred(s)) last = s;
  return last;
}

namespace {

// ---------------------------------------------------------------------------------------------
// Options.

struct Options {
  std::vector<std::string> families;  // empty: all
  std::vector<Mode> modes{Mode::Kill, Mode::FileSize, Mode::NoSpace};
  long runs = 8;
  uint64_t seed = 0;
  bool seed_given = false;
  std::string dir;
  std::set<std::string> pending;  // switches of cases waiting on a fix that are turned on
  bool all_pending = false;
};

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    if (comma > start) out.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

[[noreturn]] void usage() {
  fprintf(stderr,
          "usage: vorn_crash_driver [--family NAMES] [--mode kill|fsize|enospc|all] [--runs N] [--seed S]\n"
          "                         [--dir DIR] [--pending all|NAMES] [--list]\n");
  exit(2);
}

bool pending_enabled(const Options& o, const char* name) {
  return name == nullptr || o.all_pending || o.pending.count(name) != 0;
}

// ---------------------------------------------------------------------------------------------
// Scratch space: a directory per run, and for enospc a small tmpfs.

struct Scratch {
  std::string dir;
  bool mounted = false;
};

std::string make_run_dir(const std::string& root, const std::string& label) {
  std::string dir = root + "/" + label;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir);
  return dir;
}

// Why a real full disk cannot be made here, or empty when it can.
std::string probe_tmpfs(const std::string& root) {
  if (geteuid() != 0) return "not running as root";
  std::string probe = root + "/tmpfs-probe";
  std::filesystem::create_directories(probe);
  if (mount("tmpfs", probe.c_str(), "tmpfs", 0, "size=256k") != 0) {
    std::string why = std::string("mount refused: ") + strerror(errno);
    std::filesystem::remove(probe);
    return why;
  }
  umount2(probe.c_str(), MNT_DETACH);
  std::filesystem::remove(probe);
  return "";
}

// ---------------------------------------------------------------------------------------------
// Child processes.

struct ChildResult {
  bool exited = false;
  int code = 0;
  int signal = 0;
  bool timed_out = false;
};

std::string describe(const ChildResult& r) {
  char buf[64];
  if (r.timed_out) return "timed out";
  if (r.exited) snprintf(buf, sizeof buf, "exit code %d", r.code);
  else snprintf(buf, sizeof buf, "signal %d (%s)", r.signal, strsignal(r.signal));
  return buf;
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Reads the pipe until EOF or the deadline (a kill at `kill_at_ms`, a hang at `deadline_ms`);
// waits for the child.
ChildResult collect(pid_t pid, int fd, std::string& out, int64_t kill_at_ms, int64_t deadline_ms) {
  ChildResult r;
  bool killed = false;
  char buf[65536];
  for (;;) {
    int64_t now = now_ms();
    int64_t until = deadline_ms;
    if (!killed && kill_at_ms >= 0) until = std::min(until, kill_at_ms);
    if (now >= until) {
      if (!killed && kill_at_ms >= 0 && now >= kill_at_ms) {
        kill(pid, SIGKILL);
        killed = true;
        continue;
      }
      kill(pid, SIGKILL);
      r.timed_out = true;
      killed = true;
      break;
    }
    struct pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(until - now));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  // Drain what is left after a timeout kill.
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    r.exited = true;
    r.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.signal = WTERMSIG(status);
  }
  if (killed && !r.timed_out && r.signal == SIGKILL) r.signal = 0;  // our own kill
  return r;
}

template <class Body>
pid_t spawn(int& read_fd, const std::string& err_path, Body&& body) {
  int fds[2];
  if (pipe(fds) != 0) {
    perror("pipe");
    exit(2);
  }
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    exit(2);
  }
  if (pid == 0) {
    close(fds[0]);
    g_report_fd = fds[1];
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (err >= 0) {
      dup2(err, 2);
      close(err);
    }
    body();
    _exit(0);
  }
  close(fds[1]);
  read_fd = fds[0];
  return pid;
}

// ---------------------------------------------------------------------------------------------
// The writer child.

constexpr int kFailuresBeforeFreeing = 6;   // failed writes seen before space is given back
constexpr int kWritesAfterFreeing = 24;     // writes that must then succeed
constexpr uint64_t kMaxOpsDiskFull = 1500;  // a disk-full run that never fills stops here
constexpr uint64_t kMaxOpsKill = 1000000;

// Limits the size of any file this process writes to `bytes` beyond the largest file now in `dir`.
void limit_file_size(const std::string& dir, uint64_t budget) {
  uint64_t largest = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    std::error_code ec;
    if (e.is_regular_file(ec)) largest = std::max<uint64_t>(largest, e.file_size(ec));
  }
  struct rlimit lim;
  getrlimit(RLIMIT_FSIZE, &lim);
  lim.rlim_cur = largest + budget;
  setrlimit(RLIMIT_FSIZE, &lim);
}

void lift_file_size_limit() {
  struct rlimit lim;
  getrlimit(RLIMIT_FSIZE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_FSIZE, &lim);
}

// Fills the file system of `dir` until about `slack` bytes are left.
void fill_disk(const std::string& filler, uint64_t slack) {
  int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  std::vector<char> block(65536, 'x');
  for (;;) {
    struct statvfs st;
    if (fstatvfs(fd, &st) != 0) break;
    uint64_t free_bytes = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    if (free_bytes <= slack) break;
    uint64_t n = std::min<uint64_t>(block.size(), free_bytes - slack);
    n = std::max<uint64_t>(n & ~uint64_t{4095}, 4096);
    if (write(fd, block.data(), n) <= 0) break;
  }
  fsync(fd);
  close(fd);
}

void writer_main(Family& family, const Env& env) {
  signal(SIGXFSZ, SIG_IGN);
  if (!family.open(env)) {
    report("X opening the family's objects failed");
    _exit(3);
  }
  report("O");
  const bool disk_full = env.mode != Mode::Kill;
  Rng rng = Rng::for_op(env.seed, ~uint64_t{0});
  const std::string filler = env.dir + "/filler";
  if (env.mode == Mode::FileSize) limit_file_size(env.dir, family.file_budget(rng));
  if (env.mode == Mode::NoSpace) fill_disk(filler, family.disk_slack(rng));

  int failures = 0;
  bool freed = false;
  int after_free = 0;
  const uint64_t max_ops = disk_full ? kMaxOpsDiskFull : std::min(kMaxOpsKill, family.max_kill_ops());
  for (uint64_t seq = 0; seq < max_ops; ++seq) {
    if (disk_full && !freed && failures >= kFailuresBeforeFreeing) {
      if (env.mode == Mode::FileSize) lift_file_size_limit();
      else std::filesystem::remove(filler);
      freed = true;
      report("R");
    }
    report("I %" PRIu64, seq);
    Outcome o = family.write(env, seq);
    switch (o.kind) {
      case Outcome::Ok:
        report("A %" PRIu64, seq);
        if (freed && ++after_free >= kWritesAfterFreeing) _exit(0);
        break;
      case Outcome::Failed:
        if (!disk_full || freed) {
          report("X operation %" PRIu64 " (%s) failed%s", seq, family.describe(env, seq).c_str(),
                 freed ? " after space was given back" : "");
          _exit(4);
        }
        report("F %" PRIu64, seq);
        ++failures;
        break;
      case Outcome::WrongCode:
        report("X operation %" PRIu64 " (%s) returned %" PRId64 ", not a code of its family", seq,
               family.describe(env, seq).c_str(), o.code);
        _exit(5);
    }
  }
  _exit(0);
}

// ---------------------------------------------------------------------------------------------
// One run.

struct Totals {
  long runs = 0;
  uint64_t acked = 0;
  uint64_t losses = 0;
  long crashes = 0;
  long errors = 0;
  long full = 0;  // disk-full runs that reached a failing write
};

void parse_record(const std::string& text, Record& rec) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) break;  // a torn last line is not a line
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.empty()) continue;
    char tag = line[0];
    if (tag == 'O') {
      rec.opened = true;
      continue;
    }
    if (tag == 'R') {
      rec.freed = true;
      continue;
    }
    if (tag == 'X' || tag == 'L' || tag == 'E') {
      (tag == 'L' ? rec.losses : rec.errors).push_back(line.size() > 2 ? line.substr(2) : line);
      continue;
    }
    char* rest = nullptr;
    uint64_t seq = strtoull(line.c_str() + 2, &rest, 10);
    if (tag == 'D') {
      if (rest != nullptr && *rest == ' ') rec.data[seq] = rest + 1;
      continue;
    }
    if (seq >= kMaxOpsKill) continue;
    if (rec.fate.size() <= seq) rec.fate.resize(seq + 1, Fate::None);
    if (tag == 'I') rec.fate[seq] = Fate::Issued;
    else if (tag == 'A') rec.fate[seq] = Fate::Acked;
    else if (tag == 'F') rec.fate[seq] = Fate::Failed;
  }
}

std::string tail_of(const std::string& path, size_t lines) {
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) return "";
  std::vector<std::string> all;
  char buf[1024];
  while (fgets(buf, sizeof buf, f) != nullptr) all.emplace_back(buf);
  fclose(f);
  std::string out;
  for (size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) out += "      " + all[i];
  return out;
}

bool run_once(Family& family, Mode mode, uint64_t run_seed, const std::string& root, long index, Totals& totals,
              const char* argv0) {
  char label[160];
  snprintf(label, sizeof label, "%s-%s-%ld", family.name(), mode_name(mode), index);
  Scratch scratch;
  scratch.dir = make_run_dir(root, label);
  if (mode == Mode::NoSpace) {
    std::string mnt = scratch.dir + "/fs";
    std::filesystem::create_directories(mnt);
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=2m") != 0) {
      fprintf(stderr, "crash: cannot mount a tmpfs at %s: %s\n", mnt.c_str(), strerror(errno));
      return false;
    }
    scratch.mounted = true;
  }
  Env env{mode == Mode::NoSpace ? scratch.dir + "/fs" : scratch.dir, mode, run_seed};
  const std::string err_path = scratch.dir + "/stderr.txt";

  Rng rng = Rng::for_op(run_seed, ~uint64_t{1});
  const int64_t delay = family.kill_delay_ms(rng);
  int fd = -1;
  pid_t writer = spawn(fd, err_path, [&] { writer_main(family, env); });
  std::string text;
  const int64_t start = now_ms();
  ChildResult wr = collect(writer, fd, text, mode == Mode::Kill ? start + delay : -1, start + 60000);
  Record rec;
  parse_record(text, rec);

  bool ok = true;
  std::vector<std::string> problems;
  if (wr.timed_out) problems.push_back("writer " + describe(wr));
  else if (!wr.exited && wr.signal != 0) {
    problems.push_back("writer crashed: " + describe(wr));
    ++totals.crashes;
  } else if (wr.exited && wr.code != 0) {
    problems.push_back("writer " + describe(wr));
  }
  for (const std::string& e : rec.errors) problems.push_back("writer: " + e);
  if (mode != Mode::Kill && rec.freed) ++totals.full;

  // A writer that never filled the disk leaves the filler behind: the verifier gets the space.
  std::filesystem::remove(env.dir + "/filler");
  // The verifier runs in its own process so that a crash while reopening is seen as one.
  std::string vtext;
  int vfd = -1;
  pid_t verifier = spawn(vfd, err_path, [&] {
    signal(SIGXFSZ, SIG_IGN);
    Verdict v;
    family.verify(env, rec, v);
    for (const std::string& l : v.losses) report("L %s", l.c_str());
    for (const std::string& e : v.errors) report("E %s", e.c_str());
  });
  ChildResult vr = collect(verifier, vfd, vtext, -1, now_ms() + 60000);
  Record vrec;
  parse_record(vtext, vrec);
  if (!vr.exited || vr.code != 0) {
    problems.push_back("verifier " + describe(vr));
    if (!vr.exited && !vr.timed_out) ++totals.crashes;
  }
  for (const std::string& l : vrec.losses) problems.push_back("lost: " + l);
  for (const std::string& e : vrec.errors) problems.push_back("verifier: " + e);
  totals.losses += vrec.losses.size();
  totals.errors += static_cast<long>(vrec.errors.size() + rec.errors.size());
  totals.acked += family.acknowledged(env, rec);
  ++totals.runs;
  if (!problems.empty()) {
    ok = false;
    printf("crash: FAILED %s mode %s run %ld seed %" PRIu64 " (kill after %" PRId64 " ms)\n", family.name(),
           mode_name(mode), index, run_seed, delay);
    size_t shown = 0;
    for (const std::string& p : problems) {
      if (++shown > 12) {
        printf("    ... %zu more\n", problems.size() - 12);
        break;
      }
      printf("    %s\n", p.c_str());
    }
    std::string err = tail_of(err_path, 8);
    if (!err.empty()) printf("    last lines of the children's standard error:\n%s", err.c_str());
    // The operations and their fates, and the files of a tmpfs that is about to go.
    if (FILE* f = fopen((scratch.dir + "/operations.txt").c_str(), "w")) {
      static const char* kFates[] = {"not started", "started, no answer", "acknowledged", "failed"};
      for (uint64_t s = 0; s < rec.size(); ++s)
        fprintf(f, "%" PRIu64 " %s: %s\n", s, kFates[static_cast<int>(rec.at(s))], family.describe(env, s).c_str());
      fclose(f);
    }
    if (scratch.mounted) {
      std::error_code ec;
      std::filesystem::copy(env.dir, scratch.dir + "/fs-copy", std::filesystem::copy_options::recursive, ec);
    }
    printf("    files and operations.txt kept in %s\n", scratch.dir.c_str());
    printf("    replay: %s --family %s --mode %s --runs 1 --seed %" PRIu64 "%s\n", argv0, family.name(),
           mode_name(mode), run_seed, family.pending_switch(mode) ? " --pending all" : "");
  }
  if (scratch.mounted) umount2((scratch.dir + "/fs").c_str(), MNT_DETACH);
  if (ok) {
    std::error_code ec;
    std::filesystem::remove_all(scratch.dir, ec);
  }
  return ok;
}

}  // namespace
}  // namespace vorn_crash

int main(int argc, char** argv) {
  using namespace vorn_crash;
  Options o;
  if (const char* r = getenv("VORN_CRASH_RUNS")) o.runs = strtol(r, nullptr, 10);
  if (const char* s = getenv("VORN_CRASH_SEED")) {
    o.seed = strtoull(s, nullptr, 10);
    o.seed_given = true;
  }
  if (const char* d = getenv("VORN_CRASH_DIR")) o.dir = d;
  auto take_pending = [&](const std::string& text) {
    for (const std::string& p : split(text)) {
      if (p == "all") o.all_pending = true;
      else o.pending.insert(p);
    }
  };
  if (const char* p = getenv("VORN_PENDING_FIXES")) take_pending(p);
  bool list = false;
  bool runs_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (a == "--family") o.families = split(value());
    else if (a == "--mode") {
      std::string m = value();
      if (m == "all") o.modes = {Mode::Kill, Mode::FileSize, Mode::NoSpace};
      else if (m == "kill") o.modes = {Mode::Kill};
      else if (m == "fsize") o.modes = {Mode::FileSize};
      else if (m == "enospc") o.modes = {Mode::NoSpace};
      else usage();
    } else if (a == "--runs") {
      o.runs = strtol(value().c_str(), nullptr, 10);
      runs_given = true;
    } else if (a == "--seed") {
      o.seed = strtoull(value().c_str(), nullptr, 10);
      o.seed_given = true;
    } else if (a == "--dir") o.dir = value();
    else if (a == "--pending") take_pending(value());
    else if (a == "--list") list = true;
    else usage();
  }
  std::sort(families().begin(), families().end(),
            [](const auto& a, const auto& b) { return std::strcmp(a->name(), b->name()) < 0; });
  if (list) {
    for (const auto& f : families()) {
      printf("%-17s", f->name());
      for (Mode m : {Mode::Kill, Mode::FileSize, Mode::NoSpace})
        if (const char* p = f->pending_switch(m)) printf(" [%s waits on fix: switch %s]", mode_name(m), p);
      printf("\n");
    }
    return 0;
  }
  if (o.runs < 1) o.runs = 1;
  if (!o.seed_given) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    o.seed = mix(static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(getpid()) << 32));
  }
  if (o.dir.empty()) o.dir = std::filesystem::temp_directory_path().string() + "/vorn-crash-" + std::to_string(getpid());
  const bool made_dir = std::filesystem::create_directories(o.dir);
  o.dir = std::filesystem::canonical(o.dir).string();
  setvbuf(stdout, nullptr, _IOLBF, 0);
  printf("crash: master seed %" PRIu64 " (replay the whole set with VORN_CRASH_SEED=%" PRIu64 "), %ld runs per family\n",
         o.seed, o.seed, o.runs);

  std::string no_tmpfs;
  if (std::find(o.modes.begin(), o.modes.end(), Mode::NoSpace) != o.modes.end()) {
    no_tmpfs = probe_tmpfs(o.dir);
    if (!no_tmpfs.empty()) printf("crash: enospc mode SKIPPED: %s (a real full disk needs root and mount)\n", no_tmpfs.c_str());
  }

  for (const std::string& name : o.families) {
    bool known = false;
    for (const auto& f : families()) known = known || name == f->name();
    if (!known) {
      fprintf(stderr, "crash: no family named %s (see --list)\n", name.c_str());
      return 2;
    }
  }

  bool all_ok = true;
  printf("%-17s %-7s %5s %9s %7s %8s %7s %s\n", "family", "mode", "runs", "acked", "losses", "crashes", "errors",
         "disk-full reached");
  uint64_t family_index = 0;
  for (const auto& f : families()) {
    ++family_index;
    if (!o.families.empty() && std::find(o.families.begin(), o.families.end(), f->name()) == o.families.end())
      continue;
    for (Mode mode : o.modes) {
      if (mode == Mode::NoSpace && !no_tmpfs.empty()) continue;
      if (!f->supports(mode)) continue;
      const char* sw = f->pending_switch(mode);
      if (!pending_enabled(o, sw)) {
        printf("%-17s %-7s skipped: waits on a fix (enable with --pending %s)\n", f->name(), mode_name(mode), sw);
        continue;
      }
      long runs = o.runs;
      if (mode != Mode::Kill && !runs_given) runs = std::max<long>(1, o.runs / 3);
      Totals t;
      for (long i = 0; i < runs; ++i) {
        // With --runs 1 and a given seed the run seed is the seed itself, so a printed run seed
        // replays exactly that run.
        const uint64_t run_seed =
            (o.seed_given && runs == 1) ? o.seed : mix(o.seed ^ mix(family_index * 1000003 + i * 7 + static_cast<int>(mode)));
        if (!run_once(*f, mode, run_seed, o.dir, i, t, argv[0])) all_ok = false;
      }
      char full[32] = "";
      if (mode != Mode::Kill) snprintf(full, sizeof full, "%ld of %ld", t.full, t.runs);
      printf("%-17s %-7s %5ld %9" PRIu64 " %7" PRIu64 " %8ld %7ld %s\n", f->name(), mode_name(mode), t.runs, t.acked,
             t.losses, t.crashes, t.errors, full);
    }
  }
  if (all_ok && made_dir) {
    std::error_code ec;
    std::filesystem::remove_all(o.dir, ec);
  }
  printf("crash: %s\n", all_ok ? "all runs passed" : "FAILED");
  return all_ok ? 0 : 1;
}
