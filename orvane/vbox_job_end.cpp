// SPDX-License-Identifier: LGPL-3.0-or-later
#include "orvane/vbox_job_end.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "lib/durable_file.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/miofile.h"
#include "lib/parse.h"
#include "orvane/vboxlogging.h"

namespace {

// A message longer than any the runtime passes on is cut: the record must
// stay within what the parser reads back.
constexpr size_t kMaxMessage = 16384;

// The cut counts input bytes, before escaping, so the result can be up to six times as long: byte
// 255 becomes "&#255;".
std::string escaped(const std::string& message) {
  std::string out;
  for (unsigned char c : message.substr(0, kMaxMessage)) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c <= 0x20 || c >= 0x7f) {
      // The loop variable is unsigned so that high bytes give positive numbers: the two UTF-8
      // bytes C3 A9 become "&#195;&#169;". A signed char would yield negative references.
      out += "&#" + std::to_string(c) + ";";
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::string VBOX_JOB_END::text() const {
  std::string out = "<vbox_job_end>\n";
  // A record of kind NONE gets neither element, and parse() refuses such a file.
  if (kind == FINISH) {
    out += "    <finish>" + std::to_string(status) + "</finish>\n";
  } else if (kind == TEMPORARY_EXIT) {
    out += "    <temporary_exit>" + std::to_string(delay) + "</temporary_exit>\n";
  }
  // The flag decides, not the text, so an empty message still gets its element and stays distinct
  // from no message.
  if (has_message) out += "    <message>" + escaped(message) + "</message>\n";
  out += "    <is_notice>" + std::to_string(is_notice ? 1 : 0) + "</is_notice>\n";
  out += "</vbox_job_end>\n";
  return out;
}

int VBOX_JOB_END::write() const {
  int rc = durable_write_file(JOB_END_FILENAME, text());
  if (rc) {
    vboxlog_msg("ERROR: The job's end could not be recorded in %s (%d): %s",
                JOB_END_FILENAME, rc, tavrierror(rc));
  }
  return rc;
}

int VBOX_JOB_END::parse(MIOFILE& in) {
  *this = VBOX_JOB_END();
  XML_PARSER xp(&in);
  bool ended = false;
  bool whole = xp.parse_start("vbox_job_end");
  // The loop also ends when get_tag() reports that there is no further tag. A file cut short
  // before its closing tag thus leaves `ended` false and is refused below.
  while (whole && !ended && !xp.get_tag()) {
    if (!xp.item_is_tag) {
      whole = false;
    } else if (xp.match_tag("/vbox_job_end")) {
      ended = true;
    } else if (xp.parse_int("finish", status)) {
      kind = FINISH;
    } else if (xp.parse_int("temporary_exit", delay)) {
      kind = TEMPORARY_EXIT;
    } else if (xp.parse_string("message", message)) {
      has_message = true;
    } else if (!xp.parse_bool("is_notice", is_notice)) {
      // Plain text between tags, an unknown tag or a value that does not parse spoils the whole
      // record.
      whole = false;
    }
  }
  // Only a whole record of a known end says how the job ended; a restart
  // must not end a job on a guess.
  if (!ended || !whole || kind == NONE) {
    *this = VBOX_JOB_END();
    return ERR_UNEXPECTED_XML_TAG_OR_SYNTAX;
  }
  return 0;
}

int VBOX_JOB_END::parse() {
  FILE* f = tavri_fopen(JOB_END_FILENAME, "r");
  if (!f) return ERR_FOPEN;
  MIOFILE mf;
  mf.init_file(f);
  int rc = parse(mf);
  fclose(f);
  if (rc) {
    vboxlog_msg("ERROR: %s is not a record of the job's end; it is ignored.",
                JOB_END_FILENAME);
  }
  return rc;
}

int VBOX_JOB_END::remove() {
  // A file that is already gone counts as removed, so the call can be repeated.
  if (unlink(JOB_END_FILENAME) == 0 || errno == ENOENT) return 0;
  return ERR_UNLINK;
}
