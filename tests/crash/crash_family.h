// What the crash driver asks of a family (crash_driver.cc runs them).
//
// A family is a class with a writer side (open its objects, perform write `seq`, describe it)
// and a verifier side (reopen, compare with what was acknowledged, write more, reopen, compare
// again). Operation `seq` is a pure function of the run seed and `seq`, so the verifier knows
// every operation the writer started from the record of sequence numbers alone. A family is
// added with one class and one VORN_CRASH_FAMILY line.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vorn_crash {

uint64_t mix(uint64_t x);

class Rng {
 public:
  explicit Rng(uint64_t state) : state_(state) {}
  // The generator of operation `seq` of the run with `seed`.
  static Rng for_op(uint64_t seed, uint64_t seq);
  uint64_t next();
  uint64_t below(uint64_t n);  // 0 .. n-1; 0 when n is 0
  float unit();                // -1 .. 1

 private:
  uint64_t state_;
};

// The `dims` floats that operation `seq` of the run writes.
std::vector<float> vector_of(uint64_t seed, uint64_t seq, uint16_t dims);

enum class Mode { Kill, FileSize, NoSpace };

struct Env {
  std::string dir;  // the run's directory: every file of the family goes here
  Mode mode;
  uint64_t seed;
  std::string file(const std::string& name) const { return dir + "/" + name; }
};

struct Outcome {
  enum Kind { Ok, Failed, WrongCode } kind;
  int64_t code = 0;
  static Outcome ok() { return {Ok, 0}; }
  static Outcome failed() { return {Failed, 0}; }
  static Outcome wrong(int64_t code) { return {WrongCode, code}; }
};

// What became of each operation the writer started.
enum class Fate : uint8_t { None, Issued, Acked, Failed };

struct Record {
  bool opened = false;  // the writer's open succeeded
  bool freed = false;   // a disk-full run gave space back
  std::vector<Fate> fate;
  std::vector<std::string> errors;
  std::vector<std::string> losses;
  std::map<uint64_t, std::string> data;  // what the writer reported of an operation ("D seq text")
  static constexpr uint64_t kNone = ~uint64_t{0};
  Fate at(uint64_t seq) const { return seq < fate.size() ? fate[seq] : Fate::None; }
  uint64_t size() const { return fate.size(); }
  // The last acknowledged operation for which `pred` holds, or kNone.
  uint64_t last_acked_of(const std::function<bool(uint64_t)>& pred) const;
};

struct Verdict {
  std::vector<std::string> losses;  // acknowledged writes that did not read back
  std::vector<std::string> errors;  // everything else that went wrong
  void lost(std::string what) { losses.push_back(std::move(what)); }
  void error(std::string what) { errors.push_back(std::move(what)); }
};

class Family {
 public:
  virtual ~Family() = default;
  virtual const char* name() const = 0;
  // The switch that turns on a case still waiting on a fix in the library, or nullptr.
  virtual const char* pending_switch(Mode) const { return nullptr; }
  virtual bool supports(Mode) const { return true; }
  // Milliseconds before the kill.
  virtual int64_t kill_delay_ms(Rng& rng) const { return static_cast<int64_t>(rng.below(250)); }
  // Kill mode: the most writes one run issues; a family whose check of each write costs a search
  // keeps its verifier inside the deadline on a fast machine with a lower bound.
  virtual uint64_t max_kill_ops() const { return 1000000; }
  // Disk-full modes: the bytes a file may grow beyond the largest one after the open (fsize), and
  // the bytes left free on the small file system (enospc).
  virtual uint64_t file_budget(Rng& rng) const { return 512 + rng.below(48 * 1024); }
  virtual uint64_t disk_slack(Rng& rng) const { return 4096 + rng.below(28 * 1024); }

  // Writer side (child process): opens the family's objects in env.dir.
  virtual bool open(const Env& env) = 0;
  virtual Outcome write(const Env& env, uint64_t seq) = 0;
  virtual std::string describe(const Env& env, uint64_t seq) const = 0;

  // The number of writes the record shows as acknowledged (durable), for the table.
  virtual uint64_t acknowledged(const Env& env, const Record& rec) const = 0;
  // Verifier side (its own process).
  virtual void verify(const Env& env, const Record& rec, Verdict& v) = 0;
};

struct Registration {
  explicit Registration(std::unique_ptr<Family> (*make)());
};

#define VORN_CRASH_FAMILY(Class)                                                                  \
  static const ::vorn_crash::Registration vorn_crash_registration_##Class(                        \
      []() -> std::unique_ptr<::vorn_crash::Family> { return std::make_unique<Class>(); })

// Writes one line to the parent (child processes only).
void report(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Tells the parent something operation `seq` produced that the seed does not determine (a
// generated id, a version number); the verifier finds it in Record::data. Send it before the
// operation is acknowledged.
void report_data(uint64_t seq, const std::string& text);

// Whether a search result JSON array has `key` first (or anywhere).
bool search_hits(const std::string& json, const std::string& key, bool first_only);

// The wall clock of this process (crash_clock.cc): CLOCK_REALTIME and CLOCK_REALTIME_COARSE read
// the real time plus this offset, for the library as for the driver; every other clock is the
// real one. 0 until a family sets it; a forked child starts with its parent's.
void set_wall_clock_offset(int64_t offset_ns);
int64_t wall_clock_offset();
// The real wall clock, whatever the offset: nanoseconds since the epoch.
int64_t real_wall_clock_ns();

// A death inside a write (crash_write.cc): from this call on, the next write() of this process of
// exactly `size` bytes to the regular file at `path` (the file it names now) passes only its first
// `keep` bytes to the system, then kills the process with SIGKILL. Every other write, and every
// write of any other process (a child forked later too), goes to the system unchanged. Arm it in a
// child made for the purpose, just before the call whose write is to die. False (nothing armed)
// when `keep` is not below `size` or `path` is not a regular file.
bool die_inside_next_write(const std::string& path, uint64_t size, uint64_t keep);

}  // namespace vorn_crash
