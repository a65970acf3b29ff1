// SPDX-License-Identifier: LGPL-3.0-or-later
// The timer thread's stack size holds its deepest path: measured by
// painting a thread stack of the same size and finding the lowest byte the
// path touched.
#include <pthread.h>
#include <string.h>

#include <string>

#include "api/runtime_state.h"
#include "lib/diagnostics.h"
#include "lib/proc_control.h"
#include "tests/api/runtime_fixture.h"

namespace {

using namespace tavri_runtime;

constexpr unsigned char kPaint = 0xA5;

struct StackUse {
  size_t size = 0;      // usable stack of the thread
  size_t headroom = 0;  // bytes never touched below the deepest frame
  std::function<void()> path;
};

// Paints everything below the current frame (keeping clear of the frames
// that do the painting), runs the path, and measures.
__attribute__((noinline)) void* measure(void* arg) {
  StackUse* use = static_cast<StackUse*>(arg);
  pthread_attr_t attr;
  pthread_getattr_np(pthread_self(), &attr);
  void* low = nullptr;
  size_t size = 0;
  pthread_attr_getstack(&attr, &low, &size);
  pthread_attr_destroy(&attr);
  use->size = size;
  volatile unsigned char* bottom = static_cast<unsigned char*>(low);
  unsigned char here;
  size_t paint = static_cast<size_t>(&here - static_cast<unsigned char*>(low)) - 2048;
  for (size_t i = 0; i < paint; ++i) bottom[i] = kPaint;
  use->path();
  size_t untouched = 0;
  while (untouched < paint && bottom[untouched] == kPaint) ++untouched;
  use->headroom = untouched;
  return nullptr;
}

StackUse run_on_timer_sized_stack(const std::function<void()>& path) {
  StackUse use;
  use.path = path;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, timer_thread_stack_size());
  pthread_t t;
  EXPECT_EQ(pthread_create(&t, &attr, measure, &use), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  return use;
}

TEST_F(RuntimeTest, TimerThreadStackHoldsItsDeepestPath) {
  TAVRI_OPTIONS o = driver_options();
  o.report_status = 1;
  start_with_client(o);
  std::string name = "out.zip";
  ASSERT_EQ(tavri_upload_file(name), 0);
  write_file("tavri_ufs_out.zip", "<status>0</status>\n");
  write_file("tavri_ufs_bad", "x\n");
  tavri_web_graphics_url("http://localhost:1");
  StackUse use = run_on_timer_sized_stack([&] {
    // A whole second of ticks with every message and notice, a dead client
    // and every message the thread writes...
    client_->heartbeat_channel.send_msg("<wss>1</wss><suspend_network/>");
    client_->trickle_down_channel.send_msg(
        "<have_trickle_down/><upload_file_status/>");
    client_->control_channel.send_msg(
        "<suspend/><resume/><quit/><abort/><reread_app_info/>");
    tick_until(kHeartbeatGiveupTicks + 10);
    // ...then the abort path's back-trace and the exit path short of the
    // exit itself (descendants killed through ps, streams flushed).
    PrintBacktrace();
    kill_descendants(0);
    tavri_finish_diag();
    fflush(nullptr);
  });
  size_t used = use.size - use.headroom;
  printf("timer thread stack: %zu bytes, deepest path used %zu, headroom %zu\n",
         use.size, used, use.headroom);
  RecordProperty("timer_stack_used", static_cast<int>(used));
  EXPECT_EQ(tavri_status.no_heartbeat, 1);  // the path really ran
  // glibc adds the thread-local storage on top of the size asked for.
  EXPECT_GE(use.size, timer_thread_stack_size() - 8192);
  // A quarter of the size asked for stays untouched.
  EXPECT_GE(use.headroom, timer_thread_stack_size() / 4);
}

}  // namespace
