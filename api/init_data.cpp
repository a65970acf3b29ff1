// SPDX-License-Identifier: LGPL-3.0-or-later
#include "api/init_data.h"

#include <cstdlib>
#include <cstring>

#include "lib/error_numbers.h"
#include "lib/miofile.h"
#include "lib/parse.h"
#include "lib/record_fields.h"
#include "lib/str_util.h"
#include "lib/time_util.h"
#include "lib/xml_util.h"

namespace {

constexpr char kPrefsStart[] = "<project_preferences>\n";
constexpr char kPrefsEnd[] = "</project_preferences>\n";

char* dup_or_null(const char* s) { return s ? strdup(s) : nullptr; }

bool ends_with(const char* s, const char* suffix) {
  size_t n = std::strlen(s), m = std::strlen(suffix);
  return n >= m && std::strcmp(s + n - m, suffix) == 0;
}

// The project preferences as parse_init_data_file stores them: its own
// start tag and newline, the element's raw content, its end tag. Such a
// text is written back as the element it came from, so that reading it
// again gives the same text; wrapping it in a second element would make
// every round trip add an unbalanced start tag.
bool is_stored_element(const char* pp) {
  size_t n = std::strlen(kPrefsStart);
  if (std::strncmp(pp, kPrefsStart, n) != 0) return false;
  const char* end = std::strstr(pp + n, "</project_preferences>");
  return end != nullptr && std::strcmp(end, kPrefsEnd) == 0;
}

void write_project_preferences(FILE* f, const char* pp) {
  if (is_stored_element(pp)) {
    fprintf(f, "<project_preferences>%s", pp + std::strlen(kPrefsStart));
    return;
  }
  // Bare content. The end tag goes on a line of its own: the reader drops
  // nothing then, whatever the last line of the content is.
  fprintf(f, "<project_preferences>\n%s%s</project_preferences>\n", pp,
          ends_with(pp, "\n") ? "" : "\n");
}

// The text fields, element name = field name, read with parse_str.
struct TEXT_FIELD {
  const char* name;
  char* (*field)(APP_INIT_DATA&);
  int size;
  int decodings;  // how often the reader decodes the value
};

#define TEXT(f, decodings) \
  {#f, [](APP_INIT_DATA& a) -> char* { return a.f; }, \
   static_cast<int>(sizeof(APP_INIT_DATA::f)), decodings}

const TEXT_FIELD kTextFields[] = {
    TEXT(app_name, 1),     TEXT(symstore, 1),      TEXT(acct_mgr_url, 1),
    TEXT(user_name, 2),    TEXT(team_name, 2),     TEXT(project_dir, 1),
    TEXT(tavri_dir, 1),    TEXT(authenticator, 1), TEXT(wu_name, 1),
    TEXT(result_name, 1),  TEXT(gpu_type, 1),
};
#undef TEXT

// A text element, written only when not empty. Each value is escaped as
// often as the reader decodes it, so that it reads back as it was.
void write_text_if_set(MIOFILE& out, const char* name, const char* value,
                       int decodings = 1) {
  if (*value) write_text_element(out, "", name, value, decodings);
}

struct INT_FIELD {
  const char* name;
  int APP_INIT_DATA::*field;
};
const INT_FIELD kIntFields[] = {
    {"major_version", &APP_INIT_DATA::major_version},
    {"minor_version", &APP_INIT_DATA::minor_version},
    {"release", &APP_INIT_DATA::release},
    {"app_version", &APP_INIT_DATA::app_version},
    {"userid", &APP_INIT_DATA::userid},
    {"teamid", &APP_INIT_DATA::teamid},
    {"hostid", &APP_INIT_DATA::hostid},
    {"shm_key", &APP_INIT_DATA::shm_key},
    {"slot", &APP_INIT_DATA::slot},
    {"client_pid", &APP_INIT_DATA::client_pid},
    {"gpu_device_num", &APP_INIT_DATA::gpu_device_num},
    {"gpu_opencl_dev_index", &APP_INIT_DATA::gpu_opencl_dev_index},
};

struct DOUBLE_FIELD {
  const char* name;
  double APP_INIT_DATA::*field;
};
const DOUBLE_FIELD kDoubleFields[] = {
    {"user_total_credit", &APP_INIT_DATA::user_total_credit},
    {"user_expavg_credit", &APP_INIT_DATA::user_expavg_credit},
    {"host_total_credit", &APP_INIT_DATA::host_total_credit},
    {"host_expavg_credit", &APP_INIT_DATA::host_expavg_credit},
    {"resource_share_fraction", &APP_INIT_DATA::resource_share_fraction},
    {"rsc_fpops_est", &APP_INIT_DATA::rsc_fpops_est},
    {"rsc_fpops_bound", &APP_INIT_DATA::rsc_fpops_bound},
    {"rsc_memory_bound", &APP_INIT_DATA::rsc_memory_bound},
    {"rsc_disk_bound", &APP_INIT_DATA::rsc_disk_bound},
    {"computation_deadline", &APP_INIT_DATA::computation_deadline},
    {"wu_cpu_time", &APP_INIT_DATA::wu_cpu_time},
    {"starting_elapsed_time", &APP_INIT_DATA::starting_elapsed_time},
    {"checkpoint_period", &APP_INIT_DATA::checkpoint_period},
    {"gpu_usage", &APP_INIT_DATA::gpu_usage},
    {"ncpus", &APP_INIT_DATA::ncpus},
    {"fraction_done_start", &APP_INIT_DATA::fraction_done_start},
    {"fraction_done_end", &APP_INIT_DATA::fraction_done_end},
};

struct BOOL_FIELD {
  const char* name;
  bool APP_INIT_DATA::*field;
};
const BOOL_FIELD kBoolFields[] = {
    {"using_sandbox", &APP_INIT_DATA::using_sandbox},
    {"vm_extensions_disabled", &APP_INIT_DATA::vm_extensions_disabled},
    {"vbox_window", &APP_INIT_DATA::vbox_window},
};

// Which typed field an element name stands for: one of the tables above
// and the row in it.
struct FIELD_REF {
  const char* name;
  size_t size;  // strlen(name)
  char table;   // 't'ext, 'i'nt, 'd'ouble, 'b'ool
  int row;
};

size_t name_hash(const char* s, size_t n) {
  size_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(s[i])) * 16777619u;
  return h;
}

// Every typed field by name in an open-addressing hash table, so that a
// tag costs one hash rather than a comparison per field.
class FIELD_INDEX {
 public:
  FIELD_INDEX() {
    add(kTextFields, 't');
    add(kIntFields, 'i');
    add(kDoubleFields, 'd');
    add(kBoolFields, 'b');
  }

  // The field whose element `item` starts: "name" or the empty element
  // "name/"; null for any other tag.
  const FIELD_REF* find(const char* item) const {
    size_t n = std::strlen(item);
    if (n > 0 && item[n - 1] == '/') --n;
    for (size_t i = name_hash(item, n) % kSlots;; i = (i + 1) % kSlots) {
      const FIELD_REF& f = slots_[i];
      if (!f.name) return nullptr;
      if (f.size == n && std::memcmp(f.name, item, n) == 0) return &f;
    }
  }

 private:
  static constexpr size_t kSlots = 128;  // at most half full
  FIELD_REF slots_[kSlots] = {};

  template <typename TABLE>
  void add(const TABLE& table, char kind) {
    int row = 0;
    for (const auto& e : table) {
      size_t n = std::strlen(e.name);
      size_t i = name_hash(e.name, n) % kSlots;
      while (slots_[i].name) i = (i + 1) % kSlots;
      slots_[i] = {e.name, n, kind, row++};
    }
  }
};

const FIELD_REF* find_field(const char* item) {
  static const FIELD_INDEX index;
  return index.find(item);
}

// Reads the typed field on the tag just read; true when it took it.
bool parse_field(XML_PARSER& xp, APP_INIT_DATA& aid) {
  const FIELD_REF* f = find_field(xp.item);
  if (!f) return false;
  switch (f->table) {
    case 't': {
      const TEXT_FIELD& t = kTextFields[f->row];
      char* buf = t.field(aid);
      if (!parse_text_field(xp, t.name, buf, t.size)) return false;
      // The client escapes these two names twice.
      for (int i = 1; i < t.decodings; i++) xml_unescape(buf);
      return true;
    }
    case 'i':
      return xp.parse_int(f->name, aid.*kIntFields[f->row].field);
    case 'd':
      return parse_finite_double(xp, f->name, aid.*kDoubleFields[f->row].field);
    default:
      return xp.parse_bool(f->name, aid.*kBoolFields[f->row].field);
  }
}

}  // namespace

APP_INIT_DATA::APP_INIT_DATA() : project_preferences(nullptr) { clear(); }

APP_INIT_DATA::~APP_INIT_DATA() { free(project_preferences); }

APP_INIT_DATA::APP_INIT_DATA(const APP_INIT_DATA& other)
    : project_preferences(nullptr) {
  *this = other;
}

APP_INIT_DATA& APP_INIT_DATA::operator=(const APP_INIT_DATA& a) {
  if (this == &a) return *this;
  major_version = a.major_version;
  minor_version = a.minor_version;
  release = a.release;
  app_version = a.app_version;
  std::memcpy(app_name, a.app_name, sizeof app_name);
  std::memcpy(symstore, a.symstore, sizeof symstore);
  std::memcpy(acct_mgr_url, a.acct_mgr_url, sizeof acct_mgr_url);
  char* pp = dup_or_null(a.project_preferences);
  free(project_preferences);
  project_preferences = pp;
  userid = a.userid;
  teamid = a.teamid;
  hostid = a.hostid;
  std::memcpy(user_name, a.user_name, sizeof user_name);
  std::memcpy(team_name, a.team_name, sizeof team_name);
  std::memcpy(project_dir, a.project_dir, sizeof project_dir);
  std::memcpy(tavri_dir, a.tavri_dir, sizeof tavri_dir);
  std::memcpy(wu_name, a.wu_name, sizeof wu_name);
  std::memcpy(result_name, a.result_name, sizeof result_name);
  std::memcpy(authenticator, a.authenticator, sizeof authenticator);
  slot = a.slot;
  client_pid = a.client_pid;
  user_total_credit = a.user_total_credit;
  user_expavg_credit = a.user_expavg_credit;
  host_total_credit = a.host_total_credit;
  host_expavg_credit = a.host_expavg_credit;
  resource_share_fraction = a.resource_share_fraction;
  host_info = a.host_info;
  proxy_info = a.proxy_info;
  global_prefs = a.global_prefs;
  starting_elapsed_time = a.starting_elapsed_time;
  using_sandbox = a.using_sandbox;
  vm_extensions_disabled = a.vm_extensions_disabled;
  rsc_fpops_est = a.rsc_fpops_est;
  rsc_fpops_bound = a.rsc_fpops_bound;
  rsc_memory_bound = a.rsc_memory_bound;
  rsc_disk_bound = a.rsc_disk_bound;
  computation_deadline = a.computation_deadline;
  fraction_done_start = a.fraction_done_start;
  fraction_done_end = a.fraction_done_end;
  std::memcpy(gpu_type, a.gpu_type, sizeof gpu_type);
  gpu_device_num = a.gpu_device_num;
  gpu_opencl_dev_index = a.gpu_opencl_dev_index;
  gpu_usage = a.gpu_usage;
  ncpus = a.ncpus;
  vbox_window = a.vbox_window;
  app_files = a.app_files;
  checkpoint_period = a.checkpoint_period;
  shm_key = a.shm_key;
  wu_cpu_time = a.wu_cpu_time;
  return *this;
}

void APP_INIT_DATA::clear() {
  major_version = minor_version = release = app_version = 0;
  app_name[0] = symstore[0] = acct_mgr_url[0] = '\0';
  project_preferences = nullptr;
  userid = teamid = hostid = 0;
  user_name[0] = team_name[0] = '\0';
  project_dir[0] = tavri_dir[0] = '\0';
  wu_name[0] = result_name[0] = authenticator[0] = '\0';
  slot = 0;
  client_pid = 0;
  user_total_credit = user_expavg_credit = 0;
  host_total_credit = host_expavg_credit = 0;
  resource_share_fraction = 0;
  host_info.clear_host_info();
  proxy_info.clear();
  global_prefs.defaults();
  starting_elapsed_time = 0;
  using_sandbox = false;
  vm_extensions_disabled = false;
  rsc_fpops_est = rsc_fpops_bound = rsc_memory_bound = rsc_disk_bound = 0;
  computation_deadline = 0;
  fraction_done_start = fraction_done_end = 0;
  gpu_type[0] = '\0';
  gpu_device_num = -1;
  gpu_opencl_dev_index = -1;
  gpu_usage = 0;
  ncpus = 0;
  vbox_window = false;
  checkpoint_period = 0;
  shm_key = 0;
  wu_cpu_time = 0;
}

namespace {

// Larger files are read from the stream as they come (the client's are
// some tens of KB).
constexpr size_t kMaxInMemory = 1 << 20;

int parse_init_data(MIOFILE& mf, APP_INIT_DATA& aid) {
  XML_PARSER xp(&mf);
  if (!xp.parse_start("app_init_data")) {
    fprintf(stderr, "%s: no start tag in app init data\n",
            time_to_string(dtime()));
    return ERR_UNEXPECTED_XML_TAG_OR_SYNTAX;
  }
  free(aid.project_preferences);
  aid.clear();
  aid.fraction_done_start = 0;
  aid.fraction_done_end = 1;

  while (!xp.get_tag()) {
    if (!xp.item_is_tag) {
      fprintf(stderr, "%s: unexpected text in init_data.xml: %s\n",
              time_to_string(dtime()), xp.item);
      continue;
    }
    if (xp.match_tag("/app_init_data")) return 0;
    if (xp.match_tag("project_preferences")) {
      // Taken as raw text straight from the input; the parser holds no
      // read-ahead after a tag, so the input position is right after it.
      free(aid.project_preferences);
      aid.project_preferences = nullptr;
      int retval = dup_element(mf, "project_preferences", &aid.project_preferences);
      if (retval) return retval;
      continue;
    }
    if (xp.match_tag("global_preferences")) {
      GLOBAL_PREFS_MASK mask;
      bool found_venue;
      int retval = aid.global_prefs.parse(xp, "", found_venue, mask);
      if (retval) return retval;
      continue;
    }
    if (xp.match_tag("host_info")) {
      aid.host_info.parse(xp, false);
      continue;
    }
    if (xp.match_tag("proxy_info")) {
      aid.proxy_info.parse(xp);
      continue;
    }
    if (parse_field(xp, aid)) continue;
    // A failed helper that already consumed the element's end tag leaves
    // that end tag in `item`, so this skip then reads nothing.
    xp.skip_unexpected(xp.item, false, "parse_init_data_file");
  }
  fprintf(stderr, "%s: parse_init_data_file: no end tag\n",
          time_to_string(dtime()));
  return ERR_UNEXPECTED_XML_TAG_OR_SYNTAX;
}

// Reads the rest of `f` into `text`. False for a stream that cannot tell
// its position (a pipe; nothing read then) and for a file too large to
// hold (its position is put back).
bool read_rest(FILE* f, off_t start, std::string& text) {
  if (start < 0) return false;
  char buf[8192];
  for (;;) {
    size_t n = fread(buf, 1, sizeof buf, f);
    text.append(buf, n);
    if (text.size() > kMaxInMemory) {
      fseeko(f, start, SEEK_SET);
      return false;
    }
    if (n < sizeof buf) return true;
  }
}

}  // namespace

int parse_init_data_file(FILE* f, APP_INIT_DATA& aid) {
  // Parsed from memory when the stream allows it, which spares a call per
  // character; the stream is then left just after what the parse read, as
  // if it had read it character by character.
  off_t start = ftello(f);
  std::string text;
  if (read_rest(f, start, text)) {
    MIOFILE mf;
    mf.init_file_contents(text.data(), text.size());
    int retval = parse_init_data(mf, aid);
    fseeko(f, start + static_cast<off_t>(mf.in_cursor - text.data()), SEEK_SET);
    return retval;
  }
  MIOFILE mf;
  mf.init_file(f);
  MIOFILE_READ_LOCK lock(mf);
  return parse_init_data(mf, aid);
}

int write_init_data_file(FILE* f, APP_INIT_DATA& aid) {
  MIOFILE mf;
  mf.init_file(f);
  fprintf(f,
          "<app_init_data>\n"
          "<major_version>%d</major_version>\n"
          "<minor_version>%d</minor_version>\n"
          "<release>%d</release>\n"
          "<app_version>%d</app_version>\n"
          "<userid>%d</userid>\n"
          "<teamid>%d</teamid>\n"
          "<hostid>%d</hostid>\n",
          aid.major_version, aid.minor_version, aid.release, aid.app_version,
          aid.userid, aid.teamid, aid.hostid);
  write_text_if_set(mf, "app_name", aid.app_name);
  write_text_if_set(mf, "symstore", aid.symstore);
  write_text_if_set(mf, "acct_mgr_url", aid.acct_mgr_url);
  if (aid.project_preferences && *aid.project_preferences) {
    write_project_preferences(f, aid.project_preferences);
  }
  write_text_if_set(mf, "team_name", aid.team_name, 2);
  write_text_if_set(mf, "user_name", aid.user_name, 2);
  write_text_if_set(mf, "project_dir", aid.project_dir);
  write_text_if_set(mf, "tavri_dir", aid.tavri_dir);
  write_text_if_set(mf, "authenticator", aid.authenticator);
  write_text_if_set(mf, "wu_name", aid.wu_name);
  write_text_if_set(mf, "result_name", aid.result_name);
  fprintf(f, "<shm_key>%d</shm_key>\n", aid.shm_key);

  const std::string gpu_type = escape_xml_text(aid.gpu_type);
  fprintf(f,
          "<slot>%d</slot>\n"
          "<client_pid>%d</client_pid>\n"
          "<wu_cpu_time>%f</wu_cpu_time>\n"
          "<starting_elapsed_time>%f</starting_elapsed_time>\n"
          "<using_sandbox>%d</using_sandbox>\n"
          "<vm_extensions_disabled>%d</vm_extensions_disabled>\n"
          "<user_total_credit>%f</user_total_credit>\n"
          "<user_expavg_credit>%f</user_expavg_credit>\n"
          "<host_total_credit>%f</host_total_credit>\n"
          "<host_expavg_credit>%f</host_expavg_credit>\n"
          "<resource_share_fraction>%f</resource_share_fraction>\n"
          "<checkpoint_period>%f</checkpoint_period>\n"
          "<fraction_done_start>%f</fraction_done_start>\n"
          "<fraction_done_end>%f</fraction_done_end>\n"
          "<gpu_type>%s</gpu_type>\n"
          "<gpu_device_num>%d</gpu_device_num>\n"
          "<gpu_opencl_dev_index>%d</gpu_opencl_dev_index>\n"
          "<gpu_usage>%f</gpu_usage>\n"
          "<ncpus>%f</ncpus>\n"
          "<rsc_fpops_est>%f</rsc_fpops_est>\n"
          "<rsc_fpops_bound>%f</rsc_fpops_bound>\n"
          "<rsc_memory_bound>%f</rsc_memory_bound>\n"
          "<rsc_disk_bound>%f</rsc_disk_bound>\n"
          "<computation_deadline>%f</computation_deadline>\n"
          "<vbox_window>%d</vbox_window>\n",
          aid.slot, aid.client_pid, aid.wu_cpu_time, aid.starting_elapsed_time,
          aid.using_sandbox ? 1 : 0, aid.vm_extensions_disabled ? 1 : 0,
          aid.user_total_credit, aid.user_expavg_credit, aid.host_total_credit,
          aid.host_expavg_credit, aid.resource_share_fraction,
          aid.checkpoint_period, aid.fraction_done_start,
          aid.fraction_done_end, gpu_type.c_str(), aid.gpu_device_num,
          aid.gpu_opencl_dev_index, aid.gpu_usage, aid.ncpus,
          aid.rsc_fpops_est, aid.rsc_fpops_bound, aid.rsc_memory_bound,
          aid.rsc_disk_bound, aid.computation_deadline,
          aid.vbox_window ? 1 : 0);

  aid.host_info.write(mf, true, true);
  aid.proxy_info.write(mf);
  aid.global_prefs.write(mf);
  for (const std::string& name : aid.app_files) {
    write_text_element(mf, "", "app_file", name.c_str());
  }
  fprintf(f, "</app_init_data>\n");
  return 0;
}
