// SPDX-License-Identifier: LGPL-3.0-or-later
// MD5 digests (RFC 1321) of files and memory blocks, as 32 lower-case
// hexadecimal digits. Reentrant: no shared state.
#ifndef LIB_MD5_H_
#define LIB_MD5_H_

#include <string>

// Size of a hex digest buffer: 32 digits and a NUL.
constexpr int MD5_HEX_LEN = 33;

// Hashes the file at `path`, reading 4096 bytes at a time. On success writes
// the digest into `hex_out` (MD5_HEX_LEN bytes) and the number of bytes read
// into `nbytes`, and returns 0.
// With `is_gzip` the first 10 bytes (a gzip header) are read but not hashed;
// they are counted in `nbytes`. They must begin 0x1F 0x8B 0x08, else (or if
// the file is shorter than 10 bytes) -126 (ERR_BAD_FILE_FORMAT).
// A file that cannot be opened: -108 and "md5_file: can't open <path>" on
// standard error. A read error: -104. On any error `hex_out` is empty.
int md5_file(const char* path, char* hex_out, double& nbytes,
             bool is_gzip = false);

// Hashes `len` bytes at `data` into `hex_out` (MD5_HEX_LEN bytes); 0.
// A negative `len`, or a null `data` with `len` > 0: `hex_out` is empty and
// the result -117 (ERR_UNEXPECTED_NEGATIVE_VALUE) or -116 respectively.
int md5_block(const unsigned char* data, int len, char* hex_out);

// The digest of `len` bytes at `data`; empty on the errors of md5_block.
std::string md5_string(const unsigned char* data, int len);

// The digest of the bytes of `s`.
std::string md5_string(const std::string& s);

#endif  // LIB_MD5_H_
