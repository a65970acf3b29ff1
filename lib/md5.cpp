// SPDX-License-Identifier: LGPL-3.0-or-later
#include "lib/md5.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "lib/error_numbers.h"
#include "lib/filesys.h"

namespace {

// Incremental MD5 state, as RFC 1321 describes it.
class Md5 {
 public:
  Md5() = default;

  // Completes a partly filled buffer_ first, hashes further whole blocks straight from data, and
  // keeps the remainder for the next call. With 10 bytes held and 100 arriving, 54 fill the buffer
  // and the other 46 are stored at its start.
  void update(const unsigned char* data, size_t len) {
    size_t have = static_cast<size_t>(count_ % 64);
    count_ += len;
    if (have) {
      size_t take = 64 - have;
      if (take > len) take = len;
      memcpy(buffer_ + have, data, take);
      data += take;
      len -= take;
      have += take;
      if (have < 64) return;
      transform(buffer_);
    }
    for (; len >= 64; data += 64, len -= 64) transform(data);
    if (len) memcpy(buffer_, data, len);
  }

  // Writes 32 lower-case hex digits and a NUL.
  void finish_hex(char* hex_out) {
    // Taken before the padding, because update() adds the padding to count_ as well.
    uint64_t bits = count_ * 8;
    unsigned char pad[72] = {0x80};
    size_t have = static_cast<size_t>(count_ % 64);
    // Pads to 56 bytes modulo 64, leaving 8 for the length, and by at least one byte, since the
    // 0x80 marker must be there. With 3 bytes held it adds 53; with 60 held it adds 60, running
    // into one more block.
    size_t pad_len = (have < 56) ? 56 - have : 120 - have;
    update(pad, pad_len);
    unsigned char length[8];
    for (int i = 0; i < 8; i++) length[i] = static_cast<unsigned char>(bits >> (8 * i));
    // These 8 bytes complete a block, so update() runs the last transform and state_ is final. The
    // object must not take more data afterwards, since the padding is now part of the hash.
    update(length, 8);
    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 4; i++) {
      for (int j = 0; j < 4; j++) {
        // Words are written lowest byte first: 0x67452301 would print as 01234567.
        unsigned b = (state_[i] >> (8 * j)) & 0xff;
        hex_out[i * 8 + j * 2] = kHex[b >> 4];
        hex_out[i * 8 + j * 2 + 1] = kHex[b & 15];
      }
    }
    hex_out[32] = 0;
  }

 private:
  // Needs c from 1 to 31, as a shift by 32 is undefined; the values in kS run from 4 to 23.
  static uint32_t rotl(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

  void transform(const unsigned char* block) {
    static const uint32_t kK[64] = {
        0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a,
        0xa8304613, 0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be,
        0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340,
        0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
        0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8,
        0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c,
        0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
        0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
        0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92,
        0xffeff47d, 0x85845dd1, 0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1,
        0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
    static const int kS[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                               7, 12, 17, 22, 5, 9,  14, 20, 5, 9,  14, 20,
                               5, 9,  14, 20, 5, 9,  14, 20, 4, 11, 16, 23,
                               4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                               6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21,
                               6, 10, 15, 21};
    uint32_t m[16];
    for (int i = 0; i < 16; i++) {
      // Built byte by byte, so the result does not depend on the host's byte order or on the
      // alignment of block.
      m[i] = static_cast<uint32_t>(block[i * 4]) |
             (static_cast<uint32_t>(block[i * 4 + 1]) << 8) |
             (static_cast<uint32_t>(block[i * 4 + 2]) << 16) |
             (static_cast<uint32_t>(block[i * 4 + 3]) << 24);
    }
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    for (int i = 0; i < 64; i++) {
      uint32_t f;
      int g;
      // Each group of 16 steps has its own mixing function and visits the 16 words in its own
      // order; step 17, for example, takes word (5 * 17 + 1) % 16 = 6.
      if (i < 16) {
        f = (b & c) | (~b & d);
        g = i;
      } else if (i < 32) {
        f = (d & b) | (~d & c);
        g = (5 * i + 1) % 16;
      } else if (i < 48) {
        f = b ^ c ^ d;
        g = (3 * i + 5) % 16;
      } else {
        f = c ^ (b | ~d);
        g = (7 * i) % 16;
      }
      uint32_t next = b + rotl(a + f + kK[i] + m[g], kS[i]);
      a = d;
      d = c;
      c = b;
      b = next;
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
  }

  uint32_t state_[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  uint64_t count_ = 0;  // Bytes hashed so far
  unsigned char buffer_[64];
};

}  // namespace

int md5_file(const char* path, char* hex_out, double& nbytes, bool is_gzip) {
  hex_out[0] = 0;
  nbytes = 0;
  FILE* f = tavri_fopen(path, "rb");
  if (!f) {
    fprintf(stderr, "md5_file: can't open %s\n", path);
    return ERR_FOPEN;
  }
  Md5 md5;
  unsigned char buf[4096];
  double count = 0;
  // In a gzip header bytes 4 to 7 are a modification time, so leaving the header out gives files
  // that differ only there the same digest.
  if (is_gzip) {
    size_t n = fread(buf, 1, 10, f);
    if (n != 10 || buf[0] != 0x1f || buf[1] != 0x8b || buf[2] != 0x08) {
      fclose(f);
      return ERR_BAD_FILE_FORMAT;
    }
    count = 10;
  }
  for (;;) {
    size_t n = fread(buf, 1, sizeof(buf), f);
    if (n) {
      md5.update(buf, n);
      count += n;
    }
    // A short read means the end of the file or an error; ferror() tells them apart and must be
    // asked before fclose().
    if (n < sizeof(buf)) break;
  }
  bool failed = ferror(f) != 0;
  fclose(f);
  if (failed) return ERR_FREAD;
  md5.finish_hex(hex_out);
  nbytes = count;
  return 0;
}

int md5_block(const unsigned char* data, int len, char* hex_out) {
  hex_out[0] = 0;
  if (len < 0) return ERR_UNEXPECTED_NEGATIVE_VALUE;
  if (!data && len > 0) return ERR_UNEXPECTED_NULL_POINTER;
  Md5 md5;
  // Empty input is valid even with null data: nothing is fed in, and the digest is that of zero
  // bytes.
  if (len > 0) md5.update(data, static_cast<size_t>(len));
  md5.finish_hex(hex_out);
  return 0;
}

std::string md5_string(const unsigned char* data, int len) {
  char hex[MD5_HEX_LEN];
  // The result code can be ignored because md5_block() has already made hex empty on an error.
  md5_block(data, len, hex);
  return hex;
}

std::string md5_string(const std::string& s) {
  char hex[MD5_HEX_LEN];
  Md5 md5;
  md5.update(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  md5.finish_hex(hex);
  return hex;
}
