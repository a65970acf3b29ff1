// SPDX-License-Identifier: LGPL-3.0-or-later
#ifndef TESTBED_CLIENT_SHM_BLOCK_H_
#define TESTBED_CLIENT_SHM_BLOCK_H_

// The client's side of the shared-memory block it gives one slot: eight
// one-message channels of 1024 bytes each. Written here again, on purpose
// without the runtime's code, so that a layout mistake there shows up as a
// failed exchange with this double instead of cancelling itself out.

#include <string>

namespace client_double {

constexpr int kChannelSize = 1024;
constexpr int kChannelCount = 8;
constexpr int kBlockSize = kChannelSize * kChannelCount;
constexpr int kMaxMessage = 1022;  // text bytes a channel carries

// Channel indices, in block order.
enum CHANNEL {
  CONTROL = 0,
  RESERVED_1 = 1,
  RESERVED_2 = 2,
  DISPLAY_INFO = 3,
  HEARTBEAT = 4,
  STATUS = 5,
  TRICKLE_UP = 6,
  TRICKLE_DOWN = 7,
};

// "control", "heartbeat", ... as used in scenarios and reports.
const char* channel_name(int channel);
// The index for a name, or -1.
int channel_by_name(const std::string& name);

// The mapped block, created by the client for the task. Owns the mapping
// and, for the System V form, the segment (removed on destruction).
class SHM_BLOCK {
 public:
  SHM_BLOCK() = default;
  ~SHM_BLOCK();
  SHM_BLOCK(const SHM_BLOCK&) = delete;
  SHM_BLOCK& operator=(const SHM_BLOCK&) = delete;

  // Creates (or empties) the file `path`, 8192 zero bytes, and maps it.
  int create_file(const std::string& path, std::string& error);
  // Creates a new System V segment. `key` 0 picks a free key; any other
  // key must not be in use yet (an existing segment is never taken over).
  int create_sysv(int key, std::string& error);
  int key() const { return key_; }

  // Copies `text` (cut to 1022 bytes) into a free channel and then sets its
  // full flag; false, with nothing changed, when the channel is still full.
  bool send(int channel, const std::string& text);
  // Takes a waiting message (text first, then the flag is cleared).
  bool take(int channel, std::string& text);
  bool full(int channel) const;

 private:
  char* base_ = nullptr;
  bool is_sysv_ = false;
  int shmid_ = -1;
  int key_ = 0;
};

}  // namespace client_double

#endif  // TESTBED_CLIENT_SHM_BLOCK_H_
