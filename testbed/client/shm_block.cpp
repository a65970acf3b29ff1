// SPDX-License-Identifier: LGPL-3.0-or-later
#include "testbed/client/shm_block.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace client_double {

namespace {

// The position of a name is its channel index, so this order must match CHANNEL: "status" gives 5,
// and its channel starts at byte 5 * 1024 = 5120.
const char* const kNames[kChannelCount] = {
    "control", "reserved_1", "reserved_2", "display_info",
    "heartbeat", "status", "trickle_up", "trickle_down"};

std::string sys_error(const char* what) {
  return std::string(what) + ": " + strerror(errno);
}

}  // namespace

const char* channel_name(int channel) {
  if (channel < 0 || channel >= kChannelCount) return "?";
  return kNames[channel];
}

int channel_by_name(const std::string& name) {
  for (int i = 0; i < kChannelCount; i++) {
    if (name == kNames[i]) return i;
  }
  return -1;
}

SHM_BLOCK::~SHM_BLOCK() {
  // base_ is set as the last step that matters in both create methods, so after a failed create
  // there is nothing to release here.
  if (!base_) return;
  if (is_sysv_) {
    shmdt(base_);
    // IPC_RMID destroys the segment once the last process has detached, so a task that is still
    // attached keeps its memory until then.
    shmctl(shmid_, IPC_RMID, nullptr);
  } else {
    munmap(base_, kBlockSize);
  }
}

int SHM_BLOCK::create_file(const std::string& path, std::string& error) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = sys_error(("open " + path).c_str());
    return -1;
  }
  // Truncating first leaves every channel empty after a restart in the slot.
  if (ftruncate(fd, 0) != 0 || ftruncate(fd, kBlockSize) != 0) {
    // The message is built before close(), which could overwrite errno.
    error = sys_error(("ftruncate " + path).c_str());
    close(fd);
    return -1;
  }
  void* p = mmap(nullptr, kBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // The mapping stays valid without the descriptor.
  close(fd);
  if (p == MAP_FAILED) {
    error = sys_error(("mmap " + path).c_str());
    return -1;
  }
  base_ = static_cast<char*>(p);
  return 0;
}

int SHM_BLOCK::create_sysv(int key, std::string& error) {
  std::random_device rd;
  std::mt19937 gen(rd() ^ static_cast<unsigned>(getpid()));
  // The range leaves out 0, which is IPC_PRIVATE and could not be found by its key from another
  // process.
  std::uniform_int_distribution<int> pick(0x10000, 0x7ffffff0);
  int tries = key ? 1 : 64;
  for (int i = 0; i < tries; i++) {
    int k = key ? key : pick(gen);
    int id = shmget(k, kBlockSize, IPC_CREAT | IPC_EXCL | 0600);
    if (id < 0) {
      // Just a collision of a picked key is worth another try; a given key gets one attempt, and
      // other errors would come back.
      if (errno == EEXIST && !key) continue;
      error = errno == EEXIST
                  ? "shared memory key " + std::to_string(k) + " is already in use"
                  : sys_error("shmget");
      return -1;
    }
    void* p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) {
      error = sys_error("shmat");
      shmctl(id, IPC_RMID, nullptr);
      return -1;
    }
    memset(p, 0, kBlockSize);
    base_ = static_cast<char*>(p);
    is_sysv_ = true;
    shmid_ = id;
    key_ = k;
    return 0;
  }
  error = "no free shared memory key found";
  return -1;
}

bool SHM_BLOCK::full(int channel) const {
  // Acquire pairs with the release stores in send and take: whoever sees the flag change also sees
  // the text written, or the copy finished, before it.
  return __atomic_load_n(base_ + channel * kChannelSize, __ATOMIC_ACQUIRE) != 0;
}

bool SHM_BLOCK::send(int channel, const std::string& text) {
  if (full(channel)) return false;
  char* c = base_ + channel * kChannelSize;
  // Flag byte, 1022 text bytes and the terminating zero add up to the 1024 bytes of a channel, so
  // longer text would run into the next one.
  size_t n = text.size() < size_t(kMaxMessage) ? text.size() : size_t(kMaxMessage);
  memcpy(c + 1, text.data(), n);
  c[1 + n] = 0;
  __atomic_store_n(c, char(1), __ATOMIC_RELEASE);
  return true;
}

bool SHM_BLOCK::take(int channel, std::string& text) {
  if (!full(channel)) return false;
  char* c = base_ + channel * kChannelSize;
  // The bound keeps the read inside the channel when the other side left out the terminating zero.
  text.assign(c + 1, strnlen(c + 1, kMaxMessage));
  __atomic_store_n(c, char(0), __ATOMIC_RELEASE);
  return true;
}

}  // namespace client_double
