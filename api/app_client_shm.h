// SPDX-License-Identifier: LGPL-3.0-or-later
// The shared-memory block through which the client and the task exchange
// short XML messages, and the task's handle on it.
//
// The block is 8192 bytes: eight channels of 1024 bytes, each carrying
// messages in one direction and holding at most one message at a time.
// Byte 0 of a channel is the full flag, bytes 1..1023 the NUL-terminated
// text (at most 1022 characters). The sender writes the text and sets the
// flag last; the receiver copies the text and clears the flag last. Only the
// sender sets a flag and only the receiver clears it, so no lock is needed
// as long as each channel has one sending and one receiving side. The layout
// is shared with the client process and must not change (doc/channels.md).
#ifndef API_APP_CLIENT_SHM_H_
#define API_APP_CLIENT_SHM_H_

#include <atomic>
#include <cstddef>

// Size of one channel and longest message text it carries.
constexpr int MSG_CHANNEL_SIZE = 1024;
constexpr int MSG_CHANNEL_MAX_TEXT = MSG_CHANNEL_SIZE - 2;

struct MSG_CHANNEL {
  std::atomic<unsigned char> full;     // non-zero: a message waits to be taken
  char text[MSG_CHANNEL_SIZE - 1];     // NUL-terminated message text

  // Receiver side. When a message waits, copies it into `msg` (which must
  // hold at least 1023 bytes; at most 1022 characters are copied, always
  // NUL-terminated), frees the channel and returns true. When the channel is
  // empty returns false and leaves `msg` untouched.
  bool get_msg(char* msg);

  // Sender side. When the channel is free, stores `msg` cut to 1022
  // characters, marks the channel full and returns true. When the previous
  // message has not been taken yet (or `msg` is null), returns false and
  // changes nothing.
  bool send_msg(const char* msg);

  // Stores `msg` (cut to 1022 characters) and marks the channel full whether
  // or not the previous message was taken. A null `msg` changes nothing.
  // The receiver may be reading at the same time, so use it only where a
  // damaged message does no harm.
  void send_msg_overwrite(const char* msg);
};

static_assert(sizeof(MSG_CHANNEL) == MSG_CHANNEL_SIZE,
              "a channel is exactly 1024 bytes");
static_assert(std::atomic<unsigned char>::is_always_lock_free,
              "the full flag must be a plain byte in shared memory");

// The block itself, as the client lays it out.
struct SHARED_MEM {
  MSG_CHANNEL control_channel;       // client -> task: suspend, resume, quit...
  MSG_CHANNEL reserved_channel_1;    // not used
  MSG_CHANNEL reserved_channel_2;    // not used
  MSG_CHANNEL display_info_channel;  // task -> client: graphics URL, RDP address
  MSG_CHANNEL heartbeat_channel;     // client -> task: heartbeat, wss, network
  MSG_CHANNEL status_channel;        // task -> client: CPU time, progress
  MSG_CHANNEL trickle_up_channel;    // task -> client: new trickle / upload
  MSG_CHANNEL trickle_down_channel;  // client -> task: trickle down, upload status
};

constexpr int SHARED_MEM_SIZE = 8 * MSG_CHANNEL_SIZE;
static_assert(sizeof(SHARED_MEM) == SHARED_MEM_SIZE, "the block is 8192 bytes");
static_assert(offsetof(SHARED_MEM, display_info_channel) == 3072, "layout");
static_assert(offsetof(SHARED_MEM, trickle_down_channel) == 7168, "layout");

// The task's handle on the block. The client creates and owns the block; the
// task attaches to it at start-up and never frees or detaches it, so the
// handle owns nothing.
struct APP_CLIENT_SHM {
  SHARED_MEM* shm = nullptr;  // the attached block; null until attached

  // Sets all 8192 bytes of the block to 0 (every channel empty). Does
  // nothing while no block is attached.
  void reset_msgs();
};

#endif  // API_APP_CLIENT_SHM_H_
