// SPDX-License-Identifier: LGPL-3.0-or-later
#include "orvane/kvm_verdict.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "lib/durable_file.h"
#include "lib/error_numbers.h"

namespace {

// A boot id is a UUID: hex digits and dashes, nothing that could break the
// file's one line.
bool is_boot_id(const std::string& id) {
  // Checked both on reading and on writing. A space in the id would also shift the words that
  // read_kvm_verdict() splits the line into.
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
               (c >= 'A' && c <= 'F');
    if (!hex && c != '-') return false;
  }
  return true;
}

int make_dir(const std::string& dir) {
  // A directory that is already there counts as success.
  if (mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return 0;
  return ERR_MKDIR;
}

}  // namespace

std::string kvm_verdict_path() {
  const char* cache = getenv("XDG_CACHE_HOME");
  // A relative or empty value is passed over and HOME is tried next.
  if (cache && *cache == '/') return std::string(cache) + "/orvane/kvm_probe";
  const char* home = getenv("HOME");
  if (home && *home == '/') return std::string(home) + "/.cache/orvane/kvm_probe";
  return "";
}

std::string host_boot_id(const char* path) {
  std::ifstream in(path);
  std::string id;
  // Extraction stops at white space, so the newline is left out; it also fails when the file could
  // not be opened.
  if (!(in >> id) || !is_boot_id(id)) return "";
  return id;
}

bool read_kvm_verdict(const std::string& path, const std::string& boot_id,
                      KVM_VERDICT& verdict) {
  if (path.empty() || !is_boot_id(boot_id)) return false;
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line)) return false;
  std::istringstream words(line);
  std::string tag, id, result;
  // The tag must match the one write_kvm_verdict() puts first. `verdict` is left unchanged
  // whenever false is returned.
  if (!(words >> tag >> id >> result) || tag != "orvane-kvm-probe-1" ||
      id != boot_id) {
    return false;
  }
  if (result == "kvm") {
    verdict = KVM_VERDICT{true, ""};
    return true;
  }
  if (result != "tcg") return false;
  std::string why;
  // Takes the rest of the line with its inner spaces: "tcg no such device" gives "no such device".
  // With no reason after "tcg", `why` stays empty.
  std::getline(words >> std::ws, why);
  verdict = KVM_VERDICT{false, why};
  return true;
}

int write_kvm_verdict(const std::string& path, const std::string& boot_id,
                      const KVM_VERDICT& verdict) {
  if (path.empty() || !is_boot_id(boot_id)) return ERR_INVALID_PARAMETER;
  size_t slash = path.rfind('/');
  std::string dir = path.substr(0, slash);
  size_t parent = dir.rfind('/');
  // At most two levels are made: for /home/u/.cache/orvane/kvm_probe first .cache, then orvane. A
  // failure here needs no check, as making `dir` then fails too.
  if (parent != std::string::npos && parent > 0) make_dir(dir.substr(0, parent));
  if (int rc = make_dir(dir)) return rc;
  std::string why;
  // The reader takes a single line, so a line break would cut the reason short.
  for (char c : verdict.why) why += (c == '\n' || c == '\r') ? ' ' : c;
  std::string line = "orvane-kvm-probe-1 " + boot_id + " " +
                     (verdict.works ? "kvm" : "tcg " + why) + "\n";
  return durable_write_file(path.c_str(), line);
}

void forget_kvm_verdict(const std::string& path) {
  if (!path.empty()) unlink(path.c_str());
}
