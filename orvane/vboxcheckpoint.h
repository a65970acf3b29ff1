// SPDX-License-Identifier: LGPL-3.0-or-later
// What a job keeps between its runs: vbox_checkpoint.xml in the slot
// directory (elapsed and CPU time, the host ports it was given), and the two
// port files vbox_webapi.xml and vbox_remote_desktop.xml that publish the
// ports to programs outside the job. The formats are described in
// doc/checkpoint_format.md.
//
// Every file is replaced atomically (lib/durable_file.h): a crash or power
// cut while one is written leaves the previous version, never a mix.
// Plain record; not thread-safe.
#ifndef ORVANE_VBOXCHECKPOINT_H_
#define ORVANE_VBOXCHECKPOINT_H_

#include <string>

class MIOFILE;

// File names, in the current (slot) directory.
constexpr const char* CHECKPOINT_FILENAME = "vbox_checkpoint.xml";
constexpr const char* WEBAPI_FILENAME = "vbox_webapi.xml";
constexpr const char* REMOTEDESKTOP_FILENAME = "vbox_remote_desktop.xml";

struct VBOX_CHECKPOINT {
  double elapsed_time;      // seconds of elapsed run time at the checkpoint
  double cpu_time;          // seconds of CPU time at the checkpoint
  int webapi_port;          // host port of the guest's web application, 0: none
  int remote_desktop_port;  // host port of the remote desktop server, 0: none
  // The VM snapshot that holds the job at these times; empty when none is
  // named (no snapshots taken, or a file written before names were kept).
  std::string snapshot;

  VBOX_CHECKPOINT() { clear(); }
  void clear();  // all 0, no snapshot

  // Reads vbox_checkpoint.xml. 0 when its end tag was reached; -108 when it
  // cannot be opened (nothing logged: a first run has none); -112 when it
  // does not start with the root element or ends before the root's end tag.
  // Values read before an error stay in the record. Unknown elements and
  // stray text are logged and skipped.
  int parse();

  // The same from any source, e.g. a memory string.
  int parse(MIOFILE& in);

  // Replaces vbox_checkpoint.xml with the record, and creates each port file
  // that does not exist yet (an existing one keeps the ports of its first
  // write). A file that cannot be written is logged and skipped; the others
  // are still written. Returns 0, or the error of the first file that
  // failed (lib/durable_file.h codes), that file keeping its old content.
  int write();

  // Stores the two times, then write(); its result.
  int update(double elapsed_time, double cpu_time);

  // The exact contents written.
  std::string checkpoint_text() const;
  std::string webapi_text() const;
  std::string remote_desktop_text() const;
};

#endif  // ORVANE_VBOXCHECKPOINT_H_
