// SPDX-License-Identifier: LGPL-3.0-or-later
#include "api/graphics_status.h"

#include <stdio.h>
#include <sys/stat.h>

#include <string>

#include "api/runtime_state.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/miofile.h"
#include "lib/parse.h"
#include "lib/shmem.h"
#include "lib/time_util.h"

namespace {

// Publishes the task's progress and status flags as a small XML file and reads them back, and sets
// up a mapped memory area shared with a graphics program. The writer replaces the whole file on
// each call, so a reader can meet it half written; the parser therefore reports success only once
// it has seen the closing tag. The two shared-memory calls derive the file name the same way, so
// both sides meet only if prefix, slot and current directory agree.
const char kGraphicsStatusFile[] = "graphics_status.xml";

// "tavri_<prefix>_<slot>"; slot 0 when there is no init data.
std::string shmem_file_name(const char* prefix) {
  // Init data is fetched anew on each call. Prefix "app" in slot 3 gives "tavri_app_3"; a null
  // prefix counts as empty, giving "tavri__3".
  APP_INIT_DATA init_data;
  int slot = tavri_get_init_data(init_data) == 0 ? init_data.slot : 0;
  char name[256];
  snprintf(name, sizeof(name), "tavri_%s_%d", prefix ? prefix : "", slot);
  return name;
}

}  // namespace

int tavri_write_graphics_status(double cpu_time, double elapsed_time,
                                double fraction_done) {
  FILE* f = tavri_fopen(kGraphicsStatusFile, "w");
  if (!f) return ERR_FOPEN;
  MIOFILE mf;
  mf.init_file(f);
  // Each flag is loaded separately, so the five values are not one atomic snapshot if another
  // thread changes them meanwhile.
  mf.printf(
      "<graphics_status>\n"
      "    <updated_time>%f</updated_time>\n"
      "    <cpu_time>%f</cpu_time>\n"
      "    <elapsed_time>%f</elapsed_time>\n"
      "    <fraction_done>%f</fraction_done>\n"
      "    <tavri_status>\n"
      "        <no_heartbeat>%d</no_heartbeat>\n"
      "        <suspended>%d</suspended>\n"
      "        <quit_request>%d</quit_request>\n"
      "        <abort_request>%d</abort_request>\n"
      "        <network_suspended>%d</network_suspended>\n"
      "    </tavri_status>\n"
      "</graphics_status>\n",
      dtime(), cpu_time, elapsed_time, fraction_done,
      tavri_status.no_heartbeat.load(), tavri_status.suspended.load(),
      tavri_status.quit_request.load(), tavri_status.abort_request.load(),
      tavri_status.network_suspended.load());
  fclose(f);
  return 0;
}

int tavri_parse_graphics_status(double* update_time, double* cpu_time,
                                double* elapsed_time, double* fraction_done,
                                TAVRI_STATUS* status) {
  *update_time = *cpu_time = *elapsed_time = *fraction_done = 0;
  *status = TAVRI_STATUS();
  FILE* f = tavri_fopen(kGraphicsStatusFile, "r");
  if (!f) return ERR_FOPEN;
  MIOFILE mf;
  mf.init_file(f);
  XML_PARSER xp(&mf);
  // Stays an error unless the end tag is reached, so a missing start tag or a truncated file needs
  // no check of its own.
  int rc = ERR_UNEXPECTED_XML_TAG_OR_SYNTAX;
  if (xp.parse_start("graphics_status")) {
    while (!xp.get_tag()) {
      if (!xp.item_is_tag) continue;
      if (xp.match_tag("/graphics_status")) {
        rc = 0;
        break;
      }
      if (xp.match_tag("tavri_status")) {
        // If input ends inside this block, the outer loop's next read ends too and the error code
        // stands.
        while (!xp.get_tag()) {
          if (!xp.item_is_tag) continue;
          if (xp.match_tag("/tavri_status")) break;
          if (xp.parse_int("no_heartbeat", status->no_heartbeat)) continue;
          if (xp.parse_int("suspended", status->suspended)) continue;
          if (xp.parse_int("quit_request", status->quit_request)) continue;
          if (xp.parse_int("abort_request", status->abort_request)) continue;
          xp.parse_int("network_suspended", status->network_suspended);
        }
        continue;
      }
      if (xp.parse_double("updated_time", *update_time)) continue;
      if (xp.parse_double("cpu_time", *cpu_time)) continue;
      if (xp.parse_double("elapsed_time", *elapsed_time)) continue;
      // Last in the chain, so its result is not needed: an unmatched tag is passed over.
      xp.parse_double("fraction_done", *fraction_done);
    }
  }
  fclose(f);
  return rc;
}

void* tavri_graphics_make_shmem(const char* prefix, int size) {
  // Checked before the cast to size_t, which would turn -1 into a huge size.
  if (size <= 0) return nullptr;
  std::string path = shmem_file_name(prefix);
  void* p = nullptr;
  if (create_shmem_mmap(path.c_str(), static_cast<size_t>(size), &p)) {
    return nullptr;
  }
  // Unlike a mode given at creation, chmod is not reduced by the umask, so the group gets read and
  // write access.
  chmod(path.c_str(), 0660);
  return p;
}

void* tavri_graphics_get_shmem(const char* prefix) {
  std::string path = shmem_file_name(prefix);
  void* p = nullptr;
  if (attach_shmem_mmap(path.c_str(), &p)) return nullptr;
  return p;
}
