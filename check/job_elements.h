// SPDX-License-Identifier: LGPL-3.0-or-later
// The elements of vbox_job.xml that orvane reads, with the VBOX_JOB field
// each one sets. The job-file checker uses it to tell unknown elements from
// known ones and to probe the program's own parser element by element.
#ifndef CHECK_JOB_ELEMENTS_H_
#define CHECK_JOB_ELEMENTS_H_

#include <string>
#include <vector>

#include "orvane/vboxjob.h"

enum class ELEMENT_KIND {
  kText,         // a string value
  kReal,         // a number, finite
  kInteger,      // an int
  kFlag,         // <name/>, or 0/1 text
  kList,         // a string value appended to a list; repeatable
  kPortForward,  // an element with children; repeatable
};

struct JOB_ELEMENT {
  const char* name;
  ELEMENT_KIND kind;
  // Exactly one of these is set for the scalar kinds; kList uses `list`
  // (or `uploads` for intermediate_upload_file), kPortForward none.
  std::string VBOX_JOB::*text = nullptr;
  double VBOX_JOB::*real = nullptr;
  int VBOX_JOB::*integer = nullptr;
  bool VBOX_JOB::*flag = nullptr;
  std::vector<std::string> VBOX_JOB::*list = nullptr;
  bool uploads = false;
  // The value names a file in the slot's shared directory (or, for
  // copy_to_shared, a slot file copied there).
  bool names_shared_file = false;
};

// Every element of the job file, in the order orvane tries them.
const std::vector<JOB_ELEMENT>& job_elements();

// The element called `name`, or null.
const JOB_ELEMENT* find_job_element(const std::string& name);

// The children of port_forward.
const std::vector<std::string>& port_forward_children();

#endif  // CHECK_JOB_ELEMENTS_H_
