// SPDX-License-Identifier: LGPL-3.0-or-later
#include "orvane/vboxcheckpoint.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "lib/durable_file.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/miofile.h"
#include "lib/parse.h"
#include "lib/record_fields.h"
#include "lib/xml_util.h"
#include "orvane/vboxlogging.h"

namespace {

// Converts a job's checkpoint record to XML text and back. Loading passes an opened file through
// XML_PARSER, which fills the record's fields one element at a time. Saving builds each file's
// whole content in memory first and then hands it to durable_write_file. The record's fields are
// the only state the two directions share, so whatever they hold when write() runs is what gets
// saved.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Formats in two passes: the first vsnprintf only measures, the second fills the buffer. The first
// pass uses up `args`, hence the copy in `again`. The count n excludes the terminating NUL, so the
// buffer has n + 1 bytes and the string takes n. An encoding error (negative n) gives an empty
// string.
std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list again;
  va_copy(again, args);
  int n = vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  std::string out;
  if (n > 0) {
    std::vector<char> buf(static_cast<size_t>(n) + 1);
    vsnprintf(buf.data(), buf.size(), fmt, again);
    out.assign(buf.data(), static_cast<size_t>(n));
  }
  va_end(again);
  return out;
}

// Writes one file; logs a failure. Returns the error.
int write_one(const char* path, const std::string& content) {
  int rc = durable_write_file(path, content);
  if (rc != 0) {
    vboxlog_msg("VBOX_CHECKPOINT::write(): can't write %s: %s", path,
                tavrierror(rc));
  }
  return rc;
}

// A time of the file. "nan" or "inf" (which strtod accepts) would carry over
// into every later elapsed-time and CPU-time report: such a value is logged
// and the field keeps what it had.
bool parse_time(XML_PARSER& xp, const char* name, double& x) {
  bool finite = true;
  if (!parse_finite_double(xp, name, x, &finite)) return false;
  // A refused value still returns true: the element was recognised, so the caller must not try
  // other names or log it again as unknown.
  if (!finite) {
    vboxlog_msg("VBOX_CHECKPOINT::parse(): unexpected text %s", name);
  }
  return true;
}

}  // namespace

void VBOX_CHECKPOINT::clear() {
  elapsed_time = 0;
  cpu_time = 0;
  webapi_port = 0;
  remote_desktop_port = 0;
  snapshot.clear();
}

// Does not call clear() first, so a field whose element is absent keeps its earlier value.
int VBOX_CHECKPOINT::parse(MIOFILE& in) {
  XML_PARSER xp(&in);
  if (!xp.parse_start("vbox_checkpoint")) {
    return ERR_UNEXPECTED_XML_TAG_OR_SYNTAX;
  }
  while (!xp.get_tag()) {
    if (!xp.item_is_tag) {
      vboxlog_msg("VBOX_CHECKPOINT::parse(): unexpected text %s", xp.item);
      continue;
    }
    if (xp.match_tag("/vbox_checkpoint")) return 0;
    if (parse_time(xp, "elapsed_time", elapsed_time)) continue;
    if (parse_time(xp, "cpu_time", cpu_time)) continue;
    if (xp.parse_int("webapi_port", webapi_port)) continue;
    if (xp.parse_int("remote_desktop_port", remote_desktop_port)) continue;
    if (xp.parse_string("snapshot", snapshot)) continue;
    vboxlog_msg("VBOX_CHECKPOINT::parse(): unexpected text %s", xp.item);
  }
  return ERR_UNEXPECTED_XML_TAG_OR_SYNTAX;
}

int VBOX_CHECKPOINT::parse() {
  FILE* f = tavri_fopen(CHECKPOINT_FILENAME, "r");
  if (f == nullptr) return ERR_FOPEN;
  MIOFILE mf;
  mf.init_file(f);
  int rc = parse(mf);
  fclose(f);
  return rc;
}

std::string VBOX_CHECKPOINT::checkpoint_text() const {
  // The snapshot's line comes last, and only with a name: a file without
  // one is exactly what it always was, and an older reader skips the line.
  std::string named;
  if (!snapshot.empty()) {
    char text[1024];
    xml_escape(snapshot.c_str(), text, sizeof(text));
    named = std::string("    <snapshot>") + text + "</snapshot>\n";
  }
  // %f keeps six decimals: 12.5 is written as 12.500000. The snapshot line goes in as an argument,
  // so a percent sign in a name is not read as a conversion.
  return format(
      "<vbox_checkpoint>\n"
      "    <elapsed_time>%f</elapsed_time>\n"
      "    <cpu_time>%f</cpu_time>\n"
      "    <webapi_port>%d</webapi_port>\n"
      "    <remote_desktop_port>%d</remote_desktop_port>\n"
      "%s"
      "</vbox_checkpoint>\n",
      elapsed_time, cpu_time, webapi_port, remote_desktop_port, named.c_str());
}

std::string VBOX_CHECKPOINT::webapi_text() const {
  return format("<webapi>\n  <host_port>%d</host_port>\n</webapi>\n",
                webapi_port);
}

std::string VBOX_CHECKPOINT::remote_desktop_text() const {
  return format(
      "<remote_desktop>\n  <host_port>%d</host_port>\n</remote_desktop>\n",
      remote_desktop_port);
}

int VBOX_CHECKPOINT::write() {
  int first = write_one(CHECKPOINT_FILENAME, checkpoint_text());
  if (!tavri_file_exists(WEBAPI_FILENAME)) {
    int rc = write_one(WEBAPI_FILENAME, webapi_text());
    // Keeps the earliest error; a later success or failure does not replace it.
    if (first == 0) first = rc;
  }
  if (!tavri_file_exists(REMOTEDESKTOP_FILENAME)) {
    int rc = write_one(REMOTEDESKTOP_FILENAME, remote_desktop_text());
    if (first == 0) first = rc;
  }
  return first;
}

// The new times stay in the record even when writing fails. Ports and snapshot are saved as they
// stand, so set them before this call.
int VBOX_CHECKPOINT::update(double elapsed, double cpu) {
  elapsed_time = elapsed;
  cpu_time = cpu;
  return write();
}
