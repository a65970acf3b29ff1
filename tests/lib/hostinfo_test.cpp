// SPDX-License-Identifier: LGPL-3.0-or-later
#include "lib/hostinfo.h"

#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "lib/error_numbers.h"
#include "lib/mfile.h"
#include "lib/miofile.h"
#include "lib/parse.h"

namespace {

// Parses the children of a <host_info> element given after its start tag.
int parse_host(const std::string& body, HOST_INFO& host,
               bool benchmarks_only = false) {
  // Both the MIOFILE and the parser live only for this call, and body outlives them, so reading
  // from its characters is fine here. The result of HOST_INFO::parse is passed back unchanged, so
  // a test can check for a particular error code.
  MIOFILE mf;
  mf.init_buf_read(body.c_str());
  XML_PARSER xp(&mf);
  return host.parse(xp, benchmarks_only);
}

// Collects the output in memory: the MIOFILE forwards to an MFILE on which no file was opened, and
// get_buf then hands over the block with its length. That block belongs to the caller, so it is
// copied into the string before being freed.
std::string written(const HOST_INFO& host, bool net_info) {
  MFILE mfile;
  MIOFILE mf;
  mf.init_mfile(&mfile);
  host.write(mf, net_info, true);
  char* p;
  int n;
  mfile.get_buf(p, n);
  std::string s(p, static_cast<size_t>(n));
  free(p);
  return s;
}

TEST(HostInfo, FeaturesAreLowerCasedAndBenchmarksNeverNegative) {
  HOST_INFO h;
  ASSERT_EQ(parse_host("<p_features>FPU VMX SSE2</p_features>\n"
                       "<p_fpops>-5e9</p_fpops>\n<p_iops>-2</p_iops>\n"
                       "<p_membw>3</p_membw>\n</host_info>\n", h), 0);
  // Feature names come back in lower case, and a negative benchmark loses only its sign: -5e9 is
  // read as 5e9 and -2 as 2, while 3 stays as it is.
  EXPECT_STREQ(h.p_features, "fpu vmx sse2");
  EXPECT_EQ(h.p_fpops, 5e9);
  EXPECT_EQ(h.p_iops, 2);
  EXPECT_EQ(h.p_membw, 3);
}

TEST(HostInfo, MissingEndTagFails) {
  HOST_INFO h;
  EXPECT_EQ(parse_host("<p_ncpus>4</p_ncpus>\n", h),
            ERR_UNEXPECTED_XML_TAG_OR_SYNTAX);
  EXPECT_EQ(h.p_ncpus, 4);  // read before the end stays
}

TEST(HostInfo, BenchmarksOnlyTakesJustTheBenchmarks) {
  HOST_INFO h;
  // The identifier and the VM extensions flag count as benchmark data in this mode, while the
  // processor count and system name keep their initial 0 and empty string.
  ASSERT_EQ(parse_host("<p_ncpus>8</p_ncpus><p_fpops>1e9</p_fpops>"
                       "<host_cpid>abc</host_cpid><os_name>Darwin</os_name>"
                       "<p_vm_extensions_disabled>1</p_vm_extensions_disabled>"
                       "</host_info>", h, true), 0);
  EXPECT_EQ(h.p_ncpus, 0);
  EXPECT_STREQ(h.os_name, "");
  EXPECT_EQ(h.p_fpops, 1e9);
  EXPECT_STREQ(h.host_cpid, "abc");
  EXPECT_TRUE(h.p_vm_extensions_disabled);
}

TEST(HostInfo, CoprocessorAndOpenClDescriptionsAreSkippedWhole) {
  HOST_INFO h;
  // The nested blocks reuse names of host fields. If parsing descended into them, GeForce would
  // replace Intel. The self-closed element has no end tag to search for, so the final count of 4
  // shows that reading resumes right behind it.
  ASSERT_EQ(parse_host(
      "<p_model>Intel</p_model>\n"
      "<coprocs>\n  <coproc_cuda>\n    <count>1</count>\n"
      "    <p_model>GeForce</p_model>\n  </coproc_cuda>\n</coprocs>\n"
      "<opencl_cpu_prop>\n  <platform_vendor>x</platform_vendor>\n"
      "  <opencl_cpu_info><p_ncpus>64</p_ncpus></opencl_cpu_info>\n"
      "</opencl_cpu_prop>\n"
      "<opencl_cpu_prop/>\n"
      "<p_ncpus>4</p_ncpus>\n</host_info>\n", h), 0);
  EXPECT_STREQ(h.p_model, "Intel");
  EXPECT_EQ(h.p_ncpus, 4);
}

TEST(HostInfo, BadValuesLeaveFieldsUsableAndReadingGoesOn) {
  HOST_INFO h;
  const std::string long_model(300, 'm');
  ASSERT_EQ(parse_host("<p_model>" + long_model + "</p_model>\n"
                       "<timezone>abc</timezone>\n"
                       "<p_fpops>nan</p_fpops>\n"
                       "<p_vm_extensions_disabled></p_vm_extensions_disabled>\n"
                       "<p_ncpus>2</p_ncpus>\n</host_info>\n", h), 0);
  EXPECT_LT(std::strlen(h.p_model), sizeof h.p_model);
  EXPECT_EQ(h.timezone, 0);
  // NaN compares unequal to everything, so this would fail if the parsed value had been stored.
  EXPECT_EQ(h.p_fpops, 0);
  EXPECT_EQ(h.p_ncpus, 2);
}

TEST(HostInfo, WriteThenParseGivesBackEveryField) {
  HOST_INFO a;
  a.timezone = -3600;
  snprintf(a.domain_name, sizeof a.domain_name, "host.example.org");
  snprintf(a.ip_addr, sizeof a.ip_addr, "10.0.0.2");
  snprintf(a.host_cpid, sizeof a.host_cpid, "0123abcd");
  a.p_ncpus = 8;
  snprintf(a.p_vendor, sizeof a.p_vendor, "GenuineIntel");
  // The angle brackets and the ampersand are XML markup and the last two bytes form one UTF-8
  // character, so writing has to escape and parsing has to undo it.
  snprintf(a.p_model, sizeof a.p_model, "Intel(R) <Core> i7 & co \xC2\xAE");
  snprintf(a.p_features, sizeof a.p_features, "fpu vmx sse2");
  a.p_fpops = 4.5e9;
  a.p_iops = 1.25e10;
  a.p_membw = 1e9;
  a.p_calculated = 1700000000.5;
  a.p_vm_extensions_disabled = true;
  a.m_nbytes = 17179869184.0;
  a.m_cache = 262144;
  a.m_swap = 2147483648.0;
  a.d_total = 500e9;
  a.d_free = 100e9;
  snprintf(a.os_name, sizeof a.os_name, "Darwin");
  snprintf(a.os_version, sizeof a.os_version, "10.6.8");
  snprintf(a.product_name, sizeof a.product_name, "MacBook");
  snprintf(a.virtualbox_version, sizeof a.virtualbox_version, "4.3.12");

  const std::string text = written(a, true);
  // With a start position of 0, rfind can match only at the very beginning, which makes this a
  // prefix test.
  EXPECT_EQ(text.rfind("<host_info>\n    <timezone>-3600</timezone>\n", 0), 0u);
  HOST_INFO b;
  // The parser is handed the document after the <host_info> start tag.
  ASSERT_EQ(parse_host(text.substr(std::strlen("<host_info>")), b), 0);
  // Comparing the two texts covers whatever write puts out, but a value lost by write itself would
  // be missing from both, hence the direct field comparisons below.
  EXPECT_EQ(written(b, true), text);
  EXPECT_STREQ(b.p_model, a.p_model);
  EXPECT_STREQ(b.domain_name, a.domain_name);
  EXPECT_EQ(b.m_nbytes, a.m_nbytes);
  EXPECT_TRUE(b.p_vm_extensions_disabled);

  // The name and address are still set in a, so their absence here comes from the net_info
  // argument alone.
  const std::string no_net = written(a, false);
  EXPECT_EQ(no_net.find("domain_name"), std::string::npos);
  EXPECT_EQ(no_net.find("ip_addr"), std::string::npos);
}

}  // namespace
