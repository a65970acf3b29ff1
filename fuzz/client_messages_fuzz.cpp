// SPDX-License-Identifier: LGPL-3.0-or-later
// Feeds arbitrary bytes to the runtime as the client's messages: each input
// is cut at 0xFF bytes into the texts of the control, heartbeat and
// trickle-down channels, written into the shared block the way a client
// may write it (up to the last byte, without a terminating NUL), and the
// timer thread's ticks take them. The runtime runs with the driver's
// options, so no message ends the process.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "api/runtime_state.h"
#include "api/tavri_api.h"
#include "fuzz/fuzz_slot.h"
#include "fuzz/quiet_stderr.h"

namespace {

SHARED_MEM* client = nullptr;

void start_runtime() {
  fuzz_slot.write("init_data.xml",
                  "<app_init_data>\n<shm_key>-1</shm_key>\n"
                  "<checkpoint_period>60</checkpoint_period>\n</app_init_data>\n");
  int fd = open("tavri_mmap_file", O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ftruncate(fd, sizeof(SHARED_MEM)) != 0) abort();
  void* p = mmap(nullptr, sizeof(SHARED_MEM), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) abort();
  client = static_cast<SHARED_MEM*>(p);
  TAVRI_OPTIONS o = TAVRI_OPTIONS();
  o.primary_process = 1;
  o.watch_heartbeat = 1;
  o.follow_process_control = 1;
  o.report_status = 1;
  // The runtime's crash handlers would end the process before libFuzzer
  // could keep the input that crashed it.
  const int signals[] = {SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS, SIGPIPE, SIGFPE};
  struct sigaction saved[sizeof(signals) / sizeof(signals[0])];
  for (size_t i = 0; i < sizeof(signals) / sizeof(signals[0]); i++) {
    sigaction(signals[i], nullptr, &saved[i]);
  }
  if (tavri_init_options_general(o) != 0) abort();
  for (size_t i = 0; i < sizeof(signals) / sizeof(signals[0]); i++) {
    sigaction(signals[i], &saved[i], nullptr);
  }
}

void put(MSG_CHANNEL& channel, const std::string& text) {
  size_t n = std::min(text.size(), sizeof(channel.text));
  memcpy(channel.text, text.data(), n);
  if (n < sizeof(channel.text)) channel.text[n] = '\0';
  channel.full = 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  IN_SLOT in_slot;
  if (!client) start_runtime();
  MSG_CHANNEL* channels[] = {&client->control_channel, &client->heartbeat_channel,
                             &client->trickle_down_channel};
  const std::string input(reinterpret_cast<const char*>(data), size);
  size_t begin = 0;
  for (int i = 0; begin <= input.size(); i++) {
    size_t end = input.find('\xff', begin);
    if (end == std::string::npos) end = input.size();
    put(*channels[i % 3], input.substr(begin, end - begin));
    if (i % 3 == 2) tavri_runtime::timer_tick();
    begin = end + 1;
  }
  for (int i = 0; i < 10; i++) tavri_runtime::timer_tick();
  // The task's own reports go nowhere; the requests start afresh.
  client->status_channel.full = 0;
  client->trickle_up_channel.full = 0;
  client->display_info_channel.full = 0;
  tavri_status.suspended = 0;
  tavri_status.quit_request = 0;
  tavri_status.abort_request = 0;
  tavri_status.no_heartbeat = 0;
  truncate("stderr.txt", 0);  // the runtime's log, if it keeps one here
  return 0;
}
