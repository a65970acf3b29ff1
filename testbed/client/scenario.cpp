/*
 * Turns scenario text into a SCENARIO, one directive per line, without carrying anything out.
 * Scenario files and single lines from the command line both pass through parse_scenario_line,
 * which cuts the line up with LINE. Setup directives go straight into fields of the SCENARIO; the
 * others are checked, their arguments decoded, and appended as ACTIONs in reading order. Rules
 * that depend on more than one line are left to check_scenario, to be called when everything has
 * been read. Failures return -1 with a message that names the origin of the line.
 */
#include "testbed/client/scenario.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "testbed/client/shm_block.h"

namespace client_double {

namespace {

// Walks one line: words separated by blanks, and the rest of the line.
class LINE {
 public:
  explicit LINE(const std::string& s) : s_(s) {}
  // Returns an empty string at the end of the line, which is how callers notice a missing
  // argument.
  std::string word() {
    skip_blanks();
    size_t start = pos_;
    while (pos_ < s_.size() && !isspace(static_cast<unsigned char>(s_[pos_]))) pos_++;
    return s_.substr(start, pos_ - start);
  }
  // The rest, blanks at both ends removed, not decoded.
  std::string rest() {
    skip_blanks();
    std::string r = s_.substr(pos_);
    // Marks the line as used up, so the done() check that ends parse_scenario_line passes for
    // directives that take free text.
    pos_ = s_.size();
    while (!r.empty() && isspace(static_cast<unsigned char>(r.back()))) r.pop_back();
    return r;
  }
  // Skips blanks first, so that trailing ones don't count as unexpected text.
  bool done() {
    skip_blanks();
    return pos_ >= s_.size();
  }

 private:
  // The cast matters: isspace is undefined for negative values, which a plain char above 0x7f can
  // have.
  void skip_blanks() {
    while (pos_ < s_.size() && isspace(static_cast<unsigned char>(s_[pos_]))) pos_++;
  }
  // A reference, not a copy: the string must live as long as the LINE.
  const std::string& s_;
  size_t pos_ = 0;
};

// The whole word must be a number, so "5s" fails because end stops at the s. errno catches values
// out of range, and isfinite refuses "inf" and "nan", which strtod accepts.
bool parse_number(const std::string& w, double& v) {
  if (w.empty()) return false;
  char* end = nullptr;
  errno = 0;
  v = strtod(w.c_str(), &end);
  return errno == 0 && *end == 0 && std::isfinite(v);
}

// Base 0 also reads hexadecimal and octal: 0x10 is 16 and 010 is 8. A value too large for long
// fails through errno.
bool parse_integer(const std::string& w, long& v) {
  if (w.empty()) return false;
  char* end = nullptr;
  errno = 0;
  v = strtol(w.c_str(), &end, 0);
  return errno == 0 && *end == 0;
}

// Kept strict because append_elements writes names into the XML without escaping them.
bool is_element_name(const std::string& w) {
  if (w.empty() || !(isalpha(static_cast<unsigned char>(w[0])) || w[0] == '_')) return false;
  for (char c : w) {
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')) return false;
  }
  return true;
}

// A file name inside the slot: relative, and never climbing out of it.
bool is_slot_name(const std::string& w) {
  if (w.empty() || w[0] == '/') return false;
  size_t start = 0;
  // Checks each part between slashes; <= lets the loop also see an empty last part. "a/../b" is
  // refused at its second part, while "a..b" is a single part and passes. For "a/b", start goes 0,
  // 2, 4 and the loop ends.
  while (start <= w.size()) {
    size_t end = w.find('/', start);
    if (end == std::string::npos) end = w.size();
    std::string part = w.substr(start, end - start);
    if (part == "..") return false;
    start = end + 1;
  }
  return true;
}

// Only joins the two; "." and ".." stay in the path, and an empty path stays empty.
std::string absolute(const std::string& base_dir, const std::string& p) {
  if (p.empty() || p[0] == '/') return p;
  return base_dir + "/" + p;
}

// Shell-like words: blanks separate, '...' and "..." group, \ escapes.
int split_command(const std::string& s, std::vector<std::string>& words,
                  std::string& error) {
  std::string cur;
  // Tells an empty word from no word: '' sets it without adding to cur, and so yields an empty
  // argument.
  bool have = false;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (isspace(static_cast<unsigned char>(c))) {
      if (have) words.push_back(cur);
      cur.clear();
      have = false;
    } else if (c == '\'' || c == '"') {
      // Inside quotes of either kind everything is literal, backslashes included, up to the next
      // quote of the same kind. Quoted text joins what touches it: a'b c'd is the one word ab cd.
      size_t end = s.find(c, i + 1);
      if (end == std::string::npos) {
        error = "unterminated quote";
        return -1;
      }
      cur += s.substr(i + 1, end - i - 1);
      have = true;
      i = end;
    } else if (c == '\\' && i + 1 < s.size()) {
      cur += s[++i];
      have = true;
    } else {
      cur += c;
      have = true;
    }
  }
  if (have) words.push_back(cur);
  return 0;
}

bool is_task_channel(const std::string& w) {  // task -> client
  return w == "status" || w == "trickle_up" || w == "display_info";
}

bool is_client_channel(const std::string& w) {  // client -> task
  return w == "control" || w == "heartbeat" || w == "trickle_down";
}

const char* const kControls[] = {"suspend", "resume", "quit", "abort",
                                 "reread_app_info", "network_available"};

}  // namespace

// A lone backslash at the end or an unknown escape gives -1, with out holding what was decoded so
// far. out is cleared first, so it must not be the same string as in.
int decode_escapes(const std::string& in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); i++) {
    if (in[i] != '\\') {
      out += in[i];
      continue;
    }
    if (++i >= in.size()) return -1;
    switch (in[i]) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      case 'x': {
        // i stands on the x and two more characters must follow. For \x41, i is 1 and the length
        // 4, so 3 < 4 passes and the result is A.
        if (i + 2 >= in.size()) return -1;
        std::string hex = in.substr(i + 1, 2);
        // Both digits are tested because strtol alone would also accept a sign or a blank, as in
        // "+1".
        if (!isxdigit(static_cast<unsigned char>(hex[0])) ||
            !isxdigit(static_cast<unsigned char>(hex[1]))) {
          return -1;
        }
        out += static_cast<char>(strtol(hex.c_str(), nullptr, 16));
        i += 2;
        break;
      }
      default: return -1;
    }
  }
  return 0;
}

// Accepts TERM, SIGTERM or a number from 1 to 64. 0 means unknown, which is no real signal. The
// number is read from the full name, so "SIG9" is refused.
int signal_by_name(const std::string& name) {
  static const struct { const char* name; int sig; } kSignals[] = {
      {"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT}, {"ABRT", SIGABRT},
      {"KILL", SIGKILL}, {"SEGV", SIGSEGV}, {"TERM", SIGTERM}, {"USR1", SIGUSR1},
      {"USR2", SIGUSR2}, {"STOP", SIGSTOP}, {"CONT", SIGCONT}, {"ALRM", SIGALRM}};
  std::string n = name.compare(0, 3, "SIG") == 0 ? name.substr(3) : name;
  for (const auto& s : kSignals) {
    if (n == s.name) return s.sig;
  }
  long v;
  if (parse_integer(name, v) && v > 0 && v < 65) return int(v);
  return 0;
}

// Returns 0 for blank lines and comments too. Some setup values are stored before the check for
// trailing text, so s should not be used after a -1.
int parse_scenario_line(const std::string& text, const std::string& origin,
                        const std::string& base_dir, SCENARIO& s,
                        std::string& error) {
  LINE line(text);
  std::string verb = line.word();
  if (verb.empty() || verb[0] == '#') return 0;
  // Returns -1 itself, so that an error can be reported and returned in one statement.
  auto fail = [&](const std::string& why) {
    error = origin + ": " + why;
    return -1;
  };

  ACTION a;
  a.origin = origin;
  if (verb == "at") {
    std::string w = line.word();
    // Negative times are refused here because a negative a.at marks a line without 'at', as the
    // test for timed below relies on.
    if (!parse_number(w, a.at) || a.at < 0) return fail("'at' needs a time in seconds, got '" + w + "'");
    verb = line.word();
    // The optional condition sits between time and directive: "at 2 when log ready quit" gives at
    // 2, when_file log, when_text ready and verb quit.
    if (verb == "when") {
      a.when_file = line.word();
      if (!is_slot_name(a.when_file)) return fail("'when' needs a file name inside the slot");
      // The text is a single word, so a blank in it has to be written as \x20: all\x20done waits
      // for "all done".
      if (decode_escapes(line.word(), a.when_text) != 0) return fail("bad backslash escape");
      if (a.when_text.empty()) return fail("'when " + a.when_file + "' needs a text to wait for");
      verb = line.word();
    }
    if (verb.empty()) return fail("'at " + w + "' needs a directive");
  }
  a.verb = verb;
  bool timed = a.at >= 0;
  std::string word, rest, decoded;
  // The ends are trimmed before decoding, so a leading or trailing blank survives only when
  // written as \x20. A missing text counts as an empty one; directives that need a text check for
  // that themselves.
  auto text_arg = [&](std::string& out) {
    if (decode_escapes(line.rest(), out) != 0) {
      error = origin + ": bad backslash escape";
      return false;
    }
    return true;
  };
  auto setup_only = [&]() {
    if (timed) {
      error = origin + ": '" + verb + "' belongs before the start, not 'at' a time";
      return false;
    }
    return true;
  };

  // Setup of the run itself.
  if (verb == "slot") {
    if (!setup_only()) return -1;
    rest = line.rest();
    if (rest.empty()) return fail("'slot' needs a directory");
    s.slot_dir = absolute(base_dir, rest);
    return 0;
  }
  if (verb == "command") {
    if (!setup_only()) return -1;
    std::vector<std::string> words;
    // split_command leaves its reason in error, and fail() puts the origin before it. Passing
    // error to fail() works because the new text is built in full before it is assigned.
    if (split_command(line.rest(), words, error) != 0) return fail(error);
    if (words.empty()) return fail("'command' needs a program");
    // Only the program is resolved against base_dir. Its arguments stay as written, and so does a
    // bare program name.
    if (words[0].find('/') != std::string::npos) words[0] = absolute(base_dir, words[0]);
    s.command = words;
    return 0;
  }
  if (verb == "time_limit" || verb == "poll_interval") {
    if (!setup_only()) return -1;
    double v;
    word = line.word();
    if (!parse_number(word, v) || v <= 0) return fail("'" + verb + "' needs a positive number of seconds");
    (verb == "time_limit" ? s.time_limit : s.poll_interval) = v;
    return line.done() ? 0 : fail("unexpected text after '" + verb + "'");
  }
  if (verb == "shm") {
    if (!setup_only()) return -1;
    word = line.word();
    if (word == "mmap") {
      s.shm_mode = SHM_MODE::FILE_MAP;
    } else if (word == "none") {
      s.shm_mode = SHM_MODE::NONE;
    } else if (word == "sysv") {
      s.shm_mode = SHM_MODE::SYSV;
      // Clears a key from an earlier 'shm' line, so a later 'shm sysv' or 'shm sysv auto' goes
      // back to 0, meaning no key was named.
      s.shm_key = 0;
      std::string k = line.word();
      long v;
      if (!k.empty() && k != "auto") {
        // The upper bound is the largest 32-bit int, so the cast below keeps the value.
        if (!parse_integer(k, v) || v <= 0 || v > 0x7fffffff) return fail("'shm sysv' needs a positive key or 'auto'");
        s.shm_key = int(v);
      }
    } else {
      return fail("'shm' is mmap, sysv [KEY|auto] or none");
    }
    return line.done() ? 0 : fail("unexpected text after 'shm'");
  }
  if (verb == "client_pid") {
    if (!setup_only()) return -1;
    word = line.word();
    long v;
    if (word == "self") {
      s.client_pid_mode = CLIENT_PID_MODE::SELF;
    } else if (word == "none") {
      s.client_pid_mode = CLIENT_PID_MODE::NONE;
    } else if (word == "stand_in") {
      s.client_pid_mode = CLIENT_PID_MODE::STAND_IN;
    } else if (parse_integer(word, v) && v > 0) {
      s.client_pid_mode = CLIENT_PID_MODE::GIVEN;
      s.client_pid = int(v);
    } else {
      return fail("'client_pid' is self, none, stand_in or a process id");
    }
    return line.done() ? 0 : fail("unexpected text after 'client_pid'");
  }
  if (verb == "no_init_data") {
    if (!setup_only()) return -1;
    s.write_init_data = false;
    return line.done() ? 0 : fail("unexpected text after 'no_init_data'");
  }
  if (verb == "env") {
    if (!setup_only()) return -1;
    word = line.word();
    if (word.empty() || word.find('=') != std::string::npos) return fail("'env' needs a variable name");
    // Must be asked before text_arg, which uses up the line. "env FOO" gives set = false, while
    // "env FOO bar" gives set = true with the value bar.
    bool set = !line.done();
    if (!text_arg(decoded)) return -1;
    s.env.push_back({word, {set, decoded}});
    return 0;
  }

  // Steps, before the start or at a time.
  if (verb == "init" || verb == "host" || verb == "pref") {
    word = line.word();
    if (!is_element_name(word)) return fail("'" + verb + "' needs an element name");
    if (!text_arg(decoded)) return -1;
    a.args = {word, decoded};
  } else if (verb == "no_init") {
    word = line.word();
    if (!is_element_name(word)) return fail("'no_init' needs an element name");
    a.args = {word};
  } else if (verb == "init_xml") {
    if (!text_arg(decoded)) return -1;
    if (decoded.empty()) return fail("'init_xml' needs a text");
    a.args = {decoded};
  } else if (verb == "file" || verb == "soft_link") {
    word = line.word();
    if (!is_slot_name(word)) return fail("'" + verb + "' needs a file name inside the slot");
    if (!text_arg(decoded)) return -1;
    if (verb == "soft_link" && decoded.empty()) return fail("'soft_link' needs a target");
    a.args = {word, decoded};
  } else if (verb == "symlink") {
    word = line.word();
    if (!is_slot_name(word)) return fail("'symlink' needs a link name inside the slot");
    if (!text_arg(decoded)) return -1;
    if (decoded.empty()) return fail("'symlink' needs a target");
    a.args = {word, decoded};
  } else if (verb == "copy") {
    word = line.word();
    if (!is_slot_name(word)) return fail("'copy' needs a file name inside the slot");
    rest = line.rest();
    if (rest.empty()) return fail("'copy' needs a source file");
    // The source is taken with rest(), so it may contain blanks and its backslashes are not
    // decoded. It is relative to base_dir, whereas the first argument is relative to the slot.
    a.args = {word, absolute(base_dir, rest)};
  } else if (verb == "remove") {
    word = line.word();
    if (!is_slot_name(word)) return fail("'remove' needs a file name inside the slot");
    a.args = {word};
  } else if (verb == "heartbeat") {
    word = line.word();
    if (word == "on" || word == "off" || word == "default") {
      a.args = {word};
    } else if (word == "wss" || word == "max_wss") {
      double v;
      std::string n = line.word();
      if (!parse_number(n, v) || v < 0) return fail("'heartbeat " + word + "' needs a number of bytes");
      // v serves only to check the number; the action keeps it as typed, so 1e9 stays "1e9".
      a.args = {word, n};
    } else if (word == "suspend_network") {
      std::string n = line.word();
      if (n != "0" && n != "1") return fail("'heartbeat suspend_network' is 0 or 1");
      a.args = {word, n};
    } else if (word == "text") {
      if (!text_arg(decoded)) return -1;
      a.args = {word, decoded};
    } else {
      return fail("'heartbeat' is on, off, default, wss N, max_wss N, suspend_network 0|1 or text TEXT");
    }
  } else if (verb == "hold" || verb == "take") {
    word = line.word();
    if (!is_task_channel(word)) return fail("'" + verb + "' needs status, trickle_up or display_info");
    a.args = {word};
  } else if (verb == "upload_verdict") {
    word = line.word();
    long v;
    // The status is checked as a number but stored as text, next to the other possible value, off.
    if (word != "off" && !parse_integer(word, v)) return fail("'upload_verdict' is a status number or off");
    a.args = {word};
  } else {
    // Steps that only make sense once the task runs.
    bool is_control = false;
    for (const char* c : kControls) is_control = is_control || verb == c;
    if (is_control || verb == "kill_client") {
      // no arguments
    } else if (verb == "send") {
      word = line.word();
      if (!is_client_channel(word)) return fail("'send' needs control, heartbeat or trickle_down");
      if (!text_arg(decoded)) return -1;
      a.args = {word, decoded};
    } else if (verb == "trickle_down") {
      if (!text_arg(decoded)) return -1;
      a.args = {decoded};
    } else if (verb == "upload_status") {
      word = line.word();
      std::string n = line.word();
      long v;
      // The name must be a single path component, so a slash or ".." is refused.
      if (word.empty() || word.find('/') != std::string::npos || word == ".." || !parse_integer(n, v)) {
        return fail("'upload_status' needs a logical file name and a status number");
      }
      a.args = {word, n};
    } else if (verb == "kill") {
      word = line.word();
      // Without a name the signal is SIGKILL. The action stores the number as text, so "kill TERM"
      // is kept as "15".
      int sig = word.empty() ? SIGKILL : signal_by_name(word);
      if (!sig) return fail("unknown signal '" + word + "'");
      a.args = {std::to_string(sig)};
    } else {
      return fail("unknown directive '" + verb + "'");
    }
    // Tested after the verb is recognized, so that a misspelled directive is reported as unknown
    // rather than as lacking a time.
    if (!timed) return fail("'" + verb + "' needs a time: 'at SECONDS " + verb + "'");
  }
  // Reached by steps only, since setup directives have returned by now. It refuses "at 3 quit
  // now", for instance.
  if (!line.done()) return fail("unexpected text after '" + verb + "'");
  // Actions stay in the order they were read and are not sorted by time here.
  s.actions.push_back(a);
  return 0;
}

int parse_scenario_file(const std::string& path, SCENARIO& s, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "can't open scenario " + path + ": " + strerror(errno);
    return -1;
  }
  // Relative paths in a scenario count from the file's own directory: "t/a" gives "t", "/a" gives
  // "/", and a bare name gives ".".
  std::string dir = ".";
  size_t slash = path.rfind('/');
  if (slash != std::string::npos) dir = slash == 0 ? "/" : path.substr(0, slash);
  // Paths in the file must still hold once the task runs in the slot.
  char* real = realpath(dir.c_str(), nullptr);
  // realpath allocates the result, hence the free. If it fails, the directory is used as written.
  if (real) {
    dir = real;
    free(real);
  }
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    // Counts blank and comment lines too, so the number in a message matches the line in the file.
    // Reading stops at the first bad line.
    n++;
    if (parse_scenario_line(line, path + ":" + std::to_string(n), dir, s, error) != 0) return -1;
  }
  return 0;
}

int check_scenario(const SCENARIO& s, std::string& error) {
  if (s.command.empty()) {
    error = "no command given (scenario 'command' or '-- PROGRAM ARGS')";
    return -1;
  }
  for (const ACTION& a : s.actions) {
    // Can't be checked while parsing, because 'client_pid stand_in' may come after the
    // 'kill_client' step or from another source.
    if (a.verb == "kill_client" && s.client_pid_mode != CLIENT_PID_MODE::STAND_IN) {
      error = a.origin + ": 'kill_client' needs 'client_pid stand_in'";
      return -1;
    }
  }
  return 0;
}

}  // namespace client_double
