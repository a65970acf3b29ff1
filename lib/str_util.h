// SPDX-License-Identifier: LGPL-3.0-or-later
// Small text functions: white-space stripping and time stamps.
// Thread-safety: strip_whitespace is reentrant; time_to_string returns a
// per-thread static buffer that the next call on the same thread overwrites.
#ifndef LIB_STR_UTIL_H_
#define LIB_STR_UTIL_H_

#include <string>

// Removes leading and trailing white space (blank, tab, newline, carriage
// return, vertical tab, form feed) in place. A byte of 0x80-0xFF is never
// white space, so stripping stops at it from either end.
void strip_whitespace(std::string& str);

// The same for a NUL-terminated text, in place (the result never grows).
// A null pointer is left alone.
void strip_whitespace(char* str);

// Local time of Unix time `t` as "%d-%b-%Y %H:%M:%S", e.g.
// "05-Mar-2024 14:07:09"; exactly 0 gives "---". The text lives in a static
// buffer of 100 bytes, valid until the next call on this thread.
const char* time_to_string(double t);

#endif  // LIB_STR_UTIL_H_
