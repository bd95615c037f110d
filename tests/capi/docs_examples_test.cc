// The examples of the user guides docs/query.md and docs/stores.md, run through the shared
// library exactly as the pages show them, so that a page cannot say one thing while the library
// does another. Each page states its block convention in an HTML comment at its top:
//
//   ```c        calls, one statement per ";" (a call may span lines). Every VORN_ call is made
//               and must succeed (1; an entry offset for the puts; a count for VORN_model_list);
//               declarations and "//" comments are skipped. The first argument of a call names
//               a file, which the test places in a scratch directory; out-pointers (&name) keep
//               what the call handed out under that name for later calls and for <name> below.
//   ```eql      one EQL statement, run with VORN_query_eql on the database of the last VORN_open
//               (after <name> below is replaced)
//   ```emq      one EMQ document, run the same way with VORN_query_emq
//   ```json     the exact result text of the query just before (a block or a query call in a
//               c block); the lines are joined with nothing between them after their leading
//               spaces are removed; "execution_time_us" is shown as 0 and compared as 0
//   ```text     "returns N": the code the query just before returned
//   ```keys     every live key of the file of the last VORN_open, one per line: key, type (Text,
//               Bytes, Float, Int) and value, as VORN_keys and the VORN_get_ calls give them; a
//               line that begins with a space continues the value of the line before
//   ```grammar  a summary of syntax, not an example
//
// In json, text and keys blocks, <name> stands for the text a call put under that name,
// <seconds> for any run of decimal digits (a clock reading), and in a Bytes value ?? for any
// byte. Every fenced block of a page must be one of these kinds, and every query must be
// followed by its result, so no example of a page goes unchecked.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"
#include "vorndb/vorndb.h"

#ifndef VORN_DOCS_DIR
#error "VORN_DOCS_DIR must name the docs directory of the source tree (tests/CMakeLists.txt)"
#endif

namespace {

using vorn::testing::TempDir;

struct Block {
  std::string info;                // the word after the opening fence
  std::vector<std::string> lines;  // without line ends
  size_t line = 0;                 // of the opening fence, from 1
};

// The fenced blocks of a page: a line that begins with ``` opens a block, the next line that is
// exactly ``` closes it.
std::vector<Block> read_blocks(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  std::vector<Block> blocks;
  std::string line;
  size_t number = 0;
  Block* open = nullptr;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (open == nullptr) {
      if (line.starts_with("```")) {
        blocks.push_back(Block{line.substr(3), {}, number});
        open = &blocks.back();
      }
    } else if (line == "```") {
      open = nullptr;
    } else {
      open->lines.push_back(line);
    }
  }
  EXPECT_EQ(open, nullptr) << path << ": a block is not closed";
  return blocks;
}

std::string ltrim(std::string_view s) {
  size_t at = 0;
  while (at < s.size() && (s[at] == ' ' || s[at] == '\t')) ++at;
  return std::string(s.substr(at));
}

std::string trim(std::string_view s) {
  std::string out = ltrim(s);
  while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
  return out;
}

// One argument of a call as the page writes it.
struct Arg {
  enum class Kind { Text, Number, Bytes, Floats, Null, Var, Out } kind = Kind::Null;
  std::string text;  // Text: the decoded literal; Number: the token; Var, Out: the name
  std::vector<uint8_t> bytes;
  std::vector<float> floats;
};

// Reads the arguments of a call, a C argument list of string literals (with \" \\ \n \t \r
// \xHH escapes), numbers, NULL, names, &names, (const uint8_t*)"literal",
// (const uint8_t[]){n, ...} and (const float[]){x, ...}. Returns false on anything else.
class ArgReader {
 public:
  explicit ArgReader(std::string_view text) : s_(text) {}

  bool read(std::vector<Arg>& out) {
    skip();
    if (peek() == ')') return true;
    for (;;) {
      Arg a;
      if (!one(a)) return false;
      out.push_back(std::move(a));
      skip();
      if (peek() == ',') {
        ++at_;
        continue;
      }
      return peek() == ')';
    }
  }

 private:
  char peek() const { return at_ < s_.size() ? s_[at_] : '\0'; }
  void skip() {
    while (at_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[at_]))) ++at_;
  }
  bool take(std::string_view word) {
    skip();
    if (s_.substr(at_).starts_with(word)) {
      at_ += word.size();
      return true;
    }
    return false;
  }

  bool literal(std::string& out) {
    skip();
    if (peek() != '"') return false;
    ++at_;
    while (at_ < s_.size() && s_[at_] != '"') {
      char c = s_[at_++];
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_ >= s_.size()) return false;
      c = s_[at_++];
      switch (c) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '"':
        case '\\': out += c; break;
        case 'x': {
          if (at_ + 2 > s_.size()) return false;
          out += static_cast<char>(std::stoi(std::string(s_.substr(at_, 2)), nullptr, 16));
          at_ += 2;
          break;
        }
        default: return false;
      }
    }
    if (peek() != '"') return false;
    ++at_;
    // Adjacent literals are one, as in C.
    skip();
    if (peek() == '"') return literal(out);
    return true;
  }

  std::string token() {
    skip();
    const size_t from = at_;
    while (at_ < s_.size() && s_[at_] != ',' && s_[at_] != ')' && s_[at_] != '}') ++at_;
    return trim(s_.substr(from, at_ - from));
  }

  template <class T, class Parse>
  bool braced(std::vector<T>& out, Parse parse) {
    if (!take("{")) return false;
    for (;;) {
      const std::string t = token();
      if (t.empty()) return false;
      out.push_back(parse(t));
      if (take(",")) continue;
      return take("}");
    }
  }

  bool one(Arg& a) {
    skip();
    const char c = peek();
    if (c == '"') {
      a.kind = Arg::Kind::Text;
      return literal(a.text);
    }
    if (take("(const uint8_t*)")) {
      a.kind = Arg::Kind::Bytes;
      std::string text;
      if (!literal(text)) return false;
      a.bytes.assign(text.begin(), text.end());
      return true;
    }
    if (take("(const uint8_t[])")) {
      a.kind = Arg::Kind::Bytes;
      return braced(a.bytes, [](const std::string& t) { return static_cast<uint8_t>(std::stoul(t, nullptr, 0)); });
    }
    if (take("(const float[])")) {
      a.kind = Arg::Kind::Floats;
      return braced(a.floats, [](const std::string& t) { return std::strtof(t.c_str(), nullptr); });
    }
    if (c == '&') {
      ++at_;
      a.kind = Arg::Kind::Out;
      a.text = token();
      return !a.text.empty();
    }
    const std::string t = token();
    if (t.empty()) return false;
    if (t == "NULL") {
      a.kind = Arg::Kind::Null;
    } else if (std::isalpha(static_cast<unsigned char>(t[0])) || t[0] == '_') {
      a.kind = Arg::Kind::Var;
      a.text = t;
    } else {
      a.kind = Arg::Kind::Number;
      a.text = t;
    }
    return true;
  }

  std::string_view s_;
  size_t at_ = 0;
};

// The result text with the value of "execution_time_us" replaced by 0.
std::string mask_time(std::string text) {
  const std::string member = "\"execution_time_us\":";
  const size_t at = text.find(member);
  if (at == std::string::npos) return text;
  const size_t from = at + member.size();
  size_t end = from;
  while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
  return text.replace(from, end - from, "0");
}

// Runs the blocks of one page in order, as the convention above says.
class PageRunner {
 public:
  explicit PageRunner(std::string page) : page_(std::move(page)) {}
  ~PageRunner() {
    for (const std::string& path : kv_open_) VORN_close(path.c_str());
  }

  void run() {
    const std::vector<Block> blocks = read_blocks(std::string(VORN_DOCS_DIR) + "/" + page_);
    for (const Block& b : blocks) {
      at_ = page_ + ":" + std::to_string(b.line);
      SCOPED_TRACE(at_);
      if (b.info != "json" && b.info != "text") {
        EXPECT_FALSE(pending_) << "the query before this block has no result block";
        pending_ = false;
      }
      if (b.info == "c") {
        run_calls(b);
      } else if (b.info == "eql" || b.info == "emq") {
        run_query(b.info == "emq", substitute(join(b.lines, "\n")));
      } else if (b.info == "json") {
        check_json(b);
      } else if (b.info == "text") {
        check_code(b);
      } else if (b.info == "keys") {
        check_keys(b);
      } else if (b.info != "grammar") {
        ADD_FAILURE() << "a block of kind \"" << b.info << "\" is not run by this test";
      }
    }
    EXPECT_FALSE(pending_) << page_ << ": the last query has no result block";
    EXPECT_GT(results_checked_, 0u) << page_ << ": no example found";
  }

 private:
  static std::string join(const std::vector<std::string>& lines, const char* between) {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) out += (i ? between : "") + lines[i];
    return out;
  }

  // `text` with every <name> of a kept out-value replaced by that value; <seconds> stays.
  std::string substitute(const std::string& text) const {
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
      const size_t open = text.find('<', at);
      const size_t close = open == std::string::npos ? open : text.find('>', open);
      if (close == std::string::npos) break;
      const std::string name = text.substr(open + 1, close - open - 1);
      auto found = vars_.find(name);
      out += text.substr(at, open - at);
      out += found != vars_.end() ? found->second : text.substr(open, close - open + 1);
      at = close + 1;
    }
    return out + text.substr(at);
  }

  // Whether `actual` is `expected` with each <seconds> standing for a run of decimal digits.
  static bool matches(std::string_view actual, std::string_view expected) {
    static constexpr std::string_view kSeconds = "<seconds>";
    const size_t hole = expected.find(kSeconds);
    if (hole == std::string_view::npos) return actual == expected;
    if (!actual.starts_with(expected.substr(0, hole))) return false;
    actual.remove_prefix(hole);
    size_t digits = 0;
    while (digits < actual.size() && std::isdigit(static_cast<unsigned char>(actual[digits]))) ++digits;
    if (digits == 0) return false;
    return matches(actual.substr(digits), expected.substr(hole + kSeconds.size()));
  }

  void expect_text(const std::string& what, const std::string& actual, const std::string& expected) {
    ++results_checked_;
    if (expected.find("<seconds>") == std::string::npos) {
      EXPECT_EQ(actual, expected) << what;
    } else {
      EXPECT_TRUE(matches(actual, expected)) << what << "\n  actual:   " << actual << "\n  expected: " << expected;
    }
  }

  std::string path_of(const std::string& name) const { return dir_.file(name); }

  void run_calls(const Block& b) {
    // Statements end with ";"; comments and blank lines are skipped.
    std::string statement;
    for (const std::string& raw : b.lines) {
      const std::string line = trim(raw);
      if (line.empty() || line.starts_with("//")) continue;
      statement += (statement.empty() ? "" : " ") + line;
      if (line.back() != ';') continue;
      run_statement(statement);
      statement.clear();
    }
    EXPECT_TRUE(statement.empty()) << "a statement does not end with ';': " << statement;
  }

  void run_statement(const std::string& statement) {
    SCOPED_TRACE(statement);
    if (!statement.starts_with("VORN_")) {
      static const char* const kTypes[] = {"char", "size_t", "uint32_t", "uint8_t", "double", "int32_t", "int64_t", "const"};
      const bool declaration = std::any_of(std::begin(kTypes), std::end(kTypes), [&](const char* t) {
        return statement.starts_with(std::string(t) + " ") || statement.starts_with(std::string(t) + "*");
      });
      EXPECT_TRUE(declaration) << "neither a call nor a declaration";
      return;
    }
    const size_t paren = statement.find('(');
    ASSERT_NE(paren, std::string::npos);
    ASSERT_TRUE(statement.ends_with(");"));
    const std::string name = statement.substr(0, paren);
    std::vector<Arg> args;
    ASSERT_TRUE(ArgReader(std::string_view(statement).substr(paren + 1)).read(args)) << "cannot read the arguments";
    call(name, args);
  }

  // The text of a Text literal or of a kept value named by a Var; NULL for a Null argument.
  const char* text(const Arg& a) {
    if (a.kind == Arg::Kind::Text) return a.text.c_str();
    if (a.kind == Arg::Kind::Var) {
      auto found = vars_.find(a.text);
      EXPECT_NE(found, vars_.end()) << a.text << " holds nothing yet";
      return found == vars_.end() ? "" : found->second.c_str();
    }
    EXPECT_EQ(a.kind, Arg::Kind::Null) << "a text argument";
    return nullptr;
  }
  static double number(const Arg& a) {
    EXPECT_EQ(a.kind, Arg::Kind::Number);
    return std::strtod(a.text.c_str(), nullptr);
  }
  static int64_t integer(const Arg& a) {
    EXPECT_EQ(a.kind, Arg::Kind::Number);
    return std::strtoll(a.text.c_str(), nullptr, 0);
  }
  static const uint8_t* data(const Arg& a, size_t len) {
    if (a.kind == Arg::Kind::Null) return nullptr;
    EXPECT_EQ(a.kind, Arg::Kind::Bytes);
    EXPECT_LE(len, a.bytes.size()) << "the length runs past the data";
    return a.bytes.data();
  }
  static std::string out(const Arg& a) {
    EXPECT_EQ(a.kind, Arg::Kind::Out) << "an out-pointer";
    return a.text;
  }

  // The out-texts a call handed over are copied under their names and released at once.
  void keep_text(const Arg& name, char* value, size_t len) {
    vars_[out(name)] = value == nullptr ? "" : std::string(value, len);
  }

  void call(const std::string& fn, const std::vector<Arg>& args) {
    auto arity = [&](size_t n) {
      EXPECT_EQ(args.size(), n) << fn << " takes " << n << " arguments";
      return args.size() == n;
    };
    if (args.empty() || args[0].kind != Arg::Kind::Text) {
      // The release functions take what an earlier call handed out, already released here.
      if (fn.starts_with("VORN_free_") || fn == "VORN_query_free_result") {
        EXPECT_TRUE(!args.empty() && args[0].kind == Arg::Kind::Var && vars_.contains(args[0].text))
            << fn << " releases nothing an earlier call handed out";
        return;
      }
      ADD_FAILURE() << fn << ": the first argument must be a file name";
      return;
    }
    const std::string path = path_of(args[0].text);
    const char* p = path.c_str();
    int64_t code = 0;
    int64_t success = 1;
    if (fn == "VORN_open" && arity(1)) {
      code = VORN_open(p);
      kv_open_.insert(path);
      current_db_ = path;
    } else if (fn == "VORN_put_int" && arity(3)) {
      code = VORN_put_int(p, text(args[1]), integer(args[2]));
      success = -1;
    } else if (fn == "VORN_put_float" && arity(3)) {
      code = VORN_put_float(p, text(args[1]), number(args[2]));
      success = -1;
    } else if (fn == "VORN_put_text" && arity(3)) {
      code = VORN_put_text(p, text(args[1]), text(args[2]));
      success = -1;
    } else if (fn == "VORN_put_bytes" && arity(4)) {
      const size_t len = static_cast<size_t>(integer(args[3]));
      code = VORN_put_bytes(p, text(args[1]), data(args[2], len), len);
      success = -1;
    } else if (fn == "VORN_put_vector" && arity(4)) {
      EXPECT_EQ(args[2].kind, Arg::Kind::Floats);
      const auto dims = static_cast<uint16_t>(integer(args[3]));
      EXPECT_LE(dims, args[2].floats.size());
      code = VORN_put_vector(p, text(args[1]), args[2].floats.data(), dims);
      success = -1;
    } else if (fn == "VORN_delete" && arity(2)) {
      code = VORN_delete(p, text(args[1]));
    } else if ((fn == "VORN_query_eql" || fn == "VORN_query_emq") && arity(4)) {
      run_query(fn == "VORN_query_emq", text(args[1]), &path, &args[2]);
      return;
    } else if (fn == "VORN_model_registry_open" && arity(1)) {
      code = VORN_model_registry_open(p);
    } else if (fn == "VORN_model_save" && arity(8)) {
      const size_t len = static_cast<size_t>(integer(args[3]));
      uint32_t version = 0;
      char* checksum = nullptr;
      size_t checksum_len = 0;
      code = VORN_model_save(p, text(args[1]), data(args[2], len), len, text(args[4]), &version, &checksum,
                             &checksum_len);
      if (code == 1) {
        vars_[out(args[5])] = std::to_string(version);
        keep_text(args[6], checksum, checksum_len);
        vars_[out(args[7])] = std::to_string(checksum_len);
        VORN_free_text(checksum, checksum_len);
      }
    } else if (fn == "VORN_model_set_stage" && arity(4)) {
      code = VORN_model_set_stage(p, text(args[1]), static_cast<uint32_t>(integer(args[2])),
                                  static_cast<uint32_t>(integer(args[3])));
    } else if (fn == "VORN_exp_tracker_open" && arity(1)) {
      code = VORN_exp_tracker_open(p);
    } else if (fn == "VORN_exp_start_run" && arity(5)) {
      char* id = nullptr;
      size_t len = 0;
      code = VORN_exp_start_run(p, text(args[1]), text(args[2]), &id, &len);
      if (code == 1) {
        keep_text(args[3], id, len);
        vars_[out(args[4])] = std::to_string(len);
        VORN_free_text(id, len);
      }
    } else if (fn == "VORN_exp_log_param" && arity(4)) {
      code = VORN_exp_log_param(p, text(args[1]), text(args[2]), text(args[3]));
    } else if (fn == "VORN_exp_log_metric" && arity(5)) {
      code = VORN_exp_log_metric(p, text(args[1]), text(args[2]), number(args[3]), integer(args[4]));
    } else if (fn == "VORN_exp_log_artifact" && arity(5)) {
      const size_t len = static_cast<size_t>(integer(args[4]));
      code = VORN_exp_log_artifact(p, text(args[1]), text(args[2]), data(args[3], len), len);
    } else if (fn == "VORN_exp_end_run" && arity(3)) {
      code = VORN_exp_end_run(p, text(args[1]), static_cast<uint32_t>(integer(args[2])));
    } else if (fn == "VORN_fs_new" && arity(1)) {
      code = VORN_fs_new(p);
    } else if (fn == "VORN_fs_ingest_float" && arity(6)) {
      code = VORN_fs_ingest_float(p, text(args[1]), text(args[2]), text(args[3]), number(args[4]),
                                  static_cast<uint64_t>(integer(args[5])));
    } else if (fn == "VORN_fs_ingest_int" && arity(6)) {
      code = VORN_fs_ingest_int(p, text(args[1]), text(args[2]), text(args[3]), integer(args[4]),
                                static_cast<uint64_t>(integer(args[5])));
    } else if (fn == "VORN_fs_close" && arity(1)) {
      code = VORN_fs_close(p);
    } else {
      ADD_FAILURE() << fn << " is not a call this test knows, or has the wrong number of arguments";
      return;
    }
    if (success == -1) {
      EXPECT_GE(code, 0) << fn << " failed";
    } else {
      EXPECT_EQ(code, success) << fn << " failed";
    }
  }

  // Runs a query on `db` (the database of the last VORN_open when none is named); `json_out`
  // names the out-pointer that keeps the result text, when a c block made the call.
  void run_query(bool emq, const std::string& query, const std::string* db = nullptr, const Arg* json_out = nullptr) {
    const std::string& path = db != nullptr ? *db : current_db_;
    EXPECT_FALSE(path.empty()) << "no database is open for the query";
    char* json = nullptr;
    size_t len = 0;
    last_code_ = emq ? VORN_query_emq(path.c_str(), query.c_str(), &json, &len)
                     : VORN_query_eql(path.c_str(), query.c_str(), &json, &len);
    last_result_.clear();
    if (last_code_ == 1) {
      last_result_ = mask_time(std::string(json, len));
      VORN_query_free_result(json);
    }
    if (json_out != nullptr) {
      EXPECT_EQ(last_code_, 1) << "the query failed";
      vars_[out(*json_out)] = last_result_;
    }
    pending_ = true;
    last_query_ = query;
  }

  void check_json(const Block& b) {
    ASSERT_TRUE(pending_) << "a result block without a query before it";
    pending_ = false;
    std::string expected;
    for (const std::string& line : b.lines) expected += ltrim(line);
    ASSERT_EQ(last_code_, 1) << "the query returned " << last_code_ << ": " << last_query_;
    expect_text(last_query_, last_result_, substitute(expected));
  }

  void check_code(const Block& b) {
    ASSERT_TRUE(pending_) << "a result block without a query before it";
    pending_ = false;
    ASSERT_EQ(b.lines.size(), 1u);
    ASSERT_TRUE(b.lines[0].starts_with("returns ")) << "a text block holds \"returns N\"";
    ++results_checked_;
    EXPECT_EQ(last_code_, std::strtoll(b.lines[0].c_str() + 8, nullptr, 10)) << last_query_;
  }

  struct Entry {
    std::string type;
    std::string value;
  };

  void check_keys(const Block& b) {
    ASSERT_FALSE(current_db_.empty()) << "no database is open for the keys";
    const char* p = current_db_.c_str();
    std::map<std::string, Entry> expected;
    std::string last;
    for (const std::string& line : b.lines) {
      if (line.empty()) continue;
      if (line[0] == ' ') {
        ASSERT_FALSE(last.empty()) << "a continuation line before any key";
        expected[last].value += ltrim(line);
        continue;
      }
      std::istringstream fields(line);
      std::string key, type;
      fields >> key >> type;
      std::string rest;
      std::getline(fields, rest);
      last = substitute(key);
      ASSERT_FALSE(expected.contains(last)) << "the key " << last << " is listed twice";
      expected[last] = Entry{type, ltrim(rest)};
    }

    size_t count = 0;
    char** keys = VORN_keys(p, &count);
    std::vector<std::string> actual;
    for (size_t i = 0; i < count; ++i) actual.emplace_back(keys[i]);
    VORN_free_keys(keys, count);
    std::sort(actual.begin(), actual.end());
    std::vector<std::string> listed;
    for (const auto& [key, entry] : expected) listed.push_back(key);
    EXPECT_EQ(actual, listed) << "the live keys of the file";

    for (const auto& [key, entry] : expected) {
      SCOPED_TRACE(key);
      const std::string value = substitute(entry.value);
      if (entry.type == "Text") {
        size_t len = 0;
        char* t = VORN_get_text(p, key.c_str(), &len);
        ASSERT_NE(t, nullptr) << "no text under the key";
        const std::string got(t, len);
        VORN_free_text(t, len);
        expect_text(key, got, value);
      } else if (entry.type == "Bytes") {
        size_t len = 0;
        uint8_t* d = VORN_get_bytes(p, key.c_str(), &len);
        std::string hex;
        for (char c : value) {
          if (!std::isspace(static_cast<unsigned char>(c))) hex += c;
        }
        std::string got;
        for (size_t i = 0; i < len; ++i) {
          static const char kDigits[] = "0123456789abcdef";
          const size_t pos = 2 * i;
          const bool any = pos + 1 < hex.size() && hex.compare(pos, 2, "??") == 0;
          got += any ? '?' : kDigits[d[i] >> 4];
          got += any ? '?' : kDigits[d[i] & 15];
        }
        VORN_free_bytes(d, len);
        ++results_checked_;
        EXPECT_EQ(got, hex);
      } else if (entry.type == "Float") {
        double got = 0;
        ASSERT_EQ(VORN_get_float(p, key.c_str(), &got), 1) << "no float under the key";
        ++results_checked_;
        EXPECT_EQ(got, std::strtod(value.c_str(), nullptr));
      } else if (entry.type == "Int") {
        int64_t got = 0;
        ASSERT_EQ(VORN_get_int(p, key.c_str(), &got), 1) << "no integer under the key";
        ++results_checked_;
        EXPECT_EQ(got, std::strtoll(value.c_str(), nullptr, 10));
      } else {
        ADD_FAILURE() << "unknown type " << entry.type;
      }
    }
  }

  std::string page_;
  TempDir dir_;
  std::string at_;
  std::map<std::string, std::string> vars_;
  std::set<std::string> kv_open_;
  std::string current_db_;
  bool pending_ = false;
  int64_t last_code_ = 0;
  std::string last_result_;
  std::string last_query_;
  size_t results_checked_ = 0;
};

TEST(DocsExamplesTest, QueryPage) { PageRunner("query.md").run(); }

TEST(DocsExamplesTest, StoresPage) { PageRunner("stores.md").run(); }

}  // namespace
