// SPDX-License-Identifier: LGPL-3.0-or-later
// HOST_INFO: the host as the client measured it (processor, memory, disk,
// operating system), as it reaches the task inside the init data.
//
// Text fields are fixed buffers, always NUL-terminated and cut to fit.
// The coprocessor list and the OpenCL CPU descriptions that the client may
// include are accepted and skipped whole: nothing in this program reads
// them. Plain record; not thread-safe.
#ifndef LIB_HOSTINFO_H_
#define LIB_HOSTINFO_H_

class MIOFILE;
class XML_PARSER;

struct HOST_INFO {
  int timezone;                  // seconds east of UTC
  char domain_name[256];
  char ip_addr[256];
  char host_cpid[64];
  int p_ncpus;
  char p_vendor[256];
  char p_model[256];
  char p_features[1024];         // stored in lower case
  double p_fpops;                // benchmarks; never negative
  double p_iops;
  double p_membw;
  double p_calculated;           // Unix time of the benchmarks
  bool p_vm_extensions_disabled;
  double m_nbytes;               // bytes
  double m_cache;
  double m_swap;
  double d_total;                // bytes
  double d_free;
  char os_name[256];
  char os_version[256];
  char product_name[256];
  char virtualbox_version[256];

  HOST_INFO() { clear_host_info(); }

  // Empties every text and zeroes every number and flag.
  void clear_host_info();

  // Reads the children of a <host_info> element whose start tag was just
  // read, up to </host_info> (0) or the end of the input (-112). With
  // `benchmarks_only`, only the benchmark fields and host_cpid are taken.
  // Elements that match nothing are passed over without a message, their
  // children met in turn; <coprocs> and <opencl_cpu_prop> are skipped whole.
  int parse(XML_PARSER& xp, bool benchmarks_only = false);

  // Writes the record as a <host_info> element, one child per line indented
  // by four blanks, that parse() reads back to the same values (doubles with
  // six decimals). The domain name and IP address only with
  // `include_net_info`. `include_coprocs` is accepted for the callers'
  // sake; no coprocessor description is kept, so none is written.
  void write(MIOFILE& out, bool include_net_info, bool include_coprocs) const;
};

#endif  // LIB_HOSTINFO_H_
