// SPDX-License-Identifier: LGPL-3.0-or-later
// Throughput of the XML pull parser on a realistic init data document
// (about 10 KB: user and task fields, project preferences, global
// preferences with time windows and a venue, host description) read from
// memory and from a file, and of xml_escape/xml_unescape over 64 KiB.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "lib/miofile.h"
#include "lib/parse.h"
#include "lib/xml_util.h"

namespace {

// Times the XML reading and escaping routines on inputs that each benchmark builds before its
// timing loop. The two parse benchmarks share one generated document and one walk, parse_document,
// and differ only in where MIOFILE gets its bytes: a string in memory or a temporary file. That
// walk uses two name sets to sort each start tag into container, number or text. The two escape
// benchmarks share a second input, mixed_text, which goes in raw for one direction and is escaped
// beforehand for the other.
std::string init_data_document() {
  // The ampersands in user_name and team_name are escaped twice, so one round of decoding still
  // leaves an entity in the value. Adjacent literals join at compile time, so this first part is
  // one constant.
  std::string d =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<app_init_data>\n<major_version>7</major_version>\n"
      "<minor_version>24</minor_version>\n<release>1</release>\n"
      "<app_version>60208</app_version>\n<userid>123456</userid>\n"
      "<teamid>4242</teamid>\n<hostid>9876543</hostid>\n"
      "<app_name>vbox_science</app_name>\n"
      "<user_name>J&amp;#233;r&amp;#244;me &amp;amp; friends</user_name>\n"
      "<team_name>Volunteers &amp;amp; Co</team_name>\n"
      "<project_dir>/var/lib/tavri/projects/science.example.org</project_dir>\n"
      "<tavri_dir>/var/lib/tavri</tavri_dir>\n"
      "<wu_name>vm_job_2024_03_05_batch17_000123</wu_name>\n"
      "<result_name>vm_job_2024_03_05_batch17_000123_1</result_name>\n"
      "<authenticator>0123456789abcdef0123456789abcdef</authenticator>\n"
      "<shm_key>-1</shm_key>\n<slot>3</slot>\n<client_pid>1234</client_pid>\n"
      "<user_total_credit>1234567.890000</user_total_credit>\n"
      "<user_expavg_credit>4321.123000</user_expavg_credit>\n"
      "<host_total_credit>98765.432100</host_total_credit>\n"
      "<host_expavg_credit>123.456000</host_expavg_credit>\n"
      "<resource_share_fraction>0.500000</resource_share_fraction>\n"
      "<checkpoint_period>600.000000</checkpoint_period>\n"
      "<fraction_done_start>0.000000</fraction_done_start>\n"
      "<fraction_done_end>1.000000</fraction_done_end>\n"
      "<gpu_type></gpu_type>\n<gpu_device_num>-1</gpu_device_num>\n"
      "<gpu_opencl_dev_index>-1</gpu_opencl_dev_index>\n"
      "<gpu_usage>0.000000</gpu_usage>\n<ncpus>2.000000</ncpus>\n"
      "<rsc_fpops_est>36000000000000.000000</rsc_fpops_est>\n"
      "<rsc_fpops_bound>360000000000000.000000</rsc_fpops_bound>\n"
      "<rsc_memory_bound>2147483648.000000</rsc_memory_bound>\n"
      "<rsc_disk_bound>8000000000.000000</rsc_disk_bound>\n"
      "<computation_deadline>1710000000.000000</computation_deadline>\n"
      "<wu_cpu_time>1234.500000</wu_cpu_time>\n"
      "<starting_elapsed_time>2345.600000</starting_elapsed_time>\n"
      "<using_sandbox>0</using_sandbox>\n"
      "<vm_extensions_disabled>0</vm_extensions_disabled>\n"
      "<vbox_window>0</vbox_window>\n";
  for (int i = 0; i < 40; ++i) {
    d += "<app_file>vm_image_part_" + std::to_string(i) + ".vdi</app_file>\n";
  }
  d += "<project_preferences>\n<max_jobs>2</max_jobs>\n<max_cpus>4</max_cpus>\n"
       "<memory_size_mb>2048</memory_size_mb>\n"
       "<apps_selected><app_id>1</app_id><app_id>3</app_id></apps_selected>\n"
       "<color_scheme>Tahiti Sunset</color_scheme>\n"
       "<graphics><width>1024</width><height>768</height><fps>30</fps>"
       "<background>starfield</background></graphics>\n"
       "<note>Runs a CernVM image; needs VirtualBox 5 or later &amp; "
       "hardware virtualisation enabled in the firmware settings.</note>\n"
       "</project_preferences>\n";
  d += "<global_preferences>\n   <source_project>https://science.example.org/</source_project>\n"
       "   <mod_time>1709640000.000000</mod_time>\n"
       "   <run_on_batteries>0</run_on_batteries>\n"
       "   <run_if_user_active>1</run_if_user_active>\n"
       "   <run_gpu_if_user_active>0</run_gpu_if_user_active>\n"
       "   <suspend_cpu_usage>25.000000</suspend_cpu_usage>\n"
       "   <start_hour>0.000000</start_hour>\n   <end_hour>0.000000</end_hour>\n"
       "   <net_start_hour>0.000000</net_start_hour>\n"
       "   <net_end_hour>0.000000</net_end_hour>\n"
       "   <leave_apps_in_memory>0</leave_apps_in_memory>\n"
       "   <confirm_before_connecting>1</confirm_before_connecting>\n"
       "   <hangup_if_dialed>0</hangup_if_dialed>\n"
       "   <dont_verify_images>0</dont_verify_images>\n"
       "   <work_buf_min_days>0.100000</work_buf_min_days>\n"
       "   <work_buf_additional_days>0.500000</work_buf_additional_days>\n"
       "   <max_ncpus_pct>100.000000</max_ncpus_pct>\n"
       "   <cpu_scheduling_period_minutes>60.000000</cpu_scheduling_period_minutes>\n"
       "   <disk_interval>60.000000</disk_interval>\n"
       "   <disk_max_used_gb>100.000000</disk_max_used_gb>\n"
       "   <disk_max_used_pct>90.000000</disk_max_used_pct>\n"
       "   <disk_min_free_gb>1.000000</disk_min_free_gb>\n"
       "   <vm_max_used_pct>75.000000</vm_max_used_pct>\n"
       "   <ram_max_used_busy_pct>50.000000</ram_max_used_busy_pct>\n"
       "   <ram_max_used_idle_pct>90.000000</ram_max_used_idle_pct>\n"
       "   <idle_time_to_run>3.000000</idle_time_to_run>\n"
       "   <max_bytes_sec_up>0.000000</max_bytes_sec_up>\n"
       "   <max_bytes_sec_down>0.000000</max_bytes_sec_down>\n"
       "   <cpu_usage_limit>90.000000</cpu_usage_limit>\n"
       "   <daily_xfer_limit_mb>0.000000</daily_xfer_limit_mb>\n"
       "   <daily_xfer_period_days>0</daily_xfer_period_days>\n"
       "   <network_wifi_only>0</network_wifi_only>\n";
  // One window per weekday, 0 to 6. The four hour names also occur directly under
  // global_preferences; parse_document goes by name alone, so both places are read as numbers.
  for (int day = 0; day < 7; ++day) {
    d += "   <day_prefs>\n      <day_of_week>" + std::to_string(day) +
         "</day_of_week>\n      <start_hour>8.000000</start_hour>\n"
         "      <end_hour>18.000000</end_hour>\n"
         "      <net_start_hour>1.000000</net_start_hour>\n"
         "      <net_end_hour>6.000000</net_end_hour>\n   </day_prefs>\n";
  }
  // The only element in the document with an attribute. container_names lists it as plain venue,
  // so the match rests on the parser giving the name without the attribute.
  d += "   <venue name=\"work\">\n      <run_if_user_active>0</run_if_user_active>\n"
       "      <cpu_usage_limit>50.000000</cpu_usage_limit>\n   </venue>\n"
       "</global_preferences>\n";
  // p_features is the longest value, several hundred characters. A value added to the document
  // should stay below the 1024 bytes of the text buffer in parse_document, terminator included.
  d += "<host_info>\n    <timezone>3600</timezone>\n"
       "    <domain_name>volunteer-desktop</domain_name>\n"
       "    <ip_addr>192.168.1.23</ip_addr>\n"
       "    <host_cpid>0123456789abcdef0123456789abcdef</host_cpid>\n"
       "    <p_ncpus>8</p_ncpus>\n    <p_vendor>GenuineIntel</p_vendor>\n"
       "    <p_model>Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz [Family 6 Model 158 Stepping 10]</p_model>\n"
       "    <p_features>fpu vme de pse tsc msr pae mce cx8 apic sep mtrr pge mca cmov pat pse36 clflush dts acpi mmx fxsr sse sse2 ss ht tm pbe syscall nx pdpe1gb rdtscp lm constant_tsc arch_perfmon pebs bts rep_good nopl xtopology nonstop_tsc cpuid aperfmperf pni pclmulqdq dtes64 monitor ds_cpl vmx smx est tm2 ssse3 sdbg fma cx16 xtpr pdcm pcid sse4_1 sse4_2 x2apic movbe popcnt aes xsave avx f16c rdrand lahf_lm abm 3dnowprefetch</p_features>\n"
       "    <p_fpops>4567890123.456789</p_fpops>\n"
       "    <p_iops>12345678901.234567</p_iops>\n"
       "    <p_membw>1000000000.000000</p_membw>\n"
       "    <p_calculated>1709000000.000000</p_calculated>\n"
       "    <p_vm_extensions_disabled>0</p_vm_extensions_disabled>\n"
       "    <m_nbytes>16716750848.000000</m_nbytes>\n"
       "    <m_cache>12582912.000000</m_cache>\n"
       "    <m_swap>2147483648.000000</m_swap>\n"
       "    <d_total>499963174912.000000</d_total>\n"
       "    <d_free>123456789012.000000</d_free>\n"
       "    <os_name>Darwin</os_name>\n"
       "    <os_version>10.6.8</os_version>\n"
       "    <product_name>MacBookPro8,1</product_name>\n"
       "    <virtualbox_version>5.2.44</virtualbox_version>\n"
       "    <coprocs>\n"
       "        <coproc_cuda>\n            <count>1</count>\n"
       "            <name>NVIDIA GeForce GTX 1060 6GB</name>\n"
       "            <available_ram>6370361344.000000</available_ram>\n"
       "            <peak_flops>4372992000000.000000</peak_flops>\n"
       "            <driver_version>47014</driver_version>\n"
       "            <opencl_platform_vendor>NVIDIA Corporation</opencl_platform_vendor>\n"
       "        </coproc_cuda>\n"
       "        <coproc_ati>\n            <count>0</count>\n"
       "            <name>none</name>\n        </coproc_ati>\n"
       "    </coprocs>\n</host_info>\n";
  d += "<proxy_info>\n    <socks_server_name></socks_server_name>\n"
       "    <socks_server_port>80</socks_server_port>\n"
       "    <http_server_name>proxy.example.net</http_server_name>\n"
       "    <http_server_port>3128</http_server_port>\n"
       "    <no_proxy>localhost,127.0.0.1</no_proxy>\n</proxy_info>\n";
  d += "</app_init_data>\n";
  return d;
}

// Element names read as numbers; every other leaf is read as text.
const std::set<std::string>& numeric_names() {
  // Built on the first call and kept for the life of the program, so later parses pay only for the
  // lookup. The 0 or 1 flags, such as using_sandbox and run_if_user_active, are not listed and so
  // go through the text path.
  static const std::set<std::string> names = {
      "major_version", "minor_version", "release", "app_version", "userid",
      "teamid", "hostid", "shm_key", "slot", "client_pid", "user_total_credit",
      "user_expavg_credit", "host_total_credit", "host_expavg_credit",
      "resource_share_fraction", "checkpoint_period", "fraction_done_start",
      "fraction_done_end", "gpu_device_num", "gpu_opencl_dev_index",
      "gpu_usage", "ncpus", "rsc_fpops_est", "rsc_fpops_bound",
      "rsc_memory_bound", "rsc_disk_bound", "computation_deadline",
      "wu_cpu_time", "starting_elapsed_time", "mod_time", "suspend_cpu_usage",
      "start_hour", "end_hour", "net_start_hour", "net_end_hour",
      "work_buf_min_days", "work_buf_additional_days", "max_ncpus_pct",
      "cpu_scheduling_period_minutes", "disk_interval", "disk_max_used_gb",
      "disk_max_used_pct", "disk_min_free_gb", "vm_max_used_pct",
      "ram_max_used_busy_pct", "ram_max_used_idle_pct", "idle_time_to_run",
      "max_bytes_sec_up", "max_bytes_sec_down", "cpu_usage_limit",
      "daily_xfer_limit_mb", "daily_xfer_period_days", "day_of_week",
      "timezone", "p_ncpus", "p_fpops", "p_iops", "p_membw", "p_calculated",
      "m_nbytes", "m_cache", "m_swap", "d_total", "d_free",
      "socks_server_port", "http_server_port", "max_jobs", "max_cpus",
      "memory_size_mb", "app_id", "count", "available_ram", "peak_flops",
      "driver_version", "width", "height", "fps"};
  return names;
}

// Names whose start tag is passed over, so that the next get_tag steps into their children. A
// container missing here would fall through to parse_str and be handled as a text leaf.
const std::set<std::string>& container_names() {
  static const std::set<std::string> names = {
      "app_init_data", "project_preferences", "apps_selected",
      "global_preferences", "day_prefs", "venue", "host_info", "coprocs",
      "coproc_cuda", "coproc_ati", "graphics", "proxy_info"};
  return names;
}

// A record parser's loop: numbers and text values through the typed
// helpers, containers stepped into. Returns the number of values read.
int parse_document(MIOFILE& mio) {
  XML_PARSER xp(&mio);
  // Reads up to the root's start tag, so the loop below begins with its first child. The -1 keeps
  // a wrong root apart from a document without values, which returns 0.
  if (!xp.parse_start("app_init_data")) return -1;
  char text[1024];
  double number;
  int values = 0;
  // Ends when get_tag returns nonzero, which is the only way out: the root's own end tag is
  // skipped like any other end tag.
  while (!xp.get_tag()) {
    // Text between elements has no name to look up. End tags such as /day_prefs arrive here
    // because the container's start tag was only stepped over.
    if (!xp.item_is_tag || xp.item[0] == '/') continue;
    // A copy, because xp.item belongs to the parser, and the helper below reads on with that
    // parser while it is given the name.
    const std::string name = xp.item;
    if (container_names().count(name)) continue;
    // ncpus is in the numeric set and goes to parse_double; p_vendor is in neither set and goes to
    // parse_str, which is told the size of text.
    bool ok = numeric_names().count(name)
                  ? xp.parse_double(name.c_str(), number)
                  : xp.parse_str(name.c_str(), text, sizeof(text));
    // A leaf that the helper turns down is left out of the count but does not stop the walk.
    if (ok) ++values;
  }
  return values;
}

// The document is built once, outside the timed loop. It has to outlive each MIOFILE, which reads
// from the string's own buffer.
void BM_PullParseInitDataFromMemory(benchmark::State& state) {
  const std::string doc = init_data_document();
  for (auto _ : state) {
    // A new MIOFILE in each pass starts at the first byte again; its setup is part of the measured
    // time.
    MIOFILE mio;
    mio.init_buf_read(doc.c_str());
    benchmark::DoNotOptimize(parse_document(mio));
  }
  state.SetBytesProcessed(state.iterations() * doc.size());
  state.counters["doc_bytes"] = static_cast<double>(doc.size());
}
BENCHMARK(BM_PullParseInitDataFromMemory);

void BM_PullParseInitDataFromFile(benchmark::State& state) {
  const std::string doc = init_data_document();
  // mkstemp replaces the six X characters in place, so the path must be a writable array, and
  // unlink later needs the name filled in here.
  char path[] = "/tmp/xml_bench.XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) {
    // SkipWithError marks the run as failed but does not leave the function, so the return is
    // needed too.
    state.SkipWithError("mkstemp failed");
    return;
  }
  // Wraps the descriptor from mkstemp instead of opening the path again. Closing f then closes fd
  // as well.
  FILE* f = fdopen(fd, "w+");
  fwrite(doc.data(), 1, doc.size(), f);
  fflush(f);
  for (auto _ : state) {
    // Goes back to the first byte and clears the end-of-file state of the previous pass. One open
    // stream serves all passes, so opening the file is not measured, but this rewind is.
    rewind(f);
    MIOFILE mio;
    mio.init_file(f);
    benchmark::DoNotOptimize(parse_document(mio));
  }
  fclose(f);
  unlink(path);
  state.SetBytesProcessed(state.iterations() * doc.size());
}
BENCHMARK(BM_PullParseInitDataFromFile);

// 64 KiB of text as a job description or a user name might hold: mostly
// ASCII, some markup characters and line breaks, a few UTF-8 letters.
std::string mixed_text() {
  // One piece is 88 bytes: 50 up to and including the first line break, 38 after it. Each accented
  // letter takes two bytes.
  const std::string piece =
      "Volunteer J\xC3\xA9r\xC3\xB4me & team <alpha> \"quoted\" 'text'\n"
      "path=/var/lib/tavri/slots/3\tvalue=42\r\n";
  std::string s;
  while (s.size() < 65536) s += piece;
  // Cuts the overshoot. 744 pieces give 65472 bytes, so a 745th is added, making 65560. The cut
  // keeps 64 bytes of it and falls inside the path, not inside a two-byte letter.
  s.resize(65536);
  return s;
}

void BM_XmlEscape64KiB(benchmark::State& state) {
  const std::string in = mixed_text();
  // Room for six output bytes per input byte, the length of &quot; or of a three-digit numeric
  // reference, plus 16: 65536 * 6 + 16 = 393232.
  std::vector<char> out(in.size() * 6 + 16);
  for (auto _ : state) {
    xml_escape(in.c_str(), out.data(), static_cast<int>(out.size()));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * in.size());
}
BENCHMARK(BM_XmlEscape64KiB);

void BM_XmlUnescape64KiB(benchmark::State& state) {
  const std::string in = mixed_text();
  std::vector<char> escaped(in.size() * 6 + 16);
  // Done once before the timed loop, so the figure below holds no escaping.
  xml_escape(in.c_str(), escaped.data(), static_cast<int>(escaped.size()));
  const size_t n = strlen(escaped.data());
  std::vector<char> work(n + 1);
  for (auto _ : state) {
    // Restored in each pass, since the previous one has already decoded the buffer. The n + 1
    // includes the terminator, and the cost of the copy is part of the figure.
    memcpy(work.data(), escaped.data(), n + 1);  // unescaping works in place
    xml_unescape(work.data());
    benchmark::DoNotOptimize(work.data());
  }
  // n is the escaped length, which is more than 65536, so bytes per second here and in the escape
  // benchmark rest on different sizes.
  state.SetBytesProcessed(state.iterations() * n);
}
BENCHMARK(BM_XmlUnescape64KiB);

}  // namespace
