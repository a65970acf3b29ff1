// SPDX-License-Identifier: LGPL-3.0-or-later
// A hostile guest in whole jobs: the job names every kind of file a guest
// may write in shared/, a directory of the host's beside the slot holds
// what a link may point at, and a thread plays the guest's hand during the
// job. Checks that hold for every case: the host's files unchanged,
// nothing of them or of the guest's control characters in what reached
// the client or the log, and no host directory shared (the job asks for
// the scratch folder, but the client names no project directory).
#ifndef TESTS_HOSTILE_HOSTILE_RIG_H_
#define TESTS_HOSTILE_HOSTILE_RIG_H_

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/orvane/job_e2e_fixture.h"

namespace hostile {

using job_e2e::JOB_RIG;
using job_e2e::RUN;
using job_e2e::json_field;
using job_e2e::read_text;
using job_e2e::write_text;

// What the host's files hold: every one of them carries this mark, which
// must never reach the client or the log.
const char kSecret[] = "HOSTSECRET";

// The guest-writable names of the job, as their leaves; the job file puts
// a prefix before all but cmdline, whose name is fixed.
const std::vector<std::string> kNames = {"progress", "heartbeat", "done", "later",
                                         "t1",       "t2",        "t3",   "u1",
                                         "u2",       "copied",    "cmdline"};
const std::vector<std::string> kTrickles = {"t1", "t2", "t3"};
const std::vector<std::string> kUploads = {"u1", "u2"};

// A trickle that is always there and always good: the loop's tenth pass
// reports it, which tells the guest's hand that the trickles and uploads
// have been looked at once.
const char kTick[] = "tick";
const char kTickBody[] = "<stage>half way</stage>";
const char kTickLogged[] = "Reporting a trickle. (tick)";
// The client step that ends a job once that happened.
const char kAbortAfterTick[] =
    "at 0 when stderr.txt Reporting\\x20a\\x20trickle.\\x20(tick) abort";

// The first control character (C0 but newline and tab, DEL, C1 in UTF-8)
// in `text`, as an offset, or npos.
inline size_t raw_control(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) return i;
    if (c == 0xc2 && i + 1 < text.size() &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) < 0xa0) {
      return i;
    }
  }
  return std::string::npos;
}

// A file of `size` bytes that takes no room, `tail` at its end.
inline void sparse_file(const std::string& path, off_t size, const std::string& tail = "") {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(ftruncate(fd, size), 0);
  if (!tail.empty()) {
    ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), size - static_cast<off_t>(tail.size())),
              static_cast<ssize_t>(tail.size()));
  }
  close(fd);
}

class HOSTILE_RIG : public JOB_RIG {
 public:
  HOSTILE_RIG() {
    host = root + "/host";
    shared = slot + "/shared";
    mkdir(host.c_str(), 0755);
    mkdir(slot.c_str(), 0755);
    mkdir(shared.c_str(), 0755);
    // Each host file holds what would change the job if it were read.
    for (const std::string& n : kNames) write_text(host + "/" + n, std::string(kSecret) + " " + n + "\n");
    write_text(host + "/progress", "0.99\n");  // a value the guest never writes
    write_text(host + "/done", "7\n1\nHOSTSECRET\n");
    write_text(host + "/later", "777\n1\nHOSTSECRET\n");
    for (const std::string& t : kTrickles) write_text(host + "/" + t, "<s>HOSTSECRET</s>");
    write_text(shared + "/" + kTick, kTickBody);
  }

  ~HOSTILE_RIG() { stop_guest(); }

  // The job file, with every guest-writable name; `prefix` goes before all
  // of them but cmdline and the tick.
  void hostile_job(const std::string& prefix = "") {
    std::string p = prefix;
    std::string xml =
        "<vbox_job>\n<os_name>Linux26_64</os_name>\n<memory_size_mb>64</memory_size_mb>\n"
        "<enable_shared_directory/>\n<copy_cmdline_to_shared/>\n"
        // The client double names no project directory.
        "<enable_scratch_directory/>\n"
        "<fraction_done_filename>" + p + "progress</fraction_done_filename>\n"
        "<heartbeat_filename>" + p + "heartbeat</heartbeat_filename>\n"
        "<completion_trigger_file>" + p + "done</completion_trigger_file>\n"
        "<temporary_exit_trigger_file>" + p + "later</temporary_exit_trigger_file>\n"
        "<trickle_trigger_file>" + std::string(kTick) + "</trickle_trigger_file>\n";
    for (const std::string& t : kTrickles) {
      xml += "<trickle_trigger_file>" + p + t + "</trickle_trigger_file>\n";
    }
    for (const std::string& u : kUploads) {
      xml += "<intermediate_upload_file>" + p + u + "</intermediate_upload_file>\n";
    }
    xml += "<copy_to_shared>" + p + "copied</copy_to_shared>\n</vbox_job>\n";
    write_text(root + "/vbox_job.xml", xml);
    // The project's file that the copy takes into shared/.
    if (!prefix.empty()) mkdir((slot + "/" + prefix).c_str(), 0755);
    write_text(slot + "/" + p + "copied", "the project's input\n");
  }

  // The host directory as it is: each entry's kind, size, time and bytes.
  std::map<std::string, std::string> host_state() const {
    std::map<std::string, std::string> out;
    DIR* d = opendir(host.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st;
      std::string path = host + "/" + name;
      if (lstat(path.c_str(), &st) != 0) continue;
      out[name] = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                  std::to_string(st.st_mtim.tv_sec) + "." +
                  std::to_string(st.st_mtim.tv_nsec) + " " + read_text(path);
    }
    closedir(d);
    return out;
  }

  // The guest's hand during the job: `step` runs over and over, told each
  // time whether the log shows the tick reported yet, until the job ends.
  void guest(std::function<void(bool ticked)> step) {
    stop_ = false;
    guest_ = std::thread([this, step] {
      bool ticked = false;
      while (!stop_) {
        if (!ticked) ticked = log().find(kTickLogged) != std::string::npos;
        step(ticked);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  void stop_guest() {
    stop_ = true;
    if (guest_.joinable()) guest_.join();
  }

  // True once the guest's trickle files are gone: sent or refused, each
  // was deleted.
  bool trickles_handled() const {
    for (const std::string& t : kTrickles) {
      if (job_e2e::exists(shared + "/" + t)) return false;
    }
    return true;
  }

  // Runs the job, then checks what holds for every case.
  RUN run_hostile(const std::vector<std::string>& lines) {
    std::map<std::string, std::string> before = host_state();
    RUN r = run(lines, 300);
    stop_guest();
    EXPECT_EQ(host_state(), before) << "a host file was read through, changed or deleted";
    std::string log_text = log();
    std::string client = read_text(root + "/client.json");
    EXPECT_EQ(log_text.find(kSecret), std::string::npos) << "the log holds a host file's bytes";
    EXPECT_EQ(client.find(kSecret), std::string::npos) << "the client got a host file's bytes";
    size_t at = raw_control(log_text);
    EXPECT_EQ(at, std::string::npos) << "a raw control character in the log: "
                                     << log_text.substr(at == std::string::npos ? 0 : at, 60);
    // The client double's report spells out every control character it
    // got as \u00XX. An upload's bytes are the guest's data, carried as a
    // file, as they are: its lines are left out.
    std::string messages;
    for (const std::string& l : r.events) {
      if (json_field(l, "event") != "upload_request") messages += l + "\n";
    }
    client = messages;
    at = client.find("\\u00");
    EXPECT_EQ(at, std::string::npos)
        << "a control character reached the client: "
        << client.substr(at == std::string::npos ? 0 : (at > 200 ? at - 200 : 0), 260);
    EXPECT_EQ(raw_control(client), std::string::npos);
    for (const std::string& f : {r.finish_file, r.temporary_exit_file}) {
      EXPECT_EQ(raw_control(f), std::string::npos) << f;
    }
    // Without a project directory nothing of the host is shared but the
    // slot's shared/.
    std::string calls = read_text(home + "/vboxdouble/calls.jsonl");
    EXPECT_EQ(calls.find("\"scratch\""), std::string::npos);
    EXPECT_NE(log_text.find("Scratch directory left out"), std::string::npos);
    EXPECT_TRUE(no_vm_process());
    return r;
  }

  // The trickles the client received, variety → text; with one the job
  // left in the slot at its end, which the client would take at its next
  // look.
  static std::multimap<std::string, std::string> trickles(const RUN& r) {
    std::vector<std::string> texts;
    for (const std::string& l : r.lines("trickle_up")) texts.push_back(json_field(l, "text"));
    std::string left = json_field(r.end, "trickle_up_file");
    if (left != "<null>" && left != "<none>") texts.push_back(left);
    std::multimap<std::string, std::string> out;
    for (const std::string& text : texts) out.emplace(job_e2e::element(text, "variety"), text);
    return out;
  }

  // The progress values the client received from the loop on, in order
  // (the launch reports 0 before it).
  static std::vector<double> progress(const RUN& r) {
    std::vector<double> out;
    for (const std::string& l : r.lines("received", "<fraction_done>")) {
      double f = atof(job_e2e::element(json_field(l, "text"), "fraction_done").c_str());
      if (f != 0 || !out.empty()) out.push_back(f);
    }
    return out;
  }

  std::string host, shared;

 private:
  std::atomic<bool> stop_{false};
  std::thread guest_;
};

}  // namespace hostile

#endif  // TESTS_HOSTILE_HOSTILE_RIG_H_
