// SPDX-License-Identifier: LGPL-3.0-or-later
#include "lib/base64.h"

namespace {

const char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string r_base64_encode(const char* data, size_t len) {
  std::string out;
  if (!data || len == 0) return out;
  // Each started group of three bytes yields four characters: 4 bytes reserve (4 + 2) / 3 * 4 = 8.
  out.reserve((len + 2) / 3 * 4);
  // Work on unsigned bytes so that 0x80-0xFF do not sign-extend.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
  size_t i = 0;
  for (; i + 3 <= len; i += 3) {
    // Bytes 1, 2, 3 pack into 0x010203, whose six-bit groups 0, 16, 8, 3 give "AQID".
    unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = len - i;
  if (rest == 1) {
    // The missing low bits stay zero: 0xFF gives indexes 63 and 48, so "/w==".
    unsigned v = p[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    // Sixteen bits need three characters, the last with two zero bits: 0xFF 0xFF gives "//8=".
    unsigned v = (p[i] << 16) | (p[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}
