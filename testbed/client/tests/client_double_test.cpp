// Runs the client double on the small test worker and checks what the
// worker saw (worker_seen.txt), what the double reported (JSON lines) and
// what it left in the slot.

#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One value of a report line: the report only holds strings, numbers,
// booleans, null and lists of strings.
struct VALUE {
  // NONE stands for null and is also the default, so a value with this kind has an empty `s`, 0 in
  // `n` and false in `b`.
  enum KIND { NONE, STRING, NUMBER, BOOL, LIST } kind = NONE;
  std::string s;
  double n = 0;
  bool b = false;
  std::vector<std::string> list;
};
using EVENT = std::map<std::string, VALUE>;

class JSON_READER {
 public:
  explicit JSON_READER(const std::string& s) : s_(s) {}
  // Reads one flat object from the start of the text. eat() skips no blanks, so the compact form
  // is expected: {"event":"end","t":1.5} gives two entries, "event" as STRING and "t" as NUMBER.
  bool object(EVENT& out) {
    if (!eat('{')) return false;
    if (eat('}')) return true;
    do {
      std::string key;
      // out[key] creates the entry before its value is parsed, so after a failure the map may hold
      // a half-read member; wait_for reports such a line as a test failure.
      if (!string(key) || !eat(':') || !value(out[key])) return false;
    } while (eat(','));
    return eat('}');
  }

 private:
  // Steps over `c` if it comes next and otherwise leaves the position alone, which lets callers
  // try one character and then another.
  bool eat(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      pos_++;
      return true;
    }
    return false;
  }
  bool string(std::string& out) {
    if (!eat('"')) return false;
    while (pos_ < s_.size() && s_[pos_] != '"') {
      char c = s_[pos_++];
      if (c != '\\') {
        out += c;
        continue;
      }
      char e = s_[pos_++];
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'u': out += char(strtol(s_.substr(pos_, 4).c_str(), nullptr, 16)); pos_ += 4; break;
        // Covers the escapes that stand for themselves, such as the quote and the backslash.
        default: out += e;
      }
    }
    return eat('"');
  }
  bool value(VALUE& v) {
    if (pos_ >= s_.size()) return false;
    char c = s_[pos_];
    if (c == '"') {
      v.kind = VALUE::STRING;
      return string(v.s);
    }
    if (c == '[') {
      v.kind = VALUE::LIST;
      pos_++;
      if (eat(']')) return true;
      do {
        std::string item;
        if (!string(item)) return false;
        v.list.push_back(item);
      } while (eat(','));
      return eat(']');
    }
    for (const char* word : {"true", "false", "null"}) {
      if (s_.compare(pos_, strlen(word), word) == 0) {
        pos_ += strlen(word);
        // null ends up as NONE with `b` false, and the other two words as BOOL, where the first
        // letter tells true from false.
        v.kind = word[0] == 'n' ? VALUE::NONE : VALUE::BOOL;
        v.b = word[0] == 't';
        return true;
      }
    }
    char* end = nullptr;
    v.n = strtod(s_.c_str() + pos_, &end);
    // strtod leaves `end` at the start when there is no number to read; without this check, junk
    // would pass as 0.
    if (end == s_.c_str() + pos_) return false;
    v.kind = VALUE::NUMBER;
    pos_ = end - s_.c_str();
    return true;
  }
  // A reference, so the text must outlive the reader; wait_for keeps `line` alive for as long as
  // it uses one.
  const std::string& s_;
  size_t pos_ = 0;
};

// A file that cannot be opened reads as "", the same as an empty one. Where the difference
// matters, the tests ask file_exists or look at the kind of a reported value.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

bool file_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Signal 0 delivers nothing and just checks that the pid exists. ESRCH alone counts as gone, since
// EPERM would mean a live process of another user. A zombie still counts as present until it has
// been reaped.
bool process_gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// A line the worker logged: "<seconds> <what> <text>".
struct SEEN {
  double t;
  std::string what;
  std::string text;
};

struct RESULT {
  // Stays -1 when the double was ended by a signal instead of exiting.
  int exit_code = -1;
  std::vector<EVENT> events;
  std::string timeline;
  std::string errors;  // the double's standard error

  // Picks the events of one kind in report order. With a channel given, events that carry no
  // "channel" are left out too. An event line without "event" makes at() throw, which gtest turns
  // into a failure.
  std::vector<EVENT> all(const std::string& event, const std::string& channel = "") const {
    std::vector<EVENT> out;
    for (const EVENT& e : events) {
      if (e.at("event").s != event) continue;
      if (!channel.empty() && (!e.count("channel") || e.at("channel").s != channel)) continue;
      out.push_back(e);
    }
    return out;
  }
  EVENT one(const std::string& event) const {
    auto found = all(event);
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void. With no match the
    // caller gets an empty EVENT, and its next at() throws instead of reading made-up values.
    EXPECT_EQ(found.size(), 1u) << "event " << event;
    return found.empty() ? EVENT{} : found[0];
  }
  EVENT end() const { return one("end"); }
};

// Callback for nftw. Returning 0 even when remove() fails keeps the walk going, so one stubborn
// entry does not leave the rest behind.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}

class ClientDoubleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into its argument, so this has to be a writable array and not
    // a string literal.
    char tmpl[] = "/tmp/client_double_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Just the name: the directory is not created here, since BadScenariosAreRefusedNamingTheLine
    // checks that a refused scenario leaves it absent.
    slot_ = dir_ + "/slot";
  }
  // FTW_DEPTH visits the contents before their directory, which remove() needs because it fails on
  // a directory that is not empty. FTW_PHYS keeps the walk from following symbolic links out of
  // the tree.
  void TearDown() override { nftw(dir_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

  // Runs the double with scenario lines (as -e options) on the worker
  // with `steps`; extra arguments go before the program.
  RESULT run(const std::vector<std::string>& lines, const std::vector<std::string>& steps,
             const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {CLIENT_DOUBLE_BIN, "--slot", slot_, "--json",
                                     dir_ + "/report.jsonl", "--timeline", dir_ + "/timeline.txt"};
    for (const auto& l : lines) {
      args.push_back("-e");
      args.push_back(l);
    }
    args.insert(args.end(), extra.begin(), extra.end());
    // Without steps no program is passed at all, which is how the "no command" error is provoked.
    if (!steps.empty()) {
      args.push_back("--");
      args.push_back(TEST_WORKER_BIN);
      args.insert(args.end(), steps.begin(), steps.end());
    }
    return run_args(args);
  }

  RESULT run_args(const std::vector<std::string>& args) {
    pid_t pid = start(args);
    return wait_for(pid);
  }

  pid_t start(const std::vector<std::string>& args) {
    // Tests that run the double several times share dir_. Without this, a run that writes no
    // report would be judged by the events of the one before.
    unlink((dir_ + "/report.jsonl").c_str());
    pid_t pid = fork();
    if (pid == 0) {
      int fd = open((dir_ + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // Sends the double's messages to the file that wait_for reads back into `errors`.
      dup2(fd, 2);
      std::vector<char*> argv;
      // The pointers lead into `args`, which stays alive up to execv; execv does not change the
      // strings, its signature just lacks the const.
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // Reached when execv fails. _exit skips the exit handlers and buffered output copied from
      // the test process, and 127 differs from the codes 0 to 3 that the tests expect.
      _exit(127);
    }
    return pid;
  }

  RESULT wait_for(pid_t pid) {
    RESULT r;
    int status = 0;
    // Blocks until the double has ended, so the report, timeline and error files are read after
    // its last write to them.
    waitpid(pid, &status, 0);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::istringstream in(read_file(dir_ + "/report.jsonl"));
    std::string line;
    while (std::getline(in, line)) {
      EVENT e;
      JSON_READER reader(line);
      EXPECT_TRUE(reader.object(e)) << "not a JSON object: " << line;
      r.events.push_back(e);
    }
    r.timeline = read_file(dir_ + "/timeline.txt");
    r.errors = read_file(dir_ + "/stderr.txt");
    return r;
  }

  // Returns the log lines whose second field starts with the prefix; the default matches every
  // line. The digit in names such as "got0" or "taken5" is the channel index, so "got4" selects
  // what arrived on the heartbeat channel.
  std::vector<SEEN> seen(const std::string& what_prefix = "") {
    std::vector<SEEN> out;
    std::istringstream in(read_file(slot_ + "/worker_seen.txt"));
    std::string line;
    while (std::getline(in, line)) {
      SEEN s;
      std::istringstream fields(line);
      // Splits at blanks for the first two fields and takes the rest of the line whole: "0.41 got0
      // <a/> b" gives 0.41, "got0" and "<a/> b". One separating blank is dropped below, and
      // further ones belong to the text.
      fields >> s.t >> s.what;
      std::getline(fields, s.text);
      if (!s.text.empty() && s.text[0] == ' ') s.text.erase(0, 1);
      if (s.what.compare(0, what_prefix.size(), what_prefix) == 0) out.push_back(s);
    }
    return out;
  }

  std::string slot_file(const std::string& name) { return read_file(slot_ + "/" + name); }

  std::string dir_;
  std::string slot_;
};

TEST_F(ClientDoubleTest, PreparesSlotInitDataAndFileMappedChannels) {
  write_file(dir_ + "/input.dat", "payload\n");
  RESULT r = run({"init wu_name job & <one>", "init checkpoint_period 120.000000",
                  "no_init user_name", "host p_features fpu svm", "pref cpu_usage_limit 50",
                  "init_xml <app_file>vm.vdi</app_file>", "file shared/cmdline a b\\nc",
                  "soft_link vm.vdi ../../projects/p/vm_1.vdi",
                  "copy input.dat " + dir_ + "/input.dat"},
                 {"attach", "send=5:<fraction_done>0.5</fraction_done>\\n"});
  ASSERT_EQ(r.exit_code, 0) << r.errors;

  std::string init = slot_file("init_data.xml");
  EXPECT_EQ(init.find("<app_init_data>\n"), 0u);
  // With the file-mapped block there is no System V key, and -1 tells the task so; the worker logs
  // the same -1 when it attaches.
  EXPECT_NE(init.find("<shm_key>-1</shm_key>\n"), std::string::npos);
  EXPECT_NE(init.find("<client_pid>" + std::to_string(int(r.one("start").at("double_pid").n)) +
                      "</client_pid>\n"),
            std::string::npos);
  // The value was given as plain text, so the markup characters have to arrive escaped. The
  // init_xml line checked further down is the opposite case and goes in unchanged.
  EXPECT_NE(init.find("<wu_name>job &amp; &lt;one&gt;</wu_name>\n"), std::string::npos);
  EXPECT_NE(init.find("<checkpoint_period>120.000000</checkpoint_period>\n"), std::string::npos);
  EXPECT_EQ(init.find("<checkpoint_period>60"), std::string::npos) << "replaced, not added";
  EXPECT_EQ(init.find("user_name"), std::string::npos);
  EXPECT_NE(init.find("<host_info>\n"), std::string::npos);
  EXPECT_NE(init.find("<p_features>fpu svm</p_features>\n"), std::string::npos);
  EXPECT_NE(init.find("<global_preferences>\n<cpu_usage_limit>50</cpu_usage_limit>\n"
                      "</global_preferences>\n"),
            std::string::npos);
  EXPECT_NE(init.find("<app_file>vm.vdi</app_file>\n</app_init_data>\n"), std::string::npos);

  struct stat st;
  ASSERT_EQ(stat((slot_ + "/tavri_mmap_file").c_str(), &st), 0);
  // Eight channels of 1024 bytes.
  EXPECT_EQ(st.st_size, 8192);
  // The scenario line held a backslash and an n, which the double decodes to a line break.
  EXPECT_EQ(slot_file("shared/cmdline"), "a b\nc");
  // A soft link here is a small text file naming its target, not a symbolic link of the file
  // system.
  EXPECT_EQ(slot_file("vm.vdi"), "<soft_link>../../projects/p/vm_1.vdi</soft_link>\n");
  EXPECT_EQ(slot_file("input.dat"), "payload\n");

  auto attached = seen("attached");
  ASSERT_EQ(attached.size(), 1u);
  EXPECT_EQ(attached[0].text, "-1");
  auto status = r.all("received", "status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].at("text").s, "<fraction_done>0.5</fraction_done>\n");
}

TEST_F(ClientDoubleTest, InitDataCarriesTheClientPidAsAsked) {
  struct CASE {
    std::string line;
    std::string expect;  // "" = the double's own pid
  } cases[] = {{"client_pid self", ""}, {"client_pid none", "0"}, {"client_pid 4242", "4242"}};
  // All three runs use the same slot, so each one must also replace the init_data.xml left by the
  // one before.
  for (const CASE& c : cases) {
    RESULT r = run({c.line}, {"exit=0"});
    ASSERT_EQ(r.exit_code, 0) << c.line << r.errors;
    // The double's own pid differs from run to run and is taken from its start event.
    std::string pid = c.expect.empty() ? std::to_string(int(r.one("start").at("double_pid").n))
                                       : c.expect;
    EXPECT_NE(slot_file("init_data.xml").find("<client_pid>" + pid + "</client_pid>"),
              std::string::npos)
        << c.line;
    EXPECT_EQ(r.one("start").at("client_pid").n, atoi(pid.c_str())) << c.line;
  }
}

TEST_F(ClientDoubleTest, SystemVSegmentServesTheTaskAndIsRemovedAfterwards) {
  RESULT r = run({"shm sysv auto"}, {"attach", "send=5:<current_cpu_time>2</current_cpu_time>"});
  ASSERT_EQ(r.exit_code, 0) << r.errors;
  int key = int(r.one("start").at("shm_key").n);
  ASSERT_GT(key, 0);
  EXPECT_NE(slot_file("init_data.xml").find("<shm_key>" + std::to_string(key) + "</shm_key>"),
            std::string::npos);
  EXPECT_FALSE(file_exists(slot_ + "/tavri_mmap_file"));
  ASSERT_EQ(seen("attached").size(), 1u);
  EXPECT_EQ(r.all("received", "status").size(), 1u);
  // With size 0 and no flags, shmget looks a key up without creating anything, so a negative
  // result means the segment is gone.
  EXPECT_LT(shmget(key, 0, 0), 0) << "segment left behind";
}

TEST_F(ClientDoubleTest, SystemVKeyInUseIsNotTakenOver) {
  int key = 0, id = -1;
  // The pid spreads the first key so that parallel test runs rarely meet, and IPC_EXCL makes
  // shmget fail on a key in use. The loop then moves on by 997 until it owns a fresh segment.
  for (int k = 0x5e0001 + getpid() % 1000; id < 0 && k < 0x5f0000; k += 997) {
    id = shmget(k, 8192, IPC_CREAT | IPC_EXCL | 0600);
    key = k;
  }
  ASSERT_GE(id, 0);
  RESULT r = run({"shm sysv " + std::to_string(key)}, {"exit=0"});
  // 3 is the code for a run that could not be set up or started, while a scenario refused
  // beforehand gives 2.
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_NE(r.errors.find("already in use"), std::string::npos) << r.errors;
  // The same id, not just some segment under that key, shows that it was not removed and created
  // again.
  EXPECT_EQ(shmget(key, 0, 0), id) << "someone else's segment must survive";
  // System V segments outlive their creator, so this one has to be removed by hand.
  shmctl(id, IPC_RMID, nullptr);
}

TEST_F(ClientDoubleTest, ControlMessagesArriveInOrderAtTheirTimes) {
  struct CASE {
    double at;
    std::string line;
    std::string text;
  } cases[] = {
      {0.4, "suspend", "<suspend/>"},
      {0.8, "resume", "<resume/>"},
      {1.2, "reread_app_info", "<reread_app_info/>"},
      {1.6, "network_available", "<network_available/>"},
      {2.0, "send control <suspend/><resume/>", "<suspend/><resume/>"},
      {2.4, "quit", "<quit/>"},
      {2.8, "abort", "<abort/>"},
  };
  // Due at the same second as reread_app_info and listed before it, so it has to be carried out
  // first.
  std::vector<std::string> lines = {"at 1.2 pref cpu_usage_limit 40"};
  for (const CASE& c : cases) {
    std::ostringstream l;
    l << "at " << c.at << " " << c.line;
    lines.push_back(l.str());
  }
  // Sleeping for 3.2 s keeps the worker alive past the last message at 2.8 s.
  RESULT r = run(lines, {"attach", "sleep=3.2"});
  ASSERT_EQ(r.exit_code, 0) << r.errors;

  auto got = seen("got0");
  auto sent = r.all("sent", "control");
  ASSERT_EQ(got.size(), std::size(cases));
  ASSERT_EQ(sent.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); i++) {
    EXPECT_EQ(got[i].text, cases[i].text);
    EXPECT_EQ(sent[i].at("text").s, cases[i].text);
    EXPECT_GE(sent[i].at("t").n, cases[i].at);
    // The messages are 0.4 s apart, so a window of 0.3 s cannot reach the next one: suspend has to
    // go out from 0.4 to 0.7 s, and resume is not due before 0.8 s.
    EXPECT_LT(sent[i].at("t").n, cases[i].at + 0.3) << cases[i].text;
  }
  // The preference change is written before the message that announces it.
  EXPECT_NE(slot_file("init_data.xml").find("<cpu_usage_limit>40</cpu_usage_limit>"),
            std::string::npos);
  // A temporary file still lying here would mean that the rewrite of init_data.xml was not
  // completed.
  EXPECT_FALSE(file_exists(slot_ + "/init_data.xml.tmp_client_double"));
  EXPECT_NE(r.timeline.find("-> control"), std::string::npos);
  EXPECT_NE(r.timeline.find("<reread_app_info/>"), std::string::npos);
  EXPECT_NE(r.timeline.find("end              exit status 0"), std::string::npos) << r.timeline;
}

TEST_F(ClientDoubleTest, ControlMessagesWaitWhileTheTaskHasNotTakenTheLast) {
  // The test counts on nap leaving the channels untouched and sleep taking messages. Suspend fills
  // the control channel at 0.2 s, so resume and quit, due at 0.3 and 0.4 s, must queue until the
  // nap of 1.2 s is over.
  RESULT r = run({"at 0.2 suspend", "at 0.3 resume", "at 0.4 quit"},
                 {"attach", "nap=1.2", "sleep=0.8"});
  ASSERT_EQ(r.exit_code, 0) << r.errors;
  auto got = seen("got0");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].text, "<suspend/>");
  EXPECT_EQ(got[1].text, "<resume/>");
  EXPECT_EQ(got[2].text, "<quit/>");
  auto sent = r.all("sent", "control");
  ASSERT_EQ(sent.size(), 3u);
  // 0.1 s of slack below the nap's 1.2 s.
  EXPECT_GE(sent[1].at("t").n, 1.1) << "sent only once the channel was free";
  EXPECT_TRUE(r.end().at("unsent").list.empty());
}

// A step that waits for the task's file, and the steps behind it wait too.
TEST_F(ClientDoubleTest, WhenStepWaitsForTheFileTextAndHoldsTheStepsAfterIt) {
  // "not yet" does not contain the awaited "go", so the first version of the file must not release
  // the step. The abort, due at 0.2 s, must not overtake the quit that is still waiting.
  RESULT r = run({"at 0.1 when ready.txt go quit", "at 0.2 abort"},
                 {"attach", "nap=0.5", "file=ready.txt:not yet", "sleep=0.3",
                  "file=ready.txt:ready, go", "until=0:<abort/>:20"});
  ASSERT_EQ(r.exit_code, 0) << r.errors;
  auto got = seen("got0");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].text, "<quit/>");
  EXPECT_EQ(got[1].text, "<abort/>");
  auto sent = r.all("sent", "control");
  ASSERT_EQ(sent.size(), 2u);
  // The nap of 0.5 s and the sleep of 0.3 s come before the second version of the file, so the
  // text cannot be there before 0.8 s.
  EXPECT_GE(sent[0].at("t").n, 0.8) << "not before the text was there";
}

TEST_F(ClientDoubleTest, HeartbeatsComeOnceASecondWithTheAskedFields) {
  // Heartbeats are due at 0, 1, 2 and 3 s. The change at 1.5 s shows first in the one at 2 s, and
  // "off" at 2.5 s stops the one at 3 s, which leaves three.
  RESULT r = run({"heartbeat wss 1000000", "heartbeat max_wss 2000000",
                  "at 1.5 heartbeat suspend_network 1", "at 2.5 heartbeat off"},
                 {"attach", "sleep=4"});
  ASSERT_EQ(r.exit_code, 0) << r.errors;
  auto got = seen("got4");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].text, "<heartbeat/><wss>1000000</wss><max_wss>2000000</max_wss>");
  EXPECT_EQ(got[1].text, got[0].text);
  EXPECT_EQ(got[2].text,
            "<heartbeat/><wss>1000000</wss><max_wss>2000000</max_wss>"
            "<suspend_network>1</suspend_network>");
  for (size_t i = 1; i < got.size(); i++) {
    EXPECT_NEAR(got[i].t - got[i - 1].t, 1.0, 0.2);
  }
  EXPECT_EQ(r.end().at("heartbeats_sent").n, 3);
}

TEST_F(ClientDoubleTest, HeartbeatIsNotStackedOnOneNotYetTaken) {
  // The nap leaves the heartbeat from 0 s in its channel until 2.3 s, so those due at 1 and 2 s
  // find it full. The new text, set at 3.5 s, is used at 4 s, and the worker ends at about 4.5 s,
  // before a further one is due.
  RESULT r = run({"at 3.5 heartbeat text <heartbeat/><wss>abc"}, {"attach", "nap=2.3", "sleep=2.2"});
  ASSERT_EQ(r.exit_code, 0) << r.errors;
  auto got = seen("got4");
  ASSERT_EQ(got.size(), 3u);  // from 0 s (taken late), 3 s, 4 s
  EXPECT_GE(got[0].t, 2.2);
  EXPECT_EQ(got[1].text, "<heartbeat/>");
  // "heartbeat text" replaces the whole message and passes it on as given, even when it is not
  // well formed.
  EXPECT_EQ(got[2].text, "<heartbeat/><wss>abc");
  // The two that were due at 1 and 2 s.
  EXPECT_EQ(r.end().at("heartbeats_not_taken").n, 2);
}

TEST_F(ClientDoubleTest, TakesEveryTaskMessageInOrder) {
  // A channel holds one message, so "second" can go in only after the double has taken "first"; a
  // lost or swapped message would show in the list below.
  RESULT r = run({}, {"attach", "send=5:first", "send=5:second", "send=5:third",
                      "send=3:<web_graphics_url>http://localhost:8080</web_graphics_url>",
                      "wait_taken=3:2", "send=5:last"});
  ASSERT_EQ(r.exit_code, 0) << r.errors;
  auto status = r.all("received", "status");
  ASSERT_EQ(status.size(), 4u);
  EXPECT_EQ(status[0].at("text").s, "first");
  EXPECT_EQ(status[1].at("text").s, "second");
  EXPECT_EQ(status[2].at("text").s, "third");
  EXPECT_EQ(status[3].at("text").s, "last");  // left in the channel at the end
  auto display = r.all("received", "display_info");
  ASSERT_EQ(display.size(), 1u);
  EXPECT_EQ(display[0].at("text").s, "<web_graphics_url>http://localhost:8080</web_graphics_url>");
  auto taken = seen("taken3");
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_LT(atof(taken[0].text.c_str()), 0.5);
}

TEST_F(ClientDoubleTest, HeldChannelStaysFullUntilTaken) {
  // While the channel is held, the first report stays in it, so the worker's try_send must find it
  // full. "dropped" must therefore not turn up among the received messages.
  RESULT r = run({"hold status", "at 1.5 take status"},
                 {"attach", "send=5:report", "try_send=5:dropped", "wait_taken=5:5"});
  ASSERT_EQ(r.exit_code, 0) << r.errors;
  ASSERT_EQ(seen("full5").size(), 1u) << "a second report finds the channel full";
  auto taken = seen("taken5");
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_GT(atof(taken[0].text.c_str()), 0.8);
  auto status = r.all("received", "status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].at("text").s, "report");
  // The event is logged when the message is taken, not when the worker sent it.
  EXPECT_GE(status[0].at("t").n, 1.5);
}

TEST_F(ClientDoubleTest, CollectsTrickleUpAndAnswersUploadRequests) {
  // The request files are named tavri_ufr_ plus the file wanted, and the answers tavri_ufs_ plus
  // the same name. The until step waits for the verdict notice before the late files are written;
  // otherwise the double could pick them up together with the announced ones.
  RESULT r = run({"upload_verdict 0", "soft_link linked.zip sub/real.zip", "file sub/real.zip real"},
                 {"attach", "file=trickle_up.xml:<variety>progress</variety>\\n<p>5</p>",
                  "file=result.zip:zip", "file=tavri_ufr_result.zip:", "file=tavri_ufr_gone.txt:",
                  "file=tavri_ufr_linked.zip:",
                  "send=6:<have_new_trickle_up/>\\n<have_new_upload_file/>\\n",
                  "until=7:<upload_file_status/>:3", "wait_taken=6:2",
                  // Left for the end report: nobody announces these.
                  "file=trickle_up.xml:<variety>late</variety>\\n", "file=tavri_ufr_late.dat:"});
  ASSERT_EQ(r.exit_code, 0) << r.errors;
  auto trickles = r.all("trickle_up");
  ASSERT_EQ(trickles.size(), 1u);
  EXPECT_EQ(trickles[0].at("text").s, "<variety>progress</variety>\n<p>5</p>");

  // Each is read where the client finds it: the slot file, or the file its
  // soft link names. A missing one gets the client's verdict for that.
  auto requests = r.all("upload_request");
  // Sorted by name, not in the order in which the worker created them: gone, linked, result.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].at("name").s, "gone.txt");
  EXPECT_FALSE(requests[0].at("exists").b);
  EXPECT_EQ(requests[1].at("name").s, "linked.zip");
  // The content comes from sub/real.zip, not from the link text in linked.zip.
  EXPECT_EQ(requests[1].at("content").s, "real");
  EXPECT_EQ(requests[2].at("name").s, "result.zip");
  EXPECT_TRUE(requests[2].at("exists").b);
  EXPECT_EQ(requests[2].at("content").s, "zip");
  EXPECT_EQ(requests[2].at("size").n, 3);
  EXPECT_EQ(slot_file("tavri_ufs_result.zip"), "<status>0</status>\n");
  // upload_verdict 0 applies to files that exist; a missing one gets -163 all the same.
  EXPECT_EQ(slot_file("tavri_ufs_gone.txt"), "<status>-163</status>\n");
  // An answered request is removed, so it cannot be answered twice or show up again in the end
  // report.
  EXPECT_FALSE(file_exists(slot_ + "/tavri_ufr_result.zip"));
  auto got = seen("got7");
  ASSERT_EQ(got.size(), 1u) << "one notice for all verdicts";
  EXPECT_EQ(got[0].text, "<upload_file_status/>");

  EVENT end = r.end();
  EXPECT_EQ(end.at("trickle_up_file").s, "<variety>late</variety>\n");
  // Just the request nobody announced is left; the three answered ones must not be listed.
  EXPECT_EQ(end.at("upload_requests").list, std::vector<std::string>{"late.dat"});
}

TEST_F(ClientDoubleTest, SendsTrickleDownsAndUploadVerdictsWhenTold) {
  RESULT r = run({"file trickle_down_1 older", "at 0.5 trickle_down <msg>hi</msg>",
                  "at 1.0 upload_status out.zip -161"},
                 {"attach", "sleep=1.6"});
  ASSERT_EQ(r.exit_code, 0) << r.errors;
  EXPECT_EQ(slot_file("trickle_down_1"), "older");
  // trickle_down_1 is taken by the file from the scenario, so the next number is used and the
  // older message survives.
  EXPECT_EQ(slot_file("trickle_down_2"), "<msg>hi</msg>");
  EXPECT_EQ(r.one("trickle_down").at("file").s, "trickle_down_2");
  EXPECT_EQ(slot_file("tavri_ufs_out.zip"), "<status>-161</status>\n");
  auto got = seen("got7");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].text, "<have_trickle_down/>");
  EXPECT_EQ(got[1].text, "<upload_file_status/>");
  EXPECT_GE(got[1].t, 0.6);  // the worker's clock starts a little after the double's
}

TEST_F(ClientDoubleTest, EndReportShowsHowTheTaskEnded) {
  struct CASE {
    std::string name;
    std::vector<std::string> steps;
    int exit_status;  // -1: killed by `signal`
    int signal;
    std::string finish;  // "" = no file
    std::string temporary;
  } cases[] = {
      {"finished", {"file=tavri_finish_called:0\\n", "exit=0"}, 0, 0, "0\n", ""},
      {"finished with message", {"file=tavri_finish_called:1\\nbad input\\nnotice\\n", "exit=1"},
       1, 0, "1\nbad input\nnotice\n", ""},
      {"temporary exit", {"file=tavri_temporary_exit:86400\\nIncompatible configuration detected.\\n",
       "exit=0"}, 0, 0, "", "86400\nIncompatible configuration detected.\n"},
      {"plain exit", {"exit=3"}, 3, 0, "", ""},
      {"crash", {"raise=11"}, -1, 11, "", ""},
  };
  for (const CASE& c : cases) {
    // Each case starts with an empty slot, or the finish file of one case would be reported for
    // the next. In the first round there is no slot yet and nftw just returns an error.
    nftw(slot_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    RESULT r = run({}, c.steps);
    // The double's own exit code tells whether the run itself worked, so it is 0 even for a task
    // that exits with 3 or crashes.
    EXPECT_EQ(r.exit_code, 0) << c.name << r.errors;
    EVENT end = r.end();
    if (c.exit_status >= 0) {
      EXPECT_EQ(end.at("exit_status").n, c.exit_status) << c.name;
      // Exactly one of the two is set: a task that exited has a null signal, and a killed one a
      // null exit status.
      EXPECT_EQ(end.at("signal").kind, VALUE::NONE) << c.name;
    } else {
      EXPECT_EQ(end.at("exit_status").kind, VALUE::NONE) << c.name;
      EXPECT_EQ(end.at("signal").n, c.signal) << c.name;
    }
    // The kind tells a missing file (null) from one that was found, which comparing the text alone
    // could not do.
    EXPECT_EQ(end.at("finish_file").kind, c.finish.empty() ? VALUE::NONE : VALUE::STRING) << c.name;
    EXPECT_EQ(end.at("finish_file").s, c.finish) << c.name;
    EXPECT_EQ(end.at("temporary_exit_file").s, c.temporary) << c.name;
    EXPECT_FALSE(end.at("timed_out").b) << c.name;
  }
}

TEST_F(ClientDoubleTest, TimeLimitKillsTheTasksWholeProcessGroup) {
  // The worker starts a child and then hangs, so killing the worker's pid alone would leave the
  // child running.
  RESULT r = run({"time_limit 1.5"}, {"attach", "child", "hang"});
  EXPECT_EQ(r.exit_code, 1);
  EVENT end = r.end();
  EXPECT_TRUE(end.at("timed_out").b);
  EXPECT_EQ(end.at("signal").n, SIGKILL);
  EXPECT_GE(end.at("t").n, 1.5);
  // The limit fired (the worker would hang for ever): not how soon after it,
  // which a loaded machine stretches.
  EXPECT_LT(end.at("t").n, 60.0);
  pid_t child = atoi(slot_file("child.pid").c_str());
  // atoi gives 0 for a missing file, and kill(0, 0) would address the test's own process group
  // instead of the child.
  ASSERT_GT(child, 0);
  EXPECT_TRUE(process_gone(child));
}

TEST_F(ClientDoubleTest, ProcessesTheTaskLeavesBehindAreKilledAndReported) {
  RESULT r = run({}, {"child", "exit=0"});
  // Leftover processes are reported but do not make the run count as failed; the task's own exit
  // status stays 0 as well.
  EXPECT_EQ(r.exit_code, 0);
  EVENT end = r.end();
  EXPECT_TRUE(end.at("stragglers_killed").b);
  EXPECT_EQ(end.at("exit_status").n, 0);
  pid_t child = atoi(slot_file("child.pid").c_str());
  ASSERT_GT(child, 0);
  EXPECT_TRUE(process_gone(child));

  // The counterpart: a task that leaves nothing behind must not set the flag.
  RESULT clean = run({}, {"exit=0"});
  EXPECT_FALSE(clean.end().at("stragglers_killed").b);
}

TEST_F(ClientDoubleTest, KilledClientGoesSilent) {
  RESULT r = run({"client_pid stand_in", "at 1.1 kill_client", "at 1.5 suspend"},
                 {"attach", "watch_client", "sleep=2.5"});
  ASSERT_EQ(r.exit_code, 0) << r.errors;
  EVENT start = r.one("start");
  int stand_in = int(start.at("client_pid").n);
  EXPECT_NE(stand_in, int(start.at("double_pid").n));
  EXPECT_NE(slot_file("init_data.xml").find("<client_pid>" + std::to_string(stand_in) + "<"),
            std::string::npos);
  EXPECT_EQ(r.one("client_killed").at("pid").n, stand_in);
  auto gone = seen("client_gone");
  ASSERT_EQ(gone.size(), 1u);
  // The worker's clock starts a little after the double's.
  EXPECT_GE(gone[0].t, 0.6);
  EXPECT_LT(gone[0].t, 1.5);
  // Heartbeats from 0 and 1 s are allowed. The next one would be due at 2 s, which is later than
  // 1.6 s even on the worker's slightly late clock.
  for (const SEEN& s : seen("got4")) EXPECT_LT(s.t, 1.6) << "heartbeat after the client died";
  EXPECT_EQ(seen("got0").size(), 0u);
  auto skipped = r.all("skipped");
  // The suspend at 1.5 s is dropped and recorded with its reason, not kept as unsent.
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].at("verb").s, "suspend");
  EXPECT_EQ(skipped[0].at("reason").s, "client dead");
}

TEST_F(ClientDoubleTest, WithoutInitDataOrSharedMemoryNothingIsSent) {
  // No attach step, as there is no block to attach to. The quit at 0.3 s still comes due and has
  // to be reported as skipped.
  RESULT r = run({"no_init_data", "shm none", "at 0.3 quit"}, {"sleep=0.6"});
  ASSERT_EQ(r.exit_code, 0) << r.errors;
  EXPECT_FALSE(file_exists(slot_ + "/init_data.xml"));
  EXPECT_FALSE(file_exists(slot_ + "/tavri_mmap_file"));
  EXPECT_TRUE(r.all("sent").empty());
  ASSERT_EQ(r.all("skipped").size(), 1u);
  EXPECT_EQ(r.all("skipped")[0].at("reason").s, "no shared memory");
}

TEST_F(ClientDoubleTest, InterruptedDoubleKillsTheTaskAndRemovesItsSegment) {
  // Started directly because the test needs the pid of the running double to send it a signal; run
  // would wait for its end.
  pid_t pid = start({CLIENT_DOUBLE_BIN, "--slot", slot_, "--json", dir_ + "/report.jsonl",
                     "--timeline", dir_ + "/timeline.txt", "-e", "shm sysv", "--",
                     TEST_WORKER_BIN, "attach", "child", "hang"});
  // Waits up to 500 * 10 ms = 5 s for the worker to have its child, so that the signal arrives
  // with the whole process group in place.
  for (int i = 0; i < 500 && !file_exists(slot_ + "/child.pid"); i++) usleep(10000);
  // The file can exist a moment before the pid is written into it.
  usleep(200000);
  kill(pid, SIGTERM);
  // Even when interrupted, the double has to finish its report with an end event, which the checks
  // below read.
  RESULT r = wait_for(pid);
  EXPECT_EQ(r.exit_code, 1);
  EVENT end = r.end();
  EXPECT_TRUE(end.at("interrupted").b);
  EXPECT_EQ(end.at("signal").n, SIGKILL);
  EXPECT_TRUE(process_gone(atoi(slot_file("child.pid").c_str())));
  // The key was picked by the double, so it is known from the start event alone.
  EXPECT_LT(shmget(int(r.one("start").at("shm_key").n), 0, 0), 0);
}

TEST_F(ClientDoubleTest, ScenarioFileResolvesPathsAgainstItsOwnDirectory) {
  mkdir((dir_ + "/scenarios").c_str(), 0755);
  write_file(dir_ + "/scenarios/job.xml", "<vbox_job/>\n");
  // "slot ../slot" is taken against scenarios/ and so leads to slot_, where slot_file looks. The
  // copy source job.xml is likewise the one beside run.txt. The single quotes keep "send=5:two
  // words" one argument for the worker.
  write_file(dir_ + "/scenarios/run.txt",
             "# a comment\n"
             "\n"
             "slot ../slot\n"
             "copy vbox_job.xml job.xml\n"
             "command " + std::string(TEST_WORKER_BIN) + " attach 'send=5:two words'\n"
             "at 0.1 suspend\n");
  // run_args, since run would add --slot and thereby hide whether the file's own slot line works.
  RESULT r = run_args({CLIENT_DOUBLE_BIN, "--json", dir_ + "/report.jsonl", "--timeline",
                       dir_ + "/timeline.txt", dir_ + "/scenarios/run.txt"});
  ASSERT_EQ(r.exit_code, 0) << r.errors;
  EXPECT_EQ(slot_file("vbox_job.xml"), "<vbox_job/>\n");
  ASSERT_EQ(r.all("received", "status").size(), 1u);
  EXPECT_EQ(r.all("received", "status")[0].at("text").s, "two words");
}

TEST_F(ClientDoubleTest, BadScenariosAreRefusedNamingTheLine) {
  struct CASE {
    std::string line;
    std::string message;
  } cases[] = {
      {"frobnicate", "unknown directive"},
      {"at soon suspend", "needs a time in seconds"},
      {"suspend", "needs a time"},
      {"at 1 slot /tmp/x", "belongs before the start"},
      {"file ../outside x", "inside the slot"},
      {"file /etc/passwd x", "inside the slot"},
      {"heartbeat wss lots", "number of bytes"},
      {"at 1 send status hello", "control, heartbeat or trickle_down"},
      {"hold control", "status, trickle_up or display_info"},
      {"at 1 kill_client", "client_pid stand_in"},
      {"shm sysv -5", "positive key"},
      {"init 1st value", "element name"},
      {"file a bad \\q escape", "escape"},
      {"at 1 kill NOSUCH", "unknown signal"},
      {"time_limit 0", "positive number"},
      {"at 1 when ../log x quit", "inside the slot"},
      {"at 1 when log", "needs a text"},
  };
  for (const CASE& c : cases) {
    // A valid worker step is always given, so the refusal cannot come from a missing command.
    RESULT r = run({c.line}, {"exit=0"});
    EXPECT_EQ(r.exit_code, 2) << c.line;
    // The bad line is the first -e option, and the message has to name it that way.
    EXPECT_NE(r.errors.find("-e #1"), std::string::npos) << c.line << ": " << r.errors;
    EXPECT_NE(r.errors.find(c.message), std::string::npos) << c.line << ": " << r.errors;
    // Scenarios are checked in full before the slot is touched, so the directory must not even
    // exist.
    EXPECT_FALSE(file_exists(slot_)) << "nothing is prepared for a bad scenario: " << c.line;
  }
  RESULT no_command = run({}, {});
  EXPECT_EQ(no_command.exit_code, 2);
  EXPECT_NE(no_command.errors.find("no command"), std::string::npos);
}

TEST_F(ClientDoubleTest, ProgramThatCannotStartIsReported) {
  // Built by hand because run always puts the test worker in the program's place.
  RESULT r = run_args({CLIENT_DOUBLE_BIN, "--slot", slot_, "--json", dir_ + "/report.jsonl",
                       "--timeline", dir_ + "/timeline.txt", "--", dir_ + "/no_such_program"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_NE(r.one("exec_failed").at("error").s.find("No such file"), std::string::npos);
  // The report is closed with an end event here too, so a reader of the report can rely on finding
  // one.
  EXPECT_TRUE(r.end().at("exec_failed").b);
}

}  // namespace
