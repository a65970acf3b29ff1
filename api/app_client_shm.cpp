// SPDX-License-Identifier: LGPL-3.0-or-later
#include "api/app_client_shm.h"

#include <cstring>

namespace {

// Length of `s` cut to `max` characters, without reading past them.
size_t bounded_length(const char* s, size_t max) {
  const void* nul = std::memchr(s, '\0', max);
  return nul ? static_cast<size_t>(static_cast<const char*>(nul) - s) : max;
}

void store_text(char* text, const char* msg) {
  size_t n = bounded_length(msg, MSG_CHANNEL_MAX_TEXT);
  std::memcpy(text, msg, n);
  text[n] = '\0';
}

}  // namespace

bool MSG_CHANNEL::get_msg(char* msg) {
  // Acquire pairs with the sender's release: the text it wrote before
  // raising the flag is visible here.
  if (full.load(std::memory_order_acquire) == 0) return false;
  // The other side is another process: never trust the text to end in NUL.
  size_t n = bounded_length(text, MSG_CHANNEL_MAX_TEXT);
  std::memcpy(msg, text, n);
  msg[n] = '\0';
  // Cleared last, so the sender cannot overwrite the text while it is copied.
  full.store(0, std::memory_order_release);
  return true;
}

bool MSG_CHANNEL::send_msg(const char* msg) {
  if (msg == nullptr) return false;
  if (full.load(std::memory_order_acquire) != 0) return false;
  store_text(text, msg);
  full.store(1, std::memory_order_release);
  return true;
}

void MSG_CHANNEL::send_msg_overwrite(const char* msg) {
  if (msg == nullptr) return;
  store_text(text, msg);
  full.store(1, std::memory_order_release);
}

void APP_CLIENT_SHM::reset_msgs() {
  if (shm == nullptr) return;
  // Byte-wise zero of the whole block, the flags through their atomic type.
  MSG_CHANNEL* channels[] = {
      &shm->control_channel,      &shm->reserved_channel_1,
      &shm->reserved_channel_2,   &shm->display_info_channel,
      &shm->heartbeat_channel,    &shm->status_channel,
      &shm->trickle_up_channel,   &shm->trickle_down_channel};
  for (MSG_CHANNEL* c : channels) {
    c->full.store(0, std::memory_order_release);
    std::memset(c->text, 0, sizeof c->text);
  }
}
