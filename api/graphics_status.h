// SPDX-License-Identifier: LGPL-3.0-or-later
// The task's state published for a separate graphics program:
// "graphics_status.xml" in the slot directory, and a named shared-memory
// area that the task and its graphics program can both map.
// Worker thread only (the reader is meant for the other program).
#ifndef API_GRAPHICS_STATUS_H_
#define API_GRAPHICS_STATUS_H_

#include "api/tavri_api.h"

// Rewrites "graphics_status.xml" with the time of the write, the three
// values given and the fields of tavri_status. 0; ERR_FOPEN when the file
// cannot be created (nothing is written then).
int tavri_write_graphics_status(double cpu_time, double elapsed_time,
                                double fraction_done);

// Reads "graphics_status.xml" back. Every output is first set to 0. 0;
// ERR_FOPEN when the file cannot be opened; ERR_UNEXPECTED_XML_TAG_OR_SYNTAX
// when it is not a complete graphics status (a partly written file: try
// again later). Values read before a failure stay in the outputs.
int tavri_parse_graphics_status(double* update_time, double* cpu_time,
                                double* elapsed_time, double* fraction_done,
                                TAVRI_STATUS* status);

// Creates (or opens) the mapping file "tavri_<prefix>_<slot>" of `size`
// bytes in the current directory, mode 0660, and returns the mapped area;
// null on failure.
void* tavri_graphics_make_shmem(const char* prefix, int size);

// Maps the existing file of that name; null on failure.
void* tavri_graphics_get_shmem(const char* prefix);

#endif  // API_GRAPHICS_STATUS_H_
