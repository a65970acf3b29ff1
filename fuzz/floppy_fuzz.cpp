// SPDX-License-Identifier: LGPL-3.0-or-later
// Feeds arbitrary bytes to the floppy channel as the image the guest has
// written: the host reads its area, then a message sent back reads the same
// on the guest's side. Images of any length, too short or too long.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_slot.h"
#include "fuzz/quiet_stderr.h"
#include "orvane/floppyio.h"

using namespace FloppyIONS;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  IN_SLOT in_slot;
  // Most inputs are smaller than an image: they are repeated to its size
  // unless the first byte is odd.
  std::string image(reinterpret_cast<const char*>(data), size);
  if (size > 1 && (data[0] & 1) == 0) {
    while (image.size() < static_cast<size_t>(kImageSize)) image += image;
  }
  fuzz_slot.write("floppy.img", image);

  FloppyIO host("floppy.img", F_NOCREATE | F_KEEPDATA);
  if (!host.ready()) return 0;
  std::string got;
  int n = host.receive(&got);
  if (n >= 0) {
    if (static_cast<size_t>(n) != got.size()) __builtin_trap();
    if (got.size() > static_cast<size_t>(kAreaSize)) __builtin_trap();
    if (got.find('\0') != std::string::npos) __builtin_trap();
  }
  host.clear();
  std::string reply = got.empty() ? image : got;
  if (host.send(reply) < 0) return 0;

  FloppyIO guest("floppy.img", F_NOCREATE | F_KEEPDATA | F_GUESTSIDE);
  std::string seen;
  if (guest.receive(&seen) < 0) __builtin_trap();
  std::string sent = reply.substr(0, kAreaSize - 1);
  sent = sent.substr(0, strnlen(sent.c_str(), sent.size()));
  if (seen != sent) __builtin_trap();
  return 0;
}
