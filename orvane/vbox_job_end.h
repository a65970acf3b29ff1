// SPDX-License-Identifier: LGPL-3.0-or-later
// How the job ended, recorded in the slot before the clean-up that comes
// before the end: vbox_job_end.xml (doc/task_files.md). A kill during the
// clean-up, which takes seconds (the VM's media are deleted in it), would
// otherwise leave a restart that finds neither the job's end nor a VM to
// run it on. A restart that finds the record finishes the clean-up and
// ends the job as recorded, without creating or starting a VM.
//
// The file is replaced atomically (lib/durable_file.h). A finished job's
// record stays; a temporary exit's is removed just before the exit is
// asked for, so that the restart after it runs the job again.
// Plain record; not thread-safe.
#ifndef ORVANE_VBOX_JOB_END_H_
#define ORVANE_VBOX_JOB_END_H_

#include <string>

class MIOFILE;

constexpr const char* JOB_END_FILENAME = "vbox_job_end.xml";

struct VBOX_JOB_END {
  enum KIND { NONE, FINISH, TEMPORARY_EXIT };
  KIND kind = NONE;
  int status = 0;            // FINISH: the exit status
  int delay = 0;             // TEMPORARY_EXIT: seconds
  bool has_message = false;  // a finish message, or a temporary exit's reason
  std::string message;
  bool is_notice = false;

  // Writes the record to JOB_END_FILENAME: 0, or the durable_write_file
  // error (logged), the old file then unchanged.
  int write() const;

  // Reads JOB_END_FILENAME: 0 for a whole record; ERR_FOPEN when there is
  // none (nothing logged); ERR_UNEXPECTED_XML_TAG_OR_SYNTAX for a file that
  // is not a whole record of a known end (logged), the record then NONE.
  int parse();
  int parse(MIOFILE& in);

  // Deletes JOB_END_FILENAME; 0 also when there was none.
  static int remove();

  // The exact contents written. Every byte of the message that is not
  // printable ASCII, blanks included, is a character reference, so that
  // the message reads back exactly.
  std::string text() const;
};

#endif  // ORVANE_VBOX_JOB_END_H_
