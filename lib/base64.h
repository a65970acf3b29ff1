// SPDX-License-Identifier: LGPL-3.0-or-later
// Base64 encoding (RFC 4648 standard alphabet, "=" padding, no line breaks).
// Reentrant.
#ifndef LIB_BASE64_H_
#define LIB_BASE64_H_

#include <cstddef>
#include <string>

// Encodes `len` bytes at `data`; every byte value 0-255 is valid input.
// An empty block (or a null `data` with `len` 0) gives the empty string.
std::string r_base64_encode(const char* data, size_t len);

#endif  // LIB_BASE64_H_
