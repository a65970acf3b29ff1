// SPDX-License-Identifier: LGPL-3.0-or-later
// Whole jobs end to end: the client double starts the real orvane in a
// temporary slot, with the VBoxManage double first on PATH and its state in
// a temporary VirtualBox home. Every wait is for an event (the client
// double ends when orvane does; steps that act on what orvane did wait for
// its log lines), each under a generous guard.
#ifndef TESTS_ORVANE_JOB_E2E_FIXTURE_H_
#define TESTS_ORVANE_JOB_E2E_FIXTURE_H_

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/child_process.h"

namespace job_e2e {

using child_process::build_path;
using child_process::exists;
using child_process::read_text;

inline void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The value of "key" in a JSON line: a string (escapes decoded), a bare
// value as written, or "<null>" / "<none>".
inline std::string json_field(const std::string& line, const std::string& key) {
  std::string mark = "\"" + key + "\":";
  size_t at = line.find(mark);
  if (at == std::string::npos) return "<none>";
  size_t i = at + mark.size();
  if (line.compare(i, 4, "null") == 0) return "<null>";
  if (line[i] != '"') {
    size_t end = line.find_first_of(",}", i);
    return line.substr(i, end - i);
  }
  std::string out;
  for (++i; i < line.size() && line[i] != '"'; ++i) {
    if (line[i] != '\\') {
      out += line[i];
      continue;
    }
    char c = line[++i];
    if (c == 'n') out += '\n';
    else if (c == 't') out += '\t';
    else if (c == 'r') out += '\r';
    else if (c == 'u') {
      out += static_cast<char>(strtol(line.substr(i + 1, 4).c_str(), nullptr, 16));
      i += 4;
    } else {
      out += c;
    }
  }
  return out;
}

// The text between <tag> and </tag>, or "<none>".
inline std::string element(const std::string& text, const std::string& tag) {
  size_t at = text.find("<" + tag + ">");
  if (at == std::string::npos) return "<none>";
  at += tag.size() + 2;
  return text.substr(at, text.find("</" + tag + ">", at) - at);
}

// What the client double reported about one run.
struct RUN {
  std::vector<std::string> events;  // the JSON lines
  std::string end;                  // the last one, "end"
  int exit_status = -1;             // of orvane
  std::string finish_file, temporary_exit_file;

  // The JSON lines of `event` (and holding `text`, when given).
  std::vector<std::string> lines(const std::string& event,
                                 const std::string& text = "") const {
    std::vector<std::string> out;
    for (const std::string& l : events) {
      if (json_field(l, "event") == event &&
          (text.empty() || l.find(text) != std::string::npos)) {
        out.push_back(l);
      }
    }
    return out;
  }
};

class JOB_RIG {
 public:
  JOB_RIG() {
    char tmpl[] = "/tmp/orvane_job_XXXXXX";
    if (!mkdtemp(tmpl)) ADD_FAILURE() << "mkdtemp";
    root = tmpl;
    home = root + "/home";
    slot = root + "/slot";
    bin = root + "/bin";
    mkdir(home.c_str(), 0755);
    mkdir(bin.c_str(), 0755);
    std::string tool = std::string(ORVANE_SOURCE_DIR) + "/testbed/vboxmanage/VBoxManage";
    if (symlink(tool.c_str(), (bin + "/VBoxManage").c_str()) != 0) ADD_FAILURE() << "symlink";
    write_text(root + "/vm_image.vdi", std::string(4096, '\0'));
    scenario("{}");
  }
  ~JOB_RIG() {
    if (testing::Test::HasFailure()) {
      printf("---- client timeline\n%s\n---- stderr.txt\n%s\n", read_text(root + "/timeline").c_str(),
             read_text(slot + "/stderr.txt").c_str());
    }
    // The double's VM processes end by themselves once their home is gone.
    std::string cmd = "rm -rf '" + root + "'";
    (void)!system(cmd.c_str());
  }
  JOB_RIG(const JOB_RIG&) = delete;
  JOB_RIG& operator=(const JOB_RIG&) = delete;

  // vbox_job.xml with the usual settings and `elements`.
  void job(const std::string& elements) {
    write_text(root + "/vbox_job.xml",
               "<vbox_job>\n<os_name>Linux26_64</os_name>\n"
               "<memory_size_mb>64</memory_size_mb>\n<enable_shared_directory/>\n"
               "<completion_trigger_file>done</completion_trigger_file>\n"
               "<temporary_exit_trigger_file>later</temporary_exit_trigger_file>\n" +
                   elements + "\n</vbox_job>\n");
  }

  // The VBoxManage double's scenario (JSON).
  void scenario(const std::string& json) { write_text(root + "/scenario.json", json); }

  // Runs the client double on orvane with `lines` of client scenario. The
  // slot gets the job file, and the disk image on its first run. The time
  // limit only ends a job that hangs: on a loaded machine each VBoxManage
  // call of a whole job may take seconds.
  RUN run(const std::vector<std::string>& lines, double limit = 600) {
    const char* path = getenv("PATH");
    std::vector<std::string> args = {
        build_path("testbed/client/tavri_client_double"), "--slot", slot, "--json",
        root + "/client.json", "--timeline", root + "/timeline", "--time-limit",
        std::to_string(limit), "-e", "env PATH " + bin + ":" + (path ? path : "/usr/bin:/bin"),
        "-e", "env VBOX_USER_HOME " + home, "-e", "env VBOXDOUBLE_SCENARIO " + root + "/scenario.json",
        "-e", "copy vbox_job.xml " + root + "/vbox_job.xml"};
    if (!exists(slot + "/vm_image.vdi")) {
      args.push_back("-e");
      args.push_back("copy vm_image.vdi " + root + "/vm_image.vdi");
    }
    for (const std::string& l : lines) {
      args.push_back("-e");
      args.push_back(l);
    }
    args.push_back("--");
    args.push_back(build_path("orvane"));
    args.insert(args.end(), orvane_args.begin(), orvane_args.end());
    child_process::RUN_OPTIONS quiet;
    quiet.quiet_stdout = true;
    int status = child_process::run_and_wait(args, limit + 60, quiet);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "client double: " << status;
    RUN r = report();
    if (!r.events.empty()) r.end = r.events.back();
    EXPECT_EQ(json_field(r.end, "event"), "end");
    EXPECT_EQ(json_field(r.end, "stragglers_killed"), "false");
    std::string code = json_field(r.end, "exit_status");
    r.exit_status = code[0] == '<' ? -1 : atoi(code.c_str());
    r.finish_file = json_field(r.end, "finish_file");
    r.temporary_exit_file = json_field(r.end, "temporary_exit_file");
    return r;
  }

  // The client double's report so far: its JSON lines, an event each.
  RUN report() const {
    RUN r;
    std::stringstream json(read_text(root + "/client.json"));
    for (std::string l; std::getline(json, l);) r.events.push_back(l);
    return r;
  }

  // The VMs registered in the double's home.
  std::string registered_vms() { return vboxmanage("list vms"); }

  // A VM's state as showvminfo reports it.
  std::string vm_state() {
    std::string out = vboxmanage("showvminfo " + vm_name() + " --machinereadable");
    size_t at = out.find("VMState=\"");
    if (at == std::string::npos) return "<none>";
    return out.substr(at + 9, out.find('"', at + 9) - at - 9);
  }

  // The name orvane gave the VM, as its log says.
  std::string vm_name() {
    std::string log = read_text(slot + "/stderr.txt");
    size_t at = log.find("Create VM. (");
    if (at == std::string::npos) return "";
    size_t end = log.find(',', at);
    return log.substr(at + 12, end - at - 12);
  }

  // Waits (at most 60 s) until no VM process of this home runs; true when
  // none is left.
  bool no_vm_process() {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (vm_processes() > 0) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  std::string log() { return read_text(slot + "/stderr.txt"); }

  // `bin` holds the VBoxManage double and comes first on the task's PATH;
  // without bin/VBoxManage the job runs on a host without VirtualBox.
  std::string root, home, slot, bin;
  std::vector<std::string> orvane_args;  // after the program on its command line

  // Runs the VBoxManage double on this home, as someone beside orvane
  // would; its output.
  std::string vboxmanage(const std::string& args) {
    std::string cmd = "VBOX_USER_HOME='" + home + "' VBOXDOUBLE_SCENARIO='" + root +
                      "/scenario.json' '" + bin + "/VBoxManage' -q " + args + " 2>&1";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
      pclose(p);
    }
    return out;
  }

 private:
  int vm_processes() {
    int n = 0;
    DIR* d = opendir("/proc");
    if (!d) return 0;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      std::string cmdline = read_text(std::string("/proc/") + e->d_name + "/cmdline");
      for (char& c : cmdline) {
        if (c == '\0') c = ' ';
      }
      if (cmdline.find("vmprocess.py") != std::string::npos &&
          cmdline.find("--home " + home + " ") != std::string::npos) {
        ++n;
      }
    }
    closedir(d);
    return n;
  }
};

}  // namespace job_e2e

#endif  // TESTS_ORVANE_JOB_E2E_FIXTURE_H_
