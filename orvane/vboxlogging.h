// SPDX-License-Identifier: LGPL-3.0-or-later
// The job driver's log: one time-stamped line per message on standard error
// (which the diagnostics set-up redirects to the slot's stderr.txt).
// Thread-safe: a line is written whole even when several threads log.
#ifndef ORVANE_VBOXLOGGING_H_
#define ORVANE_VBOXLOGGING_H_

#include <string>

// Writes "YYYY-MM-DD HH:MM:SS (pid): " (local time of dtime()), then the
// message made from `format` and the arguments as printf does, then a
// newline. Returns the number of characters of the message (the prefix and
// newline not counted), or a negative value if formatting failed. A null
// `format` writes nothing and returns 0.
int vboxlog_msg(const char* format, ...) __attribute__((format(printf, 1, 2)));

// `text` made safe to stand inside one log line: every control character
// (below 0x20, 0x7f, and the C1 controls U+0080..U+009F, as UTF-8 or as
// stray bytes) becomes "\x" and two hex digits per byte, so text from a
// guest or a job file cannot end the line, start a forged one or move the
// cursor of whoever reads the log. Everything else is kept.
std::string vboxlog_escape(const std::string& text);

// A log of several lines, such as a VM's, made safe to copy into this one:
// each line as vboxlog_escape makes it, every line or, with `only_holding`,
// only the lines that hold that text; the newlines stay. The carriage
// return a serial line puts before each newline goes with it.
std::string vboxlog_escape_lines(const std::string& text,
                                 const char* only_holding = nullptr);

#endif  // ORVANE_VBOXLOGGING_H_
