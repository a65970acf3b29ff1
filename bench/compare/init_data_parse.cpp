// SPDX-License-Identifier: LGPL-3.0-or-later
// Reading the client's init data from its file: orvane's reader against
// libxml2's streaming reader and pugixml, each doing the same leaf work
// (every element value converted as a number or copied as text).
#include <libxml/xmlreader.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <unordered_set>

#include "api/init_data.h"
#include "bench/compare/compare.h"
#include "lib/miofile.h"

namespace {

// What a client writes for a task of a VM application: the task's fields,
// 400 application files, project and global preferences (about 50 items),
// the host description.
std::string document() {
  APP_INIT_DATA aid;
  aid.major_version = 7;
  aid.minor_version = 24;
  aid.release = 1;
  aid.app_version = 60208;
  snprintf(aid.app_name, sizeof aid.app_name, "vbox_science");
  snprintf(aid.user_name, sizeof aid.user_name, "J\xC3\xA9r\xC3\xB4me & friends");
  snprintf(aid.team_name, sizeof aid.team_name, "Volunteers & Co");
  snprintf(aid.project_dir, sizeof aid.project_dir,
           "/var/lib/tavri/projects/science.example.org");
  snprintf(aid.tavri_dir, sizeof aid.tavri_dir, "/var/lib/tavri");
  snprintf(aid.wu_name, sizeof aid.wu_name, "vm_job_2024_03_05_batch17_000123");
  snprintf(aid.result_name, sizeof aid.result_name,
           "vm_job_2024_03_05_batch17_000123_1");
  snprintf(aid.authenticator, sizeof aid.authenticator,
           "0123456789abcdef0123456789abcdef");
  aid.userid = 123456;
  aid.teamid = 4242;
  aid.hostid = 9876543;
  aid.slot = 3;
  aid.user_total_credit = 1234567.89;
  aid.rsc_fpops_est = 3.6e13;
  aid.rsc_memory_bound = 2147483648.0;
  aid.checkpoint_period = 600;
  aid.ncpus = 2;
  aid.project_preferences = strdup(
      "<max_jobs>2</max_jobs>\n<max_cpus>4</max_cpus>\n"
      "<memory_size_mb>2048</memory_size_mb>\n"
      "<color_scheme>Tahiti Sunset</color_scheme>\n");
  snprintf(aid.host_info.domain_name, sizeof aid.host_info.domain_name,
           "volunteer-desktop");
  snprintf(aid.host_info.p_vendor, sizeof aid.host_info.p_vendor,
           "GenuineIntel");
  snprintf(aid.host_info.p_model, sizeof aid.host_info.p_model,
           "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz");
  snprintf(aid.host_info.os_name, sizeof aid.host_info.os_name, "Darwin");
  aid.host_info.p_ncpus = 8;
  aid.host_info.m_nbytes = 16716750848.0;
  for (int i = 0; i < 400; ++i) {
    aid.app_files.push_back("vm_image_" + std::to_string(i) +
                            "_cernvm4_x86_64_part.vdi.gz");
  }
  // mkstemp overwrites the six X's in this array with the name it chose, so it must be a writable
  // array, and the later unlink finds the real name in it.
  char path[] = "/tmp/orvane_compare.XXXXXX";
  int fd = mkstemp(path);
  FILE* f = fdopen(fd, "w+");
  write_init_data_file(f, aid);
  // The same stream was just written, so its position is at the end. Rewinding flushes the output
  // and moves back to the start; without it the read loop would get nothing.
  rewind(f);
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  fclose(f);
  unlink(path);
  return text;
}

// Element names whose values are numbers, as the records read them.
std::unordered_set<std::string_view> numeric_names;
// Set once by setup and reopened by every pass of the three parse loops, so the file has to stay
// in place until the last measurement is over.
std::string path;
// Volatile stores count as observable, so the compiler cannot drop the conversions whose results
// nobody reads.
volatile double sink_number;
volatile size_t sink_text;

// Shared by the libxml2 and pugixml loops. The lookup makes a string_view over the name, so it
// allocates no string per element.
void leaf(const char* name, const char* value) {
  if (numeric_names.count(name)) {
    sink_number = strtod(value, nullptr);
  } else {
    char copy[1024];
    // Stops at 1023 bytes, which leaves room for the terminator; a longer value is cut there.
    size_t n = strnlen(value, sizeof copy - 1);
    memcpy(copy, value, n);
    copy[n] = 0;
    // For "vbox_science" this stores 12 + 118 ('v') = 130.
    sink_text = n + copy[0];
  }
}

void setup() {
  static std::string doc = document();
  // Static because numeric_names keeps only views into these strings. The set's nodes do not move
  // when it rehashes, so the views stay valid.
  static std::unordered_set<std::string> names;
  pugi::xml_document d;
  d.load_string(doc.c_str());
  // A std::function rather than a plain lambda, because the body has to call itself by name.
  std::function<void(pugi::xml_node)> walk = [&](pugi::xml_node n) {
    for (pugi::xml_node c : n.children()) {
      if (c.type() != pugi::node_element) continue;
      const char* v = c.child_value();
      char* end;
      strtod(v, &end);
      // Numeric means not empty and consumed to the last character by strtod. "4242" qualifies;
      // "0123456789abcdef" stops at the 'a' and stays text. One numeric occurrence is enough to
      // class the name for all its elements.
      if (*v && !*end) names.insert(c.name());
      walk(c);
    }
  };
  walk(d);
  for (const std::string& s : names) numeric_names.insert(s);
  char tmp[] = "/tmp/orvane_init_data.XXXXXX";
  int fd = mkstemp(tmp);
  if (write(fd, doc.data(), doc.size()) != static_cast<ssize_t>(doc.size())) {
    perror("write");
  }
  close(fd);
  path = tmp;
  fprintf(stderr, "init data document: %zu bytes\n", doc.size());
}

void orvane_parse(int calls) {
  for (int i = 0; i < calls; ++i) {
    FILE* f = fopen(path.c_str(), "r");
    APP_INIT_DATA aid;
    parse_init_data_file(f, aid);
    fclose(f);
  }
}

void libxml2_parse(int calls) {
  for (int i = 0; i < calls; ++i) {
    xmlTextReaderPtr r = xmlReaderForFile(path.c_str(), nullptr, 0);
    // Holds the most recent start tag, since a text node arrives as a separate event without its
    // element's name. The pointer belongs to the reader and lasts until that is freed.
    const char* name = "";
    // Read gives 1 for a node, 0 at the end and -1 on a parse error, so both of the latter end the
    // loop.
    while (xmlTextReaderRead(r) == 1) {
      int type = xmlTextReaderNodeType(r);
      if (type == XML_READER_TYPE_ELEMENT) {
        name = reinterpret_cast<const char*>(xmlTextReaderConstName(r));
      } else if (type == XML_READER_TYPE_TEXT) {
        leaf(name, reinterpret_cast<const char*>(xmlTextReaderConstValue(r)));
      }
    }
    xmlFreeTextReader(r);
  }
}

void pugi_walk(pugi::xml_node n) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    pugi::xml_node text = c.first_child();
    // An element without children yields a null node, whose type is not node_pcdata, so it is
    // skipped here.
    if (text.type() == pugi::node_pcdata) leaf(c.name(), text.value());
    pugi_walk(c);
  }
}

void pugixml_parse(int calls) {
  for (int i = 0; i < calls; ++i) {
    // A new document per pass, so building and freeing the whole tree is part of the measured
    // cost.
    pugi::xml_document d;
    d.load_file(path.c_str());
    pugi_walk(d);
  }
}

}  // namespace

void init_data_rows(const RUN_SIZE& size, std::vector<ROW>& rows) {
  setup();
  TIMED t;
  t.measure = "init data parse from its file (libxml2 reader)";
  t.calls = 200;
  t.orvane = orvane_parse;
  t.reference = libxml2_parse;
  t.goal_ratio = 0.5;
  t.goal = "≤ 0.5 (2× faster)";
  rows.push_back(run_timed(t, size));

  // The call count and orvane's loop carry over from the first row; only the label, the reference
  // and the goal change.
  t.measure = "init data parse from its file (pugixml)";
  t.reference = pugixml_parse;
  t.goal_ratio = 1.5;
  t.goal = "≤ 1.5";
  rows.push_back(run_timed(t, size));
  unlink(path.c_str());
}
