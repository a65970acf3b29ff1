// SPDX-License-Identifier: LGPL-3.0-or-later
#include "testbed/client/init_data_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace client_double {

namespace {

// Only the value goes through xml_escape. The name is written raw into both tags, so it must
// already be a legal element name. A value of a<b comes out as a&lt;b.
void append_elements(std::string& out, const ELEMENTS& list) {
  for (const auto& e : list) {
    out += "<" + e.first + ">" + xml_escape(e.second) + "</" + e.first + ">\n";
  }
}

}  // namespace

INIT_DATA default_init_data(int shm_key, int client_pid) {
  INIT_DATA d;
  char deadline[32];
  // The deadline is now plus 7 * 86400 = 604800 seconds, in the same six-decimal form as the other
  // times. The string is copied into d.fields below, so the local buffer may go away on return.
  snprintf(deadline, sizeof deadline, "%f", double(time(nullptr) + 7 * 86400));
  d.fields = {
      {"major_version", "7"},      {"minor_version", "20"},
      {"release", "2"},            {"app_version", "100"},
      {"app_name", "orvane_test"}, {"userid", "1"},
      {"teamid", "0"},             {"hostid", "1"},
      {"user_name", "test user"},  {"wu_name", "test_wu"},
      {"result_name", "test_wu_0"},
      {"shm_key", std::to_string(shm_key)},
      {"slot", "0"},
      {"client_pid", std::to_string(client_pid)},
      {"wu_cpu_time", "0.000000"}, {"starting_elapsed_time", "0.000000"},
      {"using_sandbox", "0"},      {"vm_extensions_disabled", "0"},
      {"user_total_credit", "0.000000"},
      {"user_expavg_credit", "0.000000"},
      {"host_total_credit", "0.000000"},
      {"host_expavg_credit", "0.000000"},
      {"resource_share_fraction", "1.000000"},
      {"checkpoint_period", "60.000000"},
      {"fraction_done_start", "0.000000"},
      {"fraction_done_end", "1.000000"},
      {"gpu_type", ""},            {"gpu_device_num", "-1"},
      {"gpu_opencl_dev_index", "-1"}, {"gpu_usage", "0.000000"},
      {"ncpus", "1.000000"},
      {"rsc_fpops_est", "1000000000000.000000"},
      {"rsc_fpops_bound", "10000000000000.000000"},
      {"rsc_memory_bound", "2147483648.000000"},
      {"rsc_disk_bound", "10000000000.000000"},
      {"computation_deadline", deadline},
      {"vbox_window", "0"},
  };
  d.host = {
      {"timezone", "0"},
      {"domain_name", "testhost"},
      {"p_ncpus", "2"},
      {"p_vendor", "GenuineIntel"},
      {"p_model", "Test CPU"},
      {"p_features", "fpu tsc pae cx8 apic sep cmov clflush mmx fxsr sse sse2 lm vmx"},
      {"m_nbytes", "8589934592.000000"},
      {"d_total", "100000000000.000000"},
      {"d_free", "50000000000.000000"},
      {"os_name", "Darwin"},
      {"os_version", "10.6.8"},
  };
  return d;
}

// Order in the list is order in the file, so a replaced element keeps its place. The search stops
// at the first match: if the name occurs twice, the second keeps its old value.
void set_element(ELEMENTS& list, const std::string& name, const std::string& value) {
  for (auto& e : list) {
    if (e.first == name) {
      e.second = value;
      return;
    }
  }
  list.emplace_back(name, value);
}

// Unlike set_element, this takes out every element of that name. erase already returns the element
// after the removed one, so the iterator advances by itself only when nothing was erased.
void remove_element(ELEMENTS& list, const std::string& name) {
  for (auto it = list.begin(); it != list.end();) {
    it = it->first == name ? list.erase(it) : it + 1;
  }
}

// One pass over the input, so the & of an entity just written is not escaped again.
std::string xml_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string init_data_xml(const INIT_DATA& data) {
  std::string out = "<app_init_data>\n";
  append_elements(out, data.fields);
  out += "<host_info>\n";
  append_elements(out, data.host);
  out += "</host_info>\n";
  if (!data.prefs.empty()) {
    out += "<global_preferences>\n";
    append_elements(out, data.prefs);
    out += "</global_preferences>\n";
  }
  // These lines skip xml_escape, so they can carry whole elements, repeated ones or malformed
  // text.
  for (const auto& line : data.raw) out += line + "\n";
  out += "</app_init_data>\n";
  return out;
}

int write_file_atomically(const std::string& path, const std::string& text,
                          std::string& error) {
  // The temporary file sits beside the target because rename replaces a file atomically only
  // within one file system.
  std::string tmp = path + ".tmp_client_double";
  FILE* f = fopen(tmp.c_str(), "w");
  if (!f) {
    error = "can't create " + tmp + ": " + strerror(errno);
    return -1;
  }
  bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  // Buffered data may reach the disk only in fclose, so its result counts as much as that of
  // fwrite. It stands left of && so that the file is closed even after a short write.
  ok = (fclose(f) == 0) && ok;
  // After a failed write the rename is skipped and the old file stays as it was. The message is
  // built before unlink, which could change errno.
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    error = "can't write " + path + ": " + strerror(errno);
    unlink(tmp.c_str());
    return -1;
  }
  return 0;
}

}  // namespace client_double
