// SPDX-License-Identifier: LGPL-3.0-or-later
#include "lib/hostinfo.h"

#include <cctype>
#include <cmath>
#include <cstring>

#include "lib/error_numbers.h"
#include "lib/miofile.h"
#include "lib/parse.h"
#include "lib/record_fields.h"


// Converts a host description between its in-memory record and a host_info XML element. The
// constructor clears the record; parse() then pulls items from the XML_PARSER and stores those it
// recognises by name, so the children may come in any order. It does not clear first, so a field
// with no element in the input keeps its earlier value. write() prints the fields under the names
// that parse() looks for, so a renamed element must change in both.
void HOST_INFO::clear_host_info() {
  timezone = 0;
  domain_name[0] = ip_addr[0] = host_cpid[0] = '\0';
  p_ncpus = 0;
  p_vendor[0] = p_model[0] = p_features[0] = '\0';
  p_fpops = p_iops = p_membw = p_calculated = 0;
  p_vm_extensions_disabled = false;
  m_nbytes = m_cache = m_swap = 0;
  d_total = d_free = 0;
  os_name[0] = os_version[0] = product_name[0] = virtualbox_version[0] = '\0';
}

int HOST_INFO::parse(XML_PARSER& xp, bool benchmarks_only) {
  // get_tag() returns true at the end of the input and also for an item too long for the parser's
  // buffer. Both lead to the error at the bottom, with the fields read so far still set.
  while (!xp.get_tag()) {
    if (!xp.item_is_tag) continue;
    if (xp.match_tag("/host_info")) return 0;
    // Descriptions nobody here reads; skipped whole so that their children
    // are never mistaken for host fields.
    if (xp.match_tag("coprocs") || xp.match_tag("opencl_cpu_prop")) {
      xp.skip_unexpected(xp.item, false, "HOST_INFO::parse");
      continue;
    }
    // The sign is dropped after storing, so -2.5e9 becomes 2.5e9 and the three rates stay
    // non-negative.
    if (parse_finite_double(xp, "p_fpops", p_fpops)) { p_fpops = std::fabs(p_fpops); continue; }
    if (parse_finite_double(xp, "p_iops", p_iops)) { p_iops = std::fabs(p_iops); continue; }
    if (parse_finite_double(xp, "p_membw", p_membw)) { p_membw = std::fabs(p_membw); continue; }
    if (parse_finite_double(xp, "p_calculated", p_calculated)) continue;
    if (xp.parse_bool("p_vm_extensions_disabled", p_vm_extensions_disabled)) continue;
    if (parse_text_field(xp, "host_cpid", host_cpid, sizeof host_cpid)) continue;
    // Past this point a benchmarks-only read stores nothing; the element's text and end tag are
    // passed over by the loop.
    if (benchmarks_only) continue;

    // Text that is not a whole number in int range leaves timezone unchanged, and the loop moves
    // on to the next item.
    if (xp.parse_int("timezone", timezone)) continue;
    if (parse_text_field(xp, "domain_name", domain_name, sizeof domain_name)) continue;
    if (parse_text_field(xp, "ip_addr", ip_addr, sizeof ip_addr)) continue;
    if (xp.parse_int("p_ncpus", p_ncpus)) continue;
    if (parse_text_field(xp, "p_vendor", p_vendor, sizeof p_vendor)) continue;
    if (parse_text_field(xp, "p_model", p_model, sizeof p_model)) continue;
    if (parse_text_field(xp, "p_features", p_features, sizeof p_features)) {
      // tolower() is defined only for EOF and unsigned char values, so a byte such as 0xC3,
      // negative where char is signed, must be cast first.
      for (char* c = p_features; *c; c++) {
        *c = static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
      }
      continue;
    }
    if (parse_finite_double(xp, "m_nbytes", m_nbytes)) continue;
    if (parse_finite_double(xp, "m_cache", m_cache)) continue;
    if (parse_finite_double(xp, "m_swap", m_swap)) continue;
    if (parse_finite_double(xp, "d_total", d_total)) continue;
    if (parse_finite_double(xp, "d_free", d_free)) continue;
    if (parse_text_field(xp, "os_name", os_name, sizeof os_name)) continue;
    if (parse_text_field(xp, "os_version", os_version, sizeof os_version)) continue;
    if (parse_text_field(xp, "product_name", product_name, sizeof product_name)) continue;
    if (parse_text_field(xp, "virtualbox_version", virtualbox_version,
                 sizeof virtualbox_version)) {
      continue;
    }
  }
  return ERR_UNEXPECTED_XML_TAG_OR_SYNTAX;
}

void HOST_INFO::write(MIOFILE& out, bool include_net_info,
                      bool /*include_coprocs*/) const {
  out.printf("<host_info>\n");
  out.printf("    <timezone>%d</timezone>\n", timezone);
  if (include_net_info) {
    write_text_element(out, "    ", "domain_name", domain_name);
    write_text_element(out, "    ", "ip_addr", ip_addr);
  }
  write_text_element(out, "    ", "host_cpid", host_cpid);
  out.printf("    <p_ncpus>%d</p_ncpus>\n", p_ncpus);
  write_text_element(out, "    ", "p_vendor", p_vendor);
  write_text_element(out, "    ", "p_model", p_model);
  write_text_element(out, "    ", "p_features", p_features);
  // The arguments must keep the order of the lines in the format. The flag goes out as 1 or 0,
  // which parse_bool() reads back; %f rounds to six decimals, so 0.1234567 returns as 0.123457.
  out.printf("    <p_fpops>%f</p_fpops>\n"
             "    <p_iops>%f</p_iops>\n"
             "    <p_membw>%f</p_membw>\n"
             "    <p_calculated>%f</p_calculated>\n"
             "    <p_vm_extensions_disabled>%d</p_vm_extensions_disabled>\n"
             "    <m_nbytes>%f</m_nbytes>\n"
             "    <m_cache>%f</m_cache>\n"
             "    <m_swap>%f</m_swap>\n"
             "    <d_total>%f</d_total>\n"
             "    <d_free>%f</d_free>\n",
             p_fpops, p_iops, p_membw, p_calculated,
             p_vm_extensions_disabled ? 1 : 0, m_nbytes, m_cache, m_swap,
             d_total, d_free);
  write_text_element(out, "    ", "os_name", os_name);
  write_text_element(out, "    ", "os_version", os_version);
  write_text_element(out, "    ", "product_name", product_name);
  write_text_element(out, "    ", "virtualbox_version", virtualbox_version);
  out.printf("</host_info>\n");
}
