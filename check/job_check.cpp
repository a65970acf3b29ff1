// SPDX-License-Identifier: LGPL-3.0-or-later
#include "check/job_check.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "api/init_data.h"
#include "check/job_elements.h"
#include "check/stderr_redirect.h"
#include "check/vbox_os_types.h"
#include "lib/filesys.h"
#include "lib/miofile.h"
#include "lib/parse.h"

namespace {

// Checks a job description by putting it through orvane's own parser and comparing what went in
// with what came out. check_job parses the whole file into result.job and then drives a CHECKER
// over the same text. Its walk judges one element at a time and records places and counts, which
// cross_checks needs for the rules between elements, so walk has to come first. Checks of
// neighbouring files and host memory follow where asked for, and the findings are sorted by
// position at the end.
constexpr int kMaxPort = 65535;
// The texts of the findings spell out 1024, 65535 and 4 MB themselves, so a changed constant needs
// its message changed too.
constexpr int kFirstUnprivilegedPort = 1024;
constexpr double kVirtualBoxMinimumMb = 4;

std::string format_number(double v) {
  char buf[64];
  snprintf(buf, sizeof(buf), "%g", v);
  return buf;
}

// Lets orvane's parser read `element` (one child of vbox_job, as text)
// into `job`, which keeps whatever the element does not set.
void parse_into(VBOX_JOB& job, const std::string& element) {
  // The job parser wants a complete document, so the lone element gets a root of its own. doc has
  // to live until the parse is over, because mf reads from its buffer.
  std::string doc = "<vbox_job>" + element + "</vbox_job>";
  MIOFILE mf;
  mf.init_buf_read(doc.c_str(), doc.size());
  STDERR_REDIRECT quiet;
  job.parse(mf);
}

// The same for one child of a port_forward element.
void parse_rule_into(VBOX_PORT_FORWARD& rule, const std::string& children) {
  // Only the end tag is added: rule.parse takes over after the start tag has been read, so the
  // children stand at the front and the end tag closes them.
  std::string doc = children + "</port_forward>";
  MIOFILE mf;
  mf.init_buf_read(doc.c_str(), doc.size());
  XML_PARSER xp(&mf);
  STDERR_REDIRECT quiet;
  rule.parse(xp);
}

// Whether orvane's parser refuses `element` for `field`. A refused value
// leaves the field as it was, whatever that was: parsing onto two
// different values tells a refusal from a read. `value` gets what was read.
template <typename T>
bool refused(const std::string& element, T VBOX_JOB::*field, T one, T other,
             T& value) {
  // With the probes 1 and 2, the text abc leaves a at 1 and b at 2; they differ, so it was
  // refused. The text 7 makes both 7. Even the text 1 works, as it sets both to 1. After a
  // refusal, value is just the first probe and says nothing about the element.
  VBOX_JOB a, b;
  a.*field = one;
  b.*field = other;
  parse_into(a, element);
  parse_into(b, element);
  value = a.*field;
  return a.*field != b.*field;
}

// The text between an element's start and end tag ("" for <name/>).
std::string element_value(const std::string& element) {
  // Takes the raw text, with entities left as written. The end tag is searched from the back, so a
  // port_forward element yields all its children as one string.
  size_t open_end = element.find('>');
  size_t close = element.rfind("</");
  if (open_end == std::string::npos || close == std::string::npos ||
      close < open_end) {
    return "";
  }
  return element.substr(open_end + 1, close - open_end - 1);
}

// The element's value as the parser decodes it (entities, CDATA).
std::string decoded_value(const std::string& name, const std::string& element) {
  MIOFILE mf;
  mf.init_buf_read(element.c_str(), element.size());
  XML_PARSER xp(&mf);
  std::string value;
  if (!xp.get_tag() && xp.item_is_tag) xp.parse_string(name.c_str(), value);
  return value;
}

// Looks at the character before the final '>'. A start tag followed at once by its end tag is
// therefore not empty in this sense, and the callers word the two cases differently. The size test
// keeps size() - 2 from wrapping round.
bool is_empty_element(const std::string& element) {
  return element.size() >= 2 && element[element.size() - 2] == '/';
}

std::string shown(const std::string& value) {
  const size_t kShown = 40;
  if (value.size() <= kShown) return "'" + value + "'";
  return "'" + value.substr(0, kShown) + "...'";
}

// Counts the letters to insert, delete or replace to turn a into b, keeping a single row of the
// usual table. From ab to b the row starts as 0 1, becomes 1 1 after the a and 2 1 after the b, so
// the answer is 1.
size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // row[j] still belongs to the previous row here, while row[j - 1] is already the current
      // one. The old value is saved because it is the diagonal neighbour of the next column.
      size_t above = row[j];
      size_t substitute = diagonal + (a[i - 1] == b[j - 1] ? 0 : 1);
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, substitute});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Where the byte at `offset` of `text` is: line and column from 1.
void place_of(const std::string& text, size_t offset, int& line, int& column) {
  offset = std::min(offset, text.size());
  line = 1 + static_cast<int>(std::count(text.begin(), text.begin() + offset, '\n'));
  size_t line_start = text.rfind('\n', offset == 0 ? 0 : offset - 1);
  line_start = line_start == std::string::npos || line_start >= offset ? 0 : line_start + 1;
  column = static_cast<int>(offset - line_start) + 1;
}

// A start tag as written, split into its name and its attribute text.
struct RAW_TAG {
  std::string name;
  std::string attributes;  // "" when it has none
};

// The tag that starts at `text[start]` ('<'), up to its '>'.
RAW_TAG raw_tag(const std::string& text, size_t start) {
  RAW_TAG tag;
  size_t end = text.find('>', start);
  std::string inside = text.substr(start + 1, end == std::string::npos
                                                  ? std::string::npos
                                                  : end - start - 1);
  if (!inside.empty() && inside.back() == '/') inside.pop_back();
  size_t blank = inside.find_first_of(" \t\r\n");
  tag.name = inside.substr(0, blank);
  if (blank != std::string::npos) {
    size_t first = inside.find_first_not_of(" \t\r\n", blank);
    size_t last = inside.find_last_not_of(" \t\r\n");
    if (first != std::string::npos) {
      tag.attributes = inside.substr(first, last - first + 1);
    }
  }
  return tag;
}

// Where the root element's start tag begins, past the XML declaration,
// comments and other markup; npos when there is none.
size_t root_tag_start(const std::string& text) {
  size_t at = 0;
  while ((at = text.find('<', at)) != std::string::npos) {
    // Tested before the plain '<!' case, which a comment also matches: a comment may contain '>'
    // and ends only at its own closing marker.
    if (text.compare(at, 4, "<!--") == 0) {
      at = text.find("-->", at);
    } else if (text.compare(at, 2, "<?") == 0 || text.compare(at, 2, "<!") == 0) {
      at = text.find('>', at);
    } else {
      return at;
    }
    if (at == std::string::npos) return at;
  }
  return at;
}

// Words about the case orvane's reader cannot take: a "/" inside an
// attribute value of the root tag ends up in the tag's name.
std::string root_attribute_problem(const std::string& text) {
  size_t start = root_tag_start(text);
  if (start == std::string::npos) return "";
  RAW_TAG root = raw_tag(text, start);
  if (root.name != "vbox_job" || root.attributes.find('/') == std::string::npos) {
    return "";
  }
  int line, column;
  place_of(text, start, line, column);
  // Starts with line and column but no path; check_job puts the path and a colon in front, as in
  // job.xml:2:1.
  return std::to_string(line) + ":" + std::to_string(column) +
         ": the root tag <vbox_job> has the attribute " + shown(root.attributes) +
         " with a \"/\" in its value: orvane's reader does not take a \"/\" "
         "inside an attribute value, so it does not recognise the root tag and "
         "would end the job with status -112; remove the attribute";
}

// Whether an element's name speaks of CPUs (vm_cpus, number_of_cores, ...).
bool mentions_cpus(const std::string& name) {
  static const std::set<std::string> words = {
      "cpu", "cpus", "ncpus", "vcpu", "vcpus", "core", "cores", "ncores",
      "processor", "processors", "nprocessors", "threads", "nthreads"};
  std::string word;
  // Runs one step past the last letter so that the final word is tested too. Words must match
  // whole: vm_ncpus matches through ncpus, cpuset does not.
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '_' || name[i] == '-') {
      if (words.count(word)) return true;
      word.clear();
    } else {
      word += static_cast<char>(tolower(static_cast<unsigned char>(name[i])));
    }
  }
  return false;
}

// Holds the text and the result by reference, so both must outlive the checker. One object serves
// one file, since the places and counts are not reset.
class CHECKER {
 public:
  CHECKER(const std::string& job_path, const std::string& text,
          JOB_CHECK_RESULT& result)
      : job_path_(job_path), text_(text), result_(result) {}

  // Walks the children of vbox_job as orvane's parser meets them.
  void walk(const std::string& text);
  void cross_checks();
  void files_beside_the_job();
  void host_limits(const APP_INIT_DATA& aid);

 private:
  // A finding about the element being read (`place_`), or, from the
  // checks of the whole job, about where the element last was.
  void add(const std::string& subject, const std::string& text) {
    JOB_FINDING f{subject, text};
    size_t offset = place_;
    if (offset == kNowhere) {
      // The subject is the key, so a finding about the whole job gets a place only if its subject
      // names an element that occurred.
      auto it = places_.find(subject);
      if (it != places_.end()) offset = it->second;
    }
    if (offset != kNowhere) place_of(text_, offset, f.line, f.column);
    result_.findings.push_back(f);
  }
  // An attribute, which orvane's reader skips (or, with a "/", misreads);
  // true when the element is lost to it.
  bool check_attributes(const std::string& name, const RAW_TAG& tag);

  static constexpr size_t kNowhere = std::string::npos;
  void unknown(const std::string& name, const std::vector<std::string>& known,
               const std::string& where);
  void check_element(const JOB_ELEMENT& e, const std::string& element);
  void check_text(const JOB_ELEMENT& e, const std::string& value);
  void check_real(const JOB_ELEMENT& e, const std::string& element);
  void check_integer(const JOB_ELEMENT& e, const std::string& element);
  void check_flag(const JOB_ELEMENT& e, const std::string& element);
  void check_list(const JOB_ELEMENT& e, const std::string& element);
  void check_port_forward(const std::string& element);
  void check_port(const std::string& subject, const char* what, int port);
  // Reports a file name that orvane refuses; true when it did.
  bool refused_name(const JOB_ELEMENT& e, const std::string& element);
  bool beside_the_job(const std::string& name) const;

  std::string job_path_;
  const std::string& text_;
  JOB_CHECK_RESULT& result_;
  size_t place_ = kNowhere;               // start of the tag being read
  std::map<std::string, size_t> places_;  // element -> start of its last tag
  std::map<std::string, int> seen_;
  size_t rules_wanted_ = 0;   // port-forward rules the elements ask for
  bool cap_reported_ = false;  // a single range already met the job's cap
};

std::vector<std::string> element_names() {
  std::vector<std::string> names;
  for (const JOB_ELEMENT& e : job_elements()) names.push_back(e.name);
  return names;
}

void CHECKER::unknown(const std::string& name,
                      const std::vector<std::string>& known,
                      const std::string& where) {
  std::string text = "unknown element" + where + ", ignored by orvane";
  std::string near = nearest_name(name, known);
  if (!near.empty()) text += "; did you mean " + near + "?";
  if (where.empty() && mentions_cpus(name)) {
    text += "; the job file does not set the VM's CPUs: orvane gives the VM "
            "the CPUs the client gives the task (--nthreads, or ncpus in "
            "init_data.xml; 1 by default, at most 32)";
  }
  add(name, text);
}

bool CHECKER::check_attributes(const std::string& name, const RAW_TAG& tag) {
  if (tag.attributes.empty()) return false;
  // Comes before the milder case because here the element itself is lost: after true, walk does
  // not check its value.
  if (tag.attributes.find('/') != std::string::npos) {
    add(name, "the attribute " + shown(tag.attributes) +
                  " has a \"/\" in its value: orvane's reader takes the \"/\" "
                  "into the tag, does not see <" + name +
                  "> and ignores the element; remove the attribute");
    return true;
  }
  add(name, "the attribute " + shown(tag.attributes) +
                " is ignored: orvane reads only the element's value" +
                (name == "memory_size_mb" ? std::string(", in MB") : ""));
  return false;
}

void CHECKER::walk(const std::string& text) {
  MIOFILE mf;
  mf.init_buf_read(text.c_str(), text.size());
  XML_PARSER xp(&mf);
  if (!xp.parse_start("vbox_job")) return;
  const std::vector<std::string> known = element_names();
  // Unknown elements whose end tag is still to come. orvane reads on
  // inside them, so a known element nested in one still counts.
  std::vector<std::string> open_unknown;
  while (!xp.get_tag()) {
    if (!xp.item_is_tag) {
      if (open_unknown.empty()) {
        add("vbox_job", "stray text " + shown(xp.item) + ", ignored");
      }
      continue;
    }
    std::string tag = xp.item;
    if (tag == "/vbox_job") return;
    if (tag.empty() || tag[0] == '?' || tag[0] == '!') continue;
    // The place is worked out from the cursor, which has just passed the tag. If the start tag of
    // vbox_job takes the first 10 bytes and a self-closing boot_iso the next 11, the cursor is at
    // 21, and the search back from 20 finds the '<' at 10.
    size_t read_to = static_cast<size_t>(mf.in_cursor - text.c_str());
    place_ = text.rfind('<', read_to == 0 ? 0 : read_to - 1);
    if (tag[0] != '/') {
      RAW_TAG raw = raw_tag(text, place_);
      places_[raw.name] = place_;
      if (check_attributes(raw.name, raw)) {
        // Its value and end tag are then read as stray: one finding is enough.
        if (xp.item[strlen(xp.item) - 1] == '/' &&
            text[text.find('>', place_) - 1] != '/') {
          open_unknown.push_back(raw.name);
        }
        continue;
      }
    }
    // End tags of known elements are consumed by copy_element below, so those arriving here close
    // an unknown element or nothing. Only the innermost open one can match.
    if (tag[0] == '/') {
      std::string name = tag.substr(1);
      if (!open_unknown.empty() && open_unknown.back() == name) {
        open_unknown.pop_back();
      } else {
        add(name, "end tag </" + name + "> without its start tag, ignored");
      }
      continue;
    }
    bool empty = tag.back() == '/';
    std::string name = empty ? tag.substr(0, tag.size() - 1) : tag;
    const JOB_ELEMENT* e = find_job_element(name);
    if (e == nullptr) {
      unknown(name, known, "");
      if (!empty) open_unknown.push_back(name);
      continue;
    }
    std::string element;
    // Copies the element with its tags and moves the parser past it, so the children of a
    // port_forward do not come up in this loop. Without an end tag there is no point from which to
    // go on.
    if (xp.copy_element(element) != 0) {
      add(name, "no end tag </" + name + ">");
      return;
    }
    check_element(*e, element);
  }
  place_ = kNowhere;
}

void CHECKER::check_element(const JOB_ELEMENT& e, const std::string& element) {
  int count = ++seen_[e.name];
  bool repeatable =
      e.kind == ELEMENT_KIND::kList || e.kind == ELEMENT_KIND::kPortForward;
  // Fires at exactly the second occurrence, so five copies still give one finding. Lists and port
  // forwards gather their values and may repeat.
  if (count == 2 && !repeatable) {
    add(e.name, "given more than once; orvane keeps the last value");
  }
  switch (e.kind) {
    case ELEMENT_KIND::kText: {
      VBOX_JOB job;
      // A control character that XML 1.0 does not allow in a document, so no proper value equals
      // it. If the field still holds it after the parse, the element was refused.
      const std::string unset("\x01");
      job.*e.text = unset;
      parse_into(job, element);
      if (job.*e.text != unset) {
        check_text(e, job.*e.text);
      } else if (!refused_name(e, element)) {
        // refused_name has found nothing wrong with the name, which leaves its length. Had it
        // found something, its own finding would stand alone.
        add(e.name, "value too long for orvane; the element is ignored");
      }
      break;
    }
    case ELEMENT_KIND::kReal:
      check_real(e, element);
      break;
    case ELEMENT_KIND::kInteger:
      check_integer(e, element);
      break;
    case ELEMENT_KIND::kFlag:
      check_flag(e, element);
      break;
    case ELEMENT_KIND::kList:
      check_list(e, element);
      break;
    case ELEMENT_KIND::kPortForward:
      check_port_forward(element);
      break;
  }
}

void CHECKER::check_text(const JOB_ELEMENT& e, const std::string& value) {
  const std::string name = e.name;
  // An empty name is left to cross_checks, which reports it together with a missing one.
  if (name == "os_name" && !value.empty() && !is_virtualbox_os_type(value)) {
    std::string near = nearest_name(value, virtualbox_os_types());
    add(name, shown(value) +
                  " is not a guest OS type VirtualBox knows (VBoxManage list "
                  "ostypes): VirtualBox 5 refuses to create the VM, later "
                  "ones make it an unknown OS" +
                  (near.empty() ? std::string() : "; did you mean " + near + "?"));
  } else if (name == "vm_disk_controller_type") {
    // The table is in lower case and the value is folded to match, so SATA and sata both pass. An
    // empty value is reported too.
    static const std::set<std::string> types = {
        "ide", "sata", "scsi", "sas", "floppy", "usb", "pcie", "virtio"};
    std::string lower = value;
    for (char& c : lower) c = static_cast<char>(tolower(c));
    if (!types.count(lower)) {
      add(name, shown(value) +
                    " is not a VirtualBox storage bus (ide, sata, scsi, "
                    "sas, floppy, usb, pcie, virtio)");
    }
  } else if (name == "vm_disk_controller_model") {
    static const std::set<std::string> models = {
        "lsilogic", "lsilogicsas", "buslogic", "intelahci", "piix3", "piix4",
        "ich6",     "i82078",      "usb",      "nvme",      "virtio"};
    std::string lower = value;
    for (char& c : lower) c = static_cast<char>(tolower(c));
    if (!models.count(lower)) {
      add(name, shown(value) +
                    " is not a VirtualBox controller model (PIIX3, PIIX4, "
                    "ICH6, IntelAhci, LsiLogic, LSILogicSAS, BusLogic, "
                    "I82078, USB, NVMe, VirtIO)");
    }
  }
}

bool CHECKER::refused_name(const JOB_ELEMENT& e, const std::string& element) {
  if (!e.names_shared_file) return false;
  // The rule is applied to the decoded name, because an entity may stand for the character that
  // breaks it.
  std::string value = decoded_value(e.name, element);
  const char* problem = job_file_name_problem(value);
  if (problem == nullptr) return false;
  add(e.name, (value.empty() ? std::string("the name") : shown(value)) + " " +
                  problem + "; orvane refuses it and ignores the element");
  return true;
}

void CHECKER::check_real(const JOB_ELEMENT& e, const std::string& element) {
  double v;
  bool no = refused(element, e.real, 1.5, 2.5, v);
  std::string value = element_value(element);
  // The default is read from a freshly made VBOX_JOB, so the message follows a changed default by
  // itself.
  std::string keeps = "orvane ignores it and keeps " +
                      format_number(VBOX_JOB().*e.real);
  if (no) {
    char* end = nullptr;
    // The parser only refuses, so strtod is run on the same text to name the reason. 12abc stops
    // at the a and is not a number; 1e999 is used up whole but gives infinity; a finite number
    // that was still refused is called out of range.
    double number_read = strtod(value.c_str(), &end);
    bool number = !value.empty() && end != nullptr && *end == '\0';
    if (is_empty_element(element)) {
      add(e.name, "has no value; " + keeps);
    } else if (number && !std::isfinite(number_read)) {
      add(e.name, shown(value) + " is not a finite number; " + keeps);
    } else if (number) {
      add(e.name, shown(value) + " is out of range; " + keeps);
    } else {
      add(e.name, shown(value) + " is not a number; " + keeps);
    }
    return;
  }
  const std::string name = e.name;
  if (value.empty()) {
    add(name, "is empty and reads as 0");
  } else if (v < 0) {
    add(name, format_number(v) + " is negative");
  } else if (name == "memory_size_mb" && v > 0 && v < 1) {
    add(name, format_number(v) + " MB is less than 1 MB; the VM gets 0 MB");
  } else if (name == "minimum_heartbeat_interval" && v == 0) {
    add(name, "0 makes orvane check the heartbeat file every second");
  }
}

void CHECKER::check_integer(const JOB_ELEMENT& e, const std::string& element) {
  int port;
  bool no = refused(element, e.integer, 1, 2, port);
  std::string value = element_value(element);
  std::string keeps = "orvane ignores it and keeps " +
                      std::to_string(VBOX_JOB().*e.integer);
  if (no) {
    if (is_empty_element(element)) {
      add(e.name, "has no value; " + keeps);
    } else {
      add(e.name, shown(value) + " is not an integer in range; " + keeps);
    }
    return;
  }
  if (value.empty()) {
    add(e.name, "is empty and reads as 0");
    return;
  }
  if (std::string(e.name) == "pf_host_port") {
    add(e.name,
        "has no effect: orvane chooses the host port itself (and keeps it in "
        "vbox_checkpoint.xml)");
    return;
  }
  // Whatever integer element gets this far is judged as a port, so one with another meaning needs
  // a branch of its own above.
  check_port(e.name, "port", port);
}

void CHECKER::check_flag(const JOB_ELEMENT& e, const std::string& element) {
  bool on;
  // A bool has just two values, and the probes are both of them: if the results differ, the
  // element set neither.
  if (refused(element, e.flag, false, true, on)) {
    std::string value = element_value(element);
    add(e.name, (value.empty() ? std::string("an empty value")
                               : shown(value)) +
                    " is not a flag; write <" + e.name +
                    "/> (or 1, or 0); orvane ignores it and the flag stays "
                    "off");
    return;
  }
  if (std::string(e.name) == "enable_prel" && on) {
    add(e.name, "has no effect");
  }
}

void CHECKER::check_list(const JOB_ELEMENT& e, const std::string& element) {
  // A new job starts with empty lists, so an entry after the parse proves that the element was
  // taken.
  VBOX_JOB job;
  parse_into(job, element);
  bool taken = e.uploads ? !job.intermediate_uploads.empty()
                         : !(job.*e.list).empty();
  if (!taken && !refused_name(e, element)) {
    add(e.name, "value too long for orvane; the element is ignored");
  }
}

void CHECKER::check_port(const std::string& subject, const char* what,
                         int port) {
  // 0 is reported here as well. check_port_forward therefore calls this only for ports other than
  // 0, having its own words for a missing one.
  if (port < 1 || port > kMaxPort) {
    add(subject, std::string(what) + " " + std::to_string(port) +
                     " is not a TCP port (1 to 65535)");
  }
}

void CHECKER::check_port_forward(const std::string& element) {
  const std::string subject = "port_forward";
  std::string children = element_value(element);
  if (is_empty_element(element)) children.clear();

  // Each child, on its own, onto two different rules.
  MIOFILE mf;
  // A separate parser over the children alone. It does not move place_, so the findings made here
  // point at the port_forward tag.
  mf.init_buf_read(children.c_str(), children.size());
  XML_PARSER xp(&mf);
  bool nports_given = false;
  while (!xp.get_tag()) {
    if (!xp.item_is_tag) continue;
    std::string tag = xp.item;
    if (tag.empty() || tag[0] == '/') continue;
    // rule.nports alone cannot show whether a 0 was written or nports was left out, so this is
    // noted for the finding below.
    if (tag == "nports" || tag == "nports/") nports_given = true;
    bool empty = tag.back() == '/';
    std::string name = empty ? tag.substr(0, tag.size() - 1) : tag;
    const std::vector<std::string>& known = port_forward_children();
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      unknown(name, known, " in port_forward");
      continue;
    }
    std::string child;
    if (xp.copy_element(child) != 0) break;
    VBOX_PORT_FORWARD a, b;
    // The two-probe test of refused, written out because these fields belong to a rule. All can be
    // set together, as only the child's own field is compared.
    a.host_port = a.guest_port = a.nports = 1;
    b.host_port = b.guest_port = b.nports = 2;
    a.is_remote = false;
    b.is_remote = true;
    parse_rule_into(a, child);
    parse_rule_into(b, child);
    // nports is the fallback of this chain, so a new name in port_forward_children needs a branch
    // of its own here.
    bool refused = name == "is_remote" ? a.is_remote != b.is_remote
                   : name == "host_port" ? a.host_port != b.host_port
                   : name == "guest_port" ? a.guest_port != b.guest_port
                                          : a.nports != b.nports;
    if (refused) {
      std::string value = element_value(child);
      add(subject, name + " " + shown(value) +
                       (name == "is_remote" ? " is not a flag"
                                            : " is not an integer in range") +
                       "; orvane ignores it");
    }
  }

  // The whole rule, as orvane reads it and as it adds it to the job.
  VBOX_PORT_FORWARD rule;
  // rule shows the numbers as read, job shows how many single rules they turned into. The findings
  // on cut ranges come from comparing the two.
  parse_rule_into(rule, children);
  VBOX_JOB job;
  parse_into(job, element);
  const int added = static_cast<int>(job.port_forwards.size());
  if (rule.host_port == 0) {
    add(subject, "has no host_port; orvane adds the rule with host port 0");
  }
  if (rule.guest_port == 0) {
    add(subject, "has no guest_port; orvane adds the rule with guest port 0");
  }
  if (rule.nports < 0) {
    add(subject, "nports " + std::to_string(rule.nports) +
                     " is negative; orvane adds no rule");
    return;
  }
  if (rule.nports == 0 && nports_given) {
    add(subject, "nports 0 still forwards one port: orvane reads 0 as a "
                 "single rule; leave the port_forward out to forward none");
  }
  const int wanted = rule.nports == 0 ? 1 : rule.nports;
  // How many rules the port numbers leave room for: a range stops at the
  // last port.
  int room = wanted;
  if (rule.nports > 0) {
    int top = std::max(rule.host_port, rule.guest_port);
    // The higher port decides, as it reaches 65535 first. With host port 65530, guest port 8080
    // and nports 10, room is 65535 - 65530 + 1 = 6. A negative port leaves no room, and a port
    // above 65535 makes the sum 0 or less, which max turns into 0.
    room = std::min(rule.host_port, rule.guest_port) < 0
               ? 0
               : std::max(0, std::min(wanted, kMaxPort - top + 1));
  }
  // Adds what the port numbers allow, not what was asked for, so that cross_checks puts only the
  // remaining shortfall down to the job's cap.
  rules_wanted_ += room;
  if (room < wanted) {
    add(subject, "the range of " + std::to_string(rule.nports) +
                     " ports from host port " + std::to_string(rule.host_port) +
                     " to guest port " + std::to_string(rule.guest_port) +
                     " is cut after " + std::to_string(room) +
                     " rules: ports end at 65535");
    return;
  }
  // The range fits the port numbers and was parsed in a job of its own, so the shortfall is put
  // down to the cap, and added is that cap. The flag keeps cross_checks from reporting it again.
  if (added < room) {
    cap_reported_ = true;
    add(subject, "the range of " + std::to_string(rule.nports) +
                     " ports is cut after " + std::to_string(added) +
                     " rules: orvane forwards at most " +
                     std::to_string(added) + " ports in a job");
    return;
  }
  if (rule.host_port != 0) check_port(subject, "host port", rule.host_port);
  if (rule.guest_port != 0) check_port(subject, "guest port", rule.guest_port);
  if (rule.host_port > 0 && rule.host_port < kFirstUnprivilegedPort) {
    add(subject, "host port " + std::to_string(rule.host_port) +
                     " is below 1024: only a privileged user may listen on "
                     "it, so VirtualBox cannot forward it for a volunteer");
  }
}

void CHECKER::cross_checks() {
  // walk may return with place_ still on its last tag. Clearing it makes add look up the place by
  // subject, so the subjects below are the element names as the file writes them.
  place_ = kNowhere;
  const VBOX_JOB& job = result_.job;
  if (!job.enable_network) {
    if (!job.port_forwards.empty()) {
      add("port_forward",
          "forwards nothing: orvane sets up port forwards only with "
          "enable_network");
    }
    if (job.pf_guest_port != 0) {
      add("pf_guest_port",
          "forwards nothing: orvane sets up port forwards only with "
          "enable_network");
    }
    if (job.network_bridged_mode) {
      add("network_bridged_mode",
          "has no effect without enable_network: the VM's cable stays "
          "unplugged");
    }
  }
  // Catches ranges that fit one by one but together pass the cap: fewer rules arrived than walk
  // added up.
  if (job.port_forwards.size() < rules_wanted_ && !cap_reported_) {
    add("port_forward",
        "the job asks for " + std::to_string(rules_wanted_) +
            " forwarded ports; orvane forwards at most " +
            std::to_string(job.port_forwards.size()) +
            " and drops the rules after those");
  }
  std::map<int, int> host_ports;
  for (const VBOX_PORT_FORWARD& pf : job.port_forwards) {
    // Fires when the count reaches 2, so host port 8080 given three times yields one finding. Port
    // 0 is left out, as it already has a finding of its own.
    if (pf.host_port != 0 && ++host_ports[pf.host_port] == 2) {
      add("port_forward", "host port " + std::to_string(pf.host_port) +
                              " is forwarded more than once; VirtualBox "
                              "refuses the second rule");
    }
  }
  if (!job.enable_shared_directory) {
    const char* why =
        "needs enable_shared_directory: without it the guest has no shared "
        "directory to write or read this file";
    const std::pair<const char*, const std::string*> names[] = {
        {"fraction_done_filename", &job.fraction_done_filename},
        {"heartbeat_filename", &job.heartbeat_filename},
        {"completion_trigger_file", &job.completion_trigger_file},
        {"temporary_exit_trigger_file", &job.temporary_exit_trigger_file},
    };
    for (const auto& n : names) {
      if (!n.second->empty()) add(n.first, why);
    }
    if (!job.copy_to_shared.empty()) add("copy_to_shared", why);
    if (!job.trickle_trigger_files.empty()) add("trickle_trigger_file", why);
    if (!job.intermediate_uploads.empty()) {
      add("intermediate_upload_file", why);
    }
    if (job.copy_cmdline_to_shared) add("copy_cmdline_to_shared", why);
    if (job.enable_scratch_directory) {
      add("enable_scratch_directory",
          "needs enable_shared_directory: only then does orvane create the "
          "scratch directory, and VirtualBox refuses to share a missing one");
    }
  }
  if (!job.enable_isocontextualization) {
    if (job.enable_cache_disk) {
      add("enable_cache_disk",
          "has no effect without enable_isocontextualization: the cache disk "
          "is attached only beside the ISO image");
    }
    if (job.boot_iso) {
      add("boot_iso",
          "has no effect without enable_isocontextualization: no ISO image "
          "is attached");
    }
  }
  if (job.os_name.empty()) {
    add("os_name", "missing: VirtualBox needs the guest's OS type");
  }
  // The branches exclude each other, so memory gets at most one finding here. places_ tells a
  // written value from a missing one: a written 0.5 takes the first branch, a missing element that
  // leaves the size below 1 the second, 3 the third, and 4 none.
  if (places_.count("memory_size_mb") && job.memory_size_mb < 1) {
    add("memory_size_mb",
        format_number(job.memory_size_mb) +
            " MB: a VM needs memory; the job fails before the VM starts "
            "(\"Invalid memory size for VM.\") unless the client gives "
            "--memory_size_mb");
  } else if (job.memory_size_mb < 1) {
    add("memory_size_mb",
        "missing or below 1: the VM gets no memory and the job fails before "
        "the VM starts (unless the client gives --memory_size_mb)");
  } else if (job.memory_size_mb < kVirtualBoxMinimumMb) {
    add("memory_size_mb", format_number(job.memory_size_mb) +
                              " MB is below VirtualBox's least of 4 MB: "
                              "VirtualBox refuses it and the job fails");
  }
}

bool CHECKER::beside_the_job(const std::string& name) const {
  // jobs/a.xml gives jobs, a.xml gives the current directory, and /a.xml gives an empty dir, which
  // with the slash added below becomes a path from the root.
  size_t slash = job_path_.rfind('/');
  std::string dir = slash == std::string::npos ? "." : job_path_.substr(0, slash);
  return tavri_file_exists((dir + "/" + name).c_str());
}

void CHECKER::files_beside_the_job() {
  const VBOX_JOB& job = result_.job;
  if (job.enable_isocontextualization) {
    if (!beside_the_job("vm_isocontext.iso")) {
      add("enable_isocontextualization",
          "the ISO image vm_isocontext.iso is not beside the job file");
    }
    if (job.enable_cache_disk && !beside_the_job("vm_cache.vdi")) {
      add("enable_cache_disk",
          "the cache disk vm_cache.vdi is not beside the job file");
    }
  } else if (!beside_the_job("vm_image.vdi")) {
    // The subject is a file and not an element of the job, so the finding normally has no place
    // and is listed last.
    add("vm_image.vdi", "the disk image is not beside the job file");
  }
  for (const std::string& name : job.copy_to_shared) {
    if (!beside_the_job(name)) {
      add("copy_to_shared", shown(name) + " is not beside the job file");
    }
  }
}

void CHECKER::host_limits(const APP_INIT_DATA& aid) {
  // 8589934592 bytes give 8192 MB. A size of 0 counts as unknown and is not compared; only the
  // message rounds down.
  const double host_mb = aid.host_info.m_nbytes / (1024.0 * 1024.0);
  if (host_mb > 0 && result_.job.memory_size_mb > host_mb) {
    add("memory_size_mb",
        format_number(result_.job.memory_size_mb) +
            " MB is more than the host's memory (" +
            format_number(std::floor(host_mb)) + " MB in the init data)");
  }
}

bool read_file(const std::string& path, std::string& out) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  char buf[65536];
  size_t n;
  out.clear();
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  // fread returns 0 both at the end and on an error, so ferror has to decide, and it must be asked
  // before fclose.
  bool ok = !ferror(f);
  fclose(f);
  return ok;
}

}  // namespace

std::string nearest_name(const std::string& name,
                         const std::vector<std::string>& known) {
  std::string best;
  size_t best_distance = 0;
  for (const std::string& k : known) {
    size_t d = edit_distance(name, k);
    // An empty best marks the first candidate. The strict comparison keeps the earliest of equally
    // near names, so the order of known settles ties.
    if (best.empty() || d < best_distance) {
      best = k;
      best_distance = d;
    }
  }
  // A third of the name's letters, and at least two, may be wrong.
  size_t allowed = std::max<size_t>(2, name.size() / 3);
  // For memory_size the limit is max(2, 11 / 3) = 3, and memory_size_mb is three letters away, so
  // it is near enough. Beyond the limit the result is empty and callers suggest nothing.
  return best_distance <= allowed ? best : "";
}

namespace {

// Returns 0 without findings, 1 with some, and 2 if the check could not be made; result.error is
// set only in the last case.
int check_job(const std::string& job_path, const std::string& init_data_path,
              bool look_beside, JOB_CHECK_RESULT& result) {
  result.findings.clear();
  result.job.clear();
  std::string text;
  if (is_dir(job_path.c_str()) || !read_file(job_path, text)) {
    result.error = "cannot read " + job_path;
    return 2;
  }
  int rc;
  {
    STDERR_REDIRECT quiet;
    // The parser opens the file by itself; text is a second copy, kept for the walk and for
    // turning offsets into lines. The inner block ends the redirection right after the parse.
    rc = result.job.parse_file(job_path.c_str());
  }
  if (rc != 0) {
    std::string root_problem = root_attribute_problem(text);
    if (!root_problem.empty()) {
      result.error = job_path + ":" + root_problem;
      return 2;
    }
    result.error =
        job_path +
        " is not a job description orvane can read (it needs a <vbox_job> "
        "root element with its end tag); orvane would end the job with "
        "status " +
        std::to_string(rc);
    return 2;
  }
  APP_INIT_DATA aid;
  if (!init_data_path.empty()) {
    FILE* f = fopen(init_data_path.c_str(), "r");
    // Starts as a failure, so a file that cannot be opened takes the same way out as one that
    // cannot be parsed.
    int aid_rc = -1;
    if (f) {
      STDERR_REDIRECT quiet;
      aid_rc = parse_init_data_file(f, aid);
    }
    if (f) fclose(f);
    if (aid_rc != 0) {
      result.error = "cannot read the init data file " + init_data_path;
      return 2;
    }
  }

  CHECKER checker(job_path, text, result);
  checker.walk(text);
  checker.cross_checks();
  if (look_beside) checker.files_beside_the_job();
  if (!init_data_path.empty()) checker.host_limits(aid);
  // In the order of the file, as a compiler lists its findings; those of no
  // one place last.
  std::stable_sort(result.findings.begin(), result.findings.end(),
                   [](const JOB_FINDING& a, const JOB_FINDING& b) {
                     // If just one of the two has no line, the other goes first. Findings at the
                     // same line and column keep the order in which they were added.
                     if ((a.line == 0) != (b.line == 0)) return b.line == 0;
                     return a.line < b.line ||
                            (a.line == b.line && a.column < b.column);
                   });
  return result.findings.empty() ? 0 : 1;
}

}  // namespace

int check_job_file(const std::string& job_path,
                   const std::string& init_data_path,
                   JOB_CHECK_RESULT& result) {
  return check_job(job_path, init_data_path, true, result);
}

// Looks neither at the files beside the job nor at the host, so the findings depend on the
// contents alone.
int check_job_contents(const std::string& job_path, JOB_CHECK_RESULT& result) {
  return check_job(job_path, "", false, result);
}

// Gives job.xml:12:5: os_name: and then the text. Without a line the place is left out, as in
// job.xml: vm_image.vdi: and the text.
std::string finding_line(const std::string& job_path, const JOB_FINDING& f) {
  std::string place;
  if (f.line > 0) {
    place = ":" + std::to_string(f.line);
    if (f.column > 0) place += ":" + std::to_string(f.column);
  }
  return job_path + place + ": " + f.subject + ": " + f.text;
}
