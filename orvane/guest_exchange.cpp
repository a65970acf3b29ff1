#include "orvane/guest_exchange.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <set>
#include <vector>

#include "api/init_data.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/time_util.h"
#include "lib/xml_content.h"
#include "orvane/job_runtime.h"
#include "orvane/vboxjob.h"
#include "orvane/vboxlogging.h"

namespace {

const char kSharedDir[] = "shared";
// How often the end of a job looks whether the client took a trickle.
constexpr double kEndTricklePollSeconds = 0.25;
constexpr size_t kProgressWindow = 32;

// The elapsed time at which the last periodic trickle was attempted, whether or not sending it
// worked.
double last_trickle_report_time = 0;

// A refusal is logged the first time only: the loop meets the same file
// every pass.
std::set<std::string> logged_refusals;

void log_once(const std::string& path, const char* why) {
  // The key joins path and reason, so one file can be logged once for each different reason.
  if (logged_refusals.insert(path + '\n' + why).second) {
    // The path may hold the very control character it is refused for.
    vboxlog_msg("WARNING: '%s' %s; ignored.", vboxlog_escape(path).c_str(),
                why);
  }
}

// The directory that holds shared/`name`, opened without following a link
// on the way, and the last component. -1 when it cannot be opened.
int open_parent(const std::string& name, std::string& leaf) {
  std::string path;
  if (shared_path(name, path)) return -1;
  // O_NOFOLLOW covers only the last component of an open, so each directory is opened by itself,
  // relative to the one before. For "out/a.txt" this opens "shared", then "out" inside it, and
  // returns that descriptor with "a.txt" as the leaf. The caller has to release it with close_dir.
  int dir = AT_FDCWD;
  size_t start = 0;
  for (;;) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) {
      leaf = path.substr(start);
      return dir;
    }
    std::string part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    int next = openat(dir, part.c_str(),
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int saved = errno;
    // Only one directory is held at a time; the previous one is released whether or not the next
    // could be opened. This close and the logging below may change errno, hence the saved copy.
    if (dir != AT_FDCWD) close(dir);
    if (next < 0) {
      if (saved == ELOOP || saved == ENOTDIR) {
        log_once(path, "lies below something that is not a directory");
      }
      errno = saved;
      return -1;
    }
    dir = next;
  }
}

void close_dir(int dir) {
  if (dir >= 0 && dir != AT_FDCWD) close(dir);
}

// Opens shared/`name` for reading when it is a regular file: 0 and `fd`;
// ERR_NOT_FOUND when there is nothing; ERR_OPEN when it cannot be opened or
// is something else (a link, FIFO, device or directory: logged once).
int open_guest_file(const std::string& name, int& fd) {
  std::string leaf;
  int dir = open_parent(name, leaf);
  if (dir == -1) return errno == ENOENT ? ERR_NOT_FOUND : ERR_OPEN;
  // Non-blocking, so that a FIFO in the file's place cannot hold us.
  fd = openat(dir, leaf.c_str(),
              O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  int saved = errno;
  close_dir(dir);
  std::string path = std::string(kSharedDir) + "/" + name;
  if (fd < 0) {
    if (saved == ENOENT) return ERR_NOT_FOUND;
    if (saved == ELOOP) log_once(path, "is a symbolic link");
    return ERR_OPEN;
  }
  struct stat st;
  // The check is made on the open descriptor and not on the path, so what was checked is what gets
  // read, even if the guest replaces the file meanwhile.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    log_once(path, "is not a regular file");
    close(fd);
    fd = -1;
    return ERR_OPEN;
  }
  return 0;
}

// Reads from `fd` up to `limit` bytes into `out`; `cut` when there was more.
int read_bounded(int fd, size_t limit, std::string& out, bool& cut) {
  out.clear();
  cut = false;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ERR_READ;
    if (n == 0) return 0;
    // The subtraction cannot wrap, because out never grows past limit. With a limit of 65536, a
    // file of exactly that size ends on a read of 0 and is not cut; one more byte finds no room
    // and sets cut.
    size_t room = limit - out.size();
    if (static_cast<size_t>(n) > room) {
      out.append(buf, room);
      cut = true;
      return 0;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

// The number at the start of a line as atoi reads it (blanks, a sign,
// digits; no number is 0), held at the ends of long long instead of
// overflowing.
long long leading_number(const std::string& line) {
  return strtoll(line.c_str(), nullptr, 10);
}

// Trickle messages wait here, in the order they were found, until the
// client has taken the one before. A guest's message stays in its file
// until its turn comes, so that a kill loses none of them.
struct WAITING_TRICKLE {
  std::string guest_file;  // empty: the periodic trickle
  std::string body;        // the periodic trickle's
};
std::deque<WAITING_TRICKLE> waiting_trickles;
std::set<std::string> waiting_names;

// Reads, checks and sends the guest's trickle file `name`, and deletes it
// once the message is handed over or refused. True when a message went to
// the client; false when there was nothing to send (the next in line may
// go). A message the client could not be given stays in its file: the next
// look at the files finds it again.
bool send_guest_trickle(const std::string& name) {
  int fd;
  int rc = open_guest_file(name, fd);
  if (rc == ERR_NOT_FOUND) return false;  // the guest took it back
  vboxlog_msg("Reporting a trickle. (%s)", name.c_str());
  std::string content;
  bool cut = false;
  if (rc == 0) {
    rc = read_bounded(fd, kMaxTrickleBytes, content, cut);
    close(fd);
  }
  std::string path = name;
  XML_CONTENT_PROBLEM problem;
  if (rc) {
    vboxlog_msg("ERROR: can't read trickle trigger file %s", name.c_str());
  } else if (cut) {
    vboxlog_msg("ERROR: trickle trigger file %s is larger than %zu bytes; "
                "deleted, not sent.", name.c_str(), kMaxTrickleBytes);
  } else if ((problem = xml_content_problem(content)).what) {
    // Its text goes into the client's own message as it is: it must be
    // XML that cannot end that message or add to it.
    vboxlog_msg("ERROR: trickle trigger file %s holds %s at byte %zu; "
                "deleted, not sent.", name.c_str(), problem.what,
                problem.offset);
  } else {
    rc = job_runtime().send_trickle_up(name.c_str(), content.c_str());
    if (rc) {
      vboxlog_msg("tavri_send_trickle_up() failed: %s (%d)", tavrierror(rc),
                  rc);
      return true;
    }
    shared_delete_file(path);
    return true;
  }
  shared_delete_file(path);
  return false;
}

// The part of a slot file that the runtime reads for a link element.
constexpr size_t kSoftLinkLineBytes = 2048;

// Where the client will read the upload of `name`: the logical name
// resolved as the runtime resolves it, with every link followed. `dir` is
// the real directory, `leaf` the file's name in it; `own_path` when that is
// the slot's file of the name itself (no link of the client's leads
// elsewhere). 0; ERR_INVALID_PARAMETER
// when that lies in the shared directory, where the guest could change the
// file after it was copied; ERR_NOT_FOUND when the directory cannot be
// reached. Each logged.
int upload_target(const std::string& name, std::string& dir, std::string& leaf,
                  bool& own_path) {
  std::string target;
  int rc = job_runtime().resolve_filename(name, target);
  if (rc) return rc;
  own_path = target == name && !is_symlink(name.c_str());
  // A link of the client's in the slot leads where the client reads.
  char* real = realpath(target.c_str(), nullptr);
  struct stat st;
  if (real) {
    target = real;
    free(real);
  } else if (lstat(target.c_str(), &st) == 0) {
    vboxlog_msg("ERROR: intermediate file %s: the client's path %s leads "
                "nowhere; not uploaded.", name.c_str(),
                vboxlog_escape(target).c_str());
    return ERR_NOT_FOUND;
  }
  size_t slash = target.rfind('/');
  std::string parent = slash == std::string::npos ? "." : target.substr(0, slash);
  if (parent.empty()) parent = "/";
  leaf = slash == std::string::npos ? target : target.substr(slash + 1);
  char* real_parent = realpath(parent.c_str(), nullptr);
  char* real_shared = realpath(kSharedDir, nullptr);
  dir = real_parent ? real_parent : "";
  std::string shared = real_shared ? real_shared : "";
  free(real_parent);
  free(real_shared);
  if (dir.empty() || leaf.empty() || leaf == "." || leaf == "..") {
    vboxlog_msg("ERROR: intermediate file %s: the client's path %s cannot be "
                "reached; not uploaded.", name.c_str(),
                vboxlog_escape(target).c_str());
    return ERR_NOT_FOUND;
  }
  if (!shared.empty() &&
      (dir == shared || dir.compare(0, shared.size() + 1, shared + "/") == 0)) {
    vboxlog_msg("ERROR: intermediate file %s: the client would upload it "
                "from the shared directory, where the guest can change it; "
                "not uploaded.", name.c_str());
    return ERR_INVALID_PARAMETER;
  }
  return 0;
}

// Copies the guest's shared/`name` (a regular file, opened without
// following a link) to where the client will upload it from, whole or not
// at all: written beside it and renamed into place. 0, or an error
// (logged).
int copy_for_upload(const std::string& name) {
  int src;
  int rc = open_guest_file(name, src);
  if (rc) return rc;
  std::string dir, leaf;
  bool own_path = false;
  rc = upload_target(name, dir, leaf, own_path);
  if (rc) {
    close(src);
    return rc;
  }
  // A copy in the slot under the logical name itself is read by the next
  // resolution of that name (the client's, or a restart's) as the slot's
  // link for it when its first line holds a link element: the guest would
  // choose what is uploaded, and where the next copy goes.
  char head[kSoftLinkLineBytes];
  ssize_t got = own_path ? pread(src, head, sizeof(head), 0) : 0;
  std::string first(head, got > 0 ? static_cast<size_t>(got) : 0);
  first = first.substr(0, first.find('\n'));
  if (first.find("<soft_link>") != std::string::npos) {
    close(src);
    vboxlog_msg("ERROR: intermediate file %s would read as the slot's link "
                "to another file; not uploaded.", name.c_str());
    return ERR_INVALID_PARAMETER;
  }
  int err = 0;
  int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) err = errno;
  // The project directory is shared by every task of the project: the
  // partial copy's name is this process's own.
  std::string part = ".orvane_upload_" + std::to_string(getpid()) + ".part";
  int dst = -1;
  if (dir_fd >= 0) {
    unlinkat(dir_fd, part.c_str(), 0);
    dst = openat(dir_fd, part.c_str(),
                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (dst < 0) err = errno;
  }
  // Blocks of zeros are left as holes: a guest's sparse file of many
  // gigabytes takes no more room in its copy than in shared/.
  static const char kZeros[65536] = {};
  char buf[sizeof(kZeros)];
  off_t size = 0;
  while (dst >= 0 && !err) {
    ssize_t n = read(src, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    size += n;
    if (memcmp(buf, kZeros, static_cast<size_t>(n)) == 0) {
      if (lseek(dst, n, SEEK_CUR) < 0) err = errno;
      continue;
    }
    for (ssize_t done = 0; !err && done < n;) {
      ssize_t w = write(dst, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) err = w < 0 ? errno : EIO;
      done += w > 0 ? w : 0;
    }
  }
  if (dst >= 0 && !err && ftruncate(dst, size) != 0) err = errno;
  close(src);
  if (dst >= 0 && close(dst) != 0 && !err) err = errno;
  if (dst >= 0 && !err &&
      renameat(dir_fd, part.c_str(), dir_fd, leaf.c_str()) != 0) {
    err = errno;
  }
  if (err) {
    if (dst >= 0) unlinkat(dir_fd, part.c_str(), 0);
    vboxlog_msg("ERROR: intermediate file %s could not be copied to %s/%s "
                "(%s); not uploaded.", name.c_str(),
                vboxlog_escape(dir).c_str(), vboxlog_escape(leaf).c_str(),
                strerror(err));
  }
  if (dir_fd >= 0) close(dir_fd);
  return err ? ERR_WRITE : 0;
}

// Line 1 into `number`, line 2 into `is_notice`, the rest into `message`.
void read_trigger_file(const std::string& name, long long& number,
                       bool& is_notice, std::string& message) {
  number = 0;
  message.clear();
  int fd;
  if (open_guest_file(name, fd)) return;
  std::string text;
  bool cut = false;
  int rc = read_bounded(fd, kMaxTriggerMessageBytes, text, cut);
  close(fd);
  if (rc) return;
  if (cut) {
    vboxlog_msg("WARNING: 'shared/%s' is longer than %zu bytes; the rest is "
                "ignored.", name.c_str(), kMaxTriggerMessageBytes);
  }
  size_t pos = 0;
  for (int line = 1; pos < text.size(); ++line) {
    size_t end = text.find('\n', pos);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string piece = text.substr(pos, end - pos);
    if (line == 1) {
      number = leading_number(piece);
    } else if (line == 2) {
      is_notice = leading_number(piece) != 0;
    } else {
      message += piece;
    }
    pos = end;
  }
}

}  // namespace

int shared_path(const std::string& name, std::string& path) {
  std::string full = std::string(kSharedDir) + "/" + name;
  // The prefix takes 7 characters, so the longest accepted path has 7 + 255 = 262, well below
  // 1023: the limit on the name decides. On refusal path is left unchanged.
  if (name.size() > kMaxSharedName || full.size() > kMaxSharedPath) {
    log_once(full.substr(0, 64) + "...", "is too long a name");
    return ERR_BUFFER_OVERFLOW;
  }
  // The rule the job file's names were checked by when they were read.
  if (job_file_name_problem(name)) {
    log_once(full, "is not a name below the shared directory");
    return ERR_INVALID_PARAMETER;
  }
  path = full;
  return 0;
}

bool shared_file_exists(std::string& name) {
  if (name.empty()) return false;
  int fd;
  // The test is a real open, so a regular file that this process may not read counts as absent
  // too.
  if (open_guest_file(name, fd)) return false;
  close(fd);
  return true;
}

int shared_delete_file(std::string& name) {
  std::string leaf;
  int dir = open_parent(name, leaf);
  if (dir == -1) return errno == ENOENT ? 0 : ERR_UNLINK;
  int rc = unlinkat(dir, leaf.c_str(), 0);
  int saved = errno;
  close_dir(dir);
  // A file that is already gone counts as deleted. With flags 0 unlinkat does not remove
  // directories, so one in the file's place gives ERR_UNLINK.
  return rc == 0 || saved == ENOENT ? 0 : ERR_UNLINK;
}

int shared_stat(std::string& name, struct stat* st) {
  std::string leaf;
  int dir = open_parent(name, leaf);
  if (dir == -1) return -1;
  int rc = fstatat(dir, leaf.c_str(), st, AT_SYMLINK_NOFOLLOW);
  int saved = errno;
  close_dir(dir);
  errno = saved;
  return rc;
}

int shared_create_file(const std::string& name) {
  std::string leaf;
  int dir = open_parent(name, leaf);
  if (dir == -1) return -1;
  // O_TRUNC is left out: the file is emptied by ftruncate only once fstat has shown it to be
  // regular. O_NONBLOCK makes the open of a FIFO without a reader fail instead of waiting. The
  // caller closes the returned descriptor.
  int fd = openat(dir, leaf.c_str(),
                  O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC |
                      O_NOCTTY,
                  0644);
  int saved = errno;
  close_dir(dir);
  std::string path = std::string(kSharedDir) + "/" + name;
  if (fd < 0) {
    if (saved == ELOOP) log_once(path, "is a symbolic link");
    errno = saved;
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ftruncate(fd, 0) != 0) {
    log_once(path, "is not a regular file");
    close(fd);
    return -1;
  }
  return fd;
}

bool read_fraction_done(double& fraction, VBOX_BASE& vm) {
  int fd;
  if (open_guest_file(vm.fraction_done_filename, fd)) return false;
  struct stat st;
  off_t start = 0;
  if (fstat(fd, &st) == 0 && st.st_size > static_cast<off_t>(kProgressWindow)) {
    start = st.st_size - static_cast<off_t>(kProgressWindow);
  }
  char buf[kProgressWindow + 1];
  ssize_t n = pread(fd, buf, kProgressWindow, start);
  close(fd);
  std::string tail(buf, n > 0 ? static_cast<size_t>(n) : 0);
  // No number at the end of the file (a line being written, words): the
  // last value read stands.
  double value = fraction;
  bool found = false;
  size_t pos = 0;
  while (pos < tail.size()) {
    size_t end = tail.find('\n', pos);
    if (end == std::string::npos) end = tail.size();
    double v;
    std::string line = tail.substr(pos, end - pos);
    // "nan" reads as a number too, and would reach the client as progress.
    if (sscanf(line.c_str(), "%lf", &v) == 1 && !std::isnan(v)) {
      value = v;
      found = true;
    }
    pos = end + 1;
  }
  if (found) fraction = value < 0 ? 0 : value > 1 ? 1 : value;
  return true;
}

void read_completion_file_info(unsigned long& status, bool& is_notice,
                               std::string& message, VBOX_BASE& vm) {
  long long number;
  read_trigger_file(vm.completion_trigger_file, number, is_notice, message);
  // An exit status is an int; beyond its range it is held at the end.
  int held = static_cast<int>(std::max<long long>(
      INT_MIN, std::min<long long>(INT_MAX, number)));
  status = static_cast<unsigned long>(held);
}

void read_temporary_exit_file_info(int& delay, bool& is_notice,
                                   std::string& message, VBOX_BASE& vm) {
  long long number;
  read_trigger_file(vm.temporary_exit_trigger_file, number, is_notice, message);
  long long held = std::max<long long>(
      kMinTemporaryExitDelay,
      std::min<long long>(kMaxTemporaryExitDelay, number));
  if (held != number) {
    vboxlog_msg("WARNING: 'shared/%s' asks for a delay of %lld seconds; %lld "
                "is used (the delay is kept from %d to %d seconds).",
                vboxlog_escape(vm.temporary_exit_trigger_file).c_str(), number,
                held, kMinTemporaryExitDelay, kMaxTemporaryExitDelay);
  }
  delay = static_cast<int>(held);
}

void set_throttles(APP_INIT_DATA& init_data, VBOX_BASE& vm) {
  double p = init_data.global_prefs.cpu_usage_limit;
  // A preference of 0 stands for no limit. The cast drops the fraction, so 62.9 becomes 62, and
  // anything between 0 and 1 is raised to 1 instead of ending up as 0.
  if (p == 0) p = 100;
  vm.set_cpu_usage(p < 1 ? 1 : static_cast<int>(p));

  double down = init_data.global_prefs.max_bytes_sec_down;
  double up = init_data.global_prefs.max_bytes_sec_up;
  // A 0 means that direction has no limit, so it must not win as the smaller one: 51200 down and 0
  // up gives 51200, passed on as 50; 20480 down and 10240 up gives 10240, passed on as 10.
  double limit = (down != 0 && (up == 0 || up > down)) ? down : up;
  // Both 0: nothing is called, so an earlier limit stays in force.
  if (limit != 0) vm.set_network_usage(static_cast<int>(limit / 1024));
}

void set_floppy_image(APP_INIT_DATA& init_data, VBOX_BASE& vm) {
  if (!vm.enable_floppyio) return;
  std::string message;
  if (vm.enable_cern_dataformat) {
    char buf[2048];
    snprintf(buf, sizeof(buf),
             "TAVRI_USERNAME=%s\nTAVRI_AUTHENTICATOR=%s\nTAVRI_USERID=%d\n"
             "TAVRI_HOSTID=%d\nTAVRI_USER_TOTAL_CREDIT=%.17g\n"
             "TAVRI_HOST_TOTAL_CREDIT=%.17g\n",
             init_data.user_name, init_data.authenticator, init_data.userid,
             init_data.hostid, init_data.user_total_credit,
             init_data.host_total_credit);
    message = buf;
  } else if (read_file_string("init_data.xml", message) != 0) {
    vboxlog_msg("WARNING: Cannot write init_data.xml to floppy abstration device");
  }
  vm.write_floppy(message);
}

void report_web_graphics_url(VBOX_BASE& vm) {
  // A graphics program of the task's own takes precedence.
  if (!vm.pf_host_port || tavri_file_exists("graphics_app")) return;
  char url[256];
  snprintf(url, sizeof(url), "http://localhost:%d", vm.pf_host_port);
  vboxlog_msg("Detected: Web Application Enabled (%s)", url);
  job_runtime().web_graphics_url(url);
}

void report_remote_desktop_info(VBOX_BASE& vm) {
  if (!vm.rd_host_port) return;
  char addr[256];
  snprintf(addr, sizeof(addr), "localhost:%d", vm.rd_host_port);
  vboxlog_msg("Detected: Remote Desktop Enabled (%s)", addr);
  job_runtime().remote_desktop_addr(addr);
}

void check_trickle_triggers(VBOX_BASE& vm) {
  struct FOUND {
    std::string name;
    struct timespec mtime;
    size_t index;  // in the job file
  };
  std::vector<FOUND> found;
  for (size_t i = 0; i < vm.trickle_trigger_files.size(); ++i) {
    std::string& name = vm.trickle_trigger_files[i];
    struct stat st;
    if (shared_stat(name, &st) != 0) continue;
    // Whatever is there is consumed, so that nothing else is ever read in
    // its place. What cannot be deleted (a directory) is met again every
    // tenth pass: it is logged once.
    if (!S_ISREG(st.st_mode)) {
      if (logged_refusals.insert("trickle\n" + name).second) {
        vboxlog_msg("WARNING: trickle trigger file %s is not a regular file; "
                    "deleted, not sent.", name.c_str());
      }
      shared_delete_file(name);
      continue;
    }
    if (waiting_names.count(name)) continue;
    found.push_back(FOUND{name, stat_mtime(st), i});
  }
  // Oldest first: the order the guest wrote them in.
  std::sort(found.begin(), found.end(), [](const FOUND& a, const FOUND& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
    if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec < b.mtime.tv_nsec;
    return a.index < b.index;
  });
  for (const FOUND& f : found) {
    waiting_names.insert(f.name);
    waiting_trickles.push_back(WAITING_TRICKLE{f.name, ""});
  }
  send_waiting_trickle();
}

void check_intermediate_uploads(VBOX_BASE& vm) {
  for (VBOX_INTERMEDIATE_UPLOAD& upload : vm.intermediate_uploads) {
    if (upload.ignore) continue;
    if (!upload.reported) {
      if (!shared_file_exists(upload.file)) continue;
      // The client uploads what it finds under the logical name, not what
      // is in shared/, which the guest may change at any time: it gets a
      // copy of the file as it is now.
      int rc = copy_for_upload(upload.file);
      if (rc == 0) {
        vboxlog_msg("Reporting an intermediate file. (%s)", upload.file.c_str());
        rc = job_runtime().upload_file(upload.file);
        if (rc) vboxlog_msg("tavri_upload_file() failed: %s", tavrierror(rc));
      }
      upload.reported = rc == 0;
      upload.ignore = rc != 0;
      continue;
    }
    // Asked for: the copy is what counts now, whatever the guest did to
    // its file since.
    int status = job_runtime().upload_status(upload.file);
    if (status == 0) {
      vboxlog_msg("Intermediate file uploaded. (%s)", upload.file.c_str());
      upload.ignore = true;
    } else if (status != ERR_NOT_FOUND) {  // else no verdict yet
      vboxlog_msg("ERROR: the client could not upload intermediate file %s "
                  "(%d).", upload.file.c_str(), status);
      upload.ignore = true;
    }
  }
}

void check_trickle_period(double& elapsed_time, double& trickle_period) {
  if (trickle_period > elapsed_time - last_trickle_report_time) return;
  last_trickle_report_time = elapsed_time;
  char body[512];
  snprintf(body, sizeof(body), "<cpu_time>%f</cpu_time>",
           last_trickle_report_time);
  waiting_trickles.push_back(WAITING_TRICKLE{"", body});
  send_waiting_trickle();
}

void send_waiting_trickle() {
  while (!waiting_trickles.empty() && !job_runtime().trickle_up_pending()) {
    WAITING_TRICKLE next = waiting_trickles.front();
    waiting_trickles.pop_front();
    if (next.guest_file.empty()) {
      vboxlog_msg("Status Report: Trickle-Up Event.");
      int rc = job_runtime().send_trickle_up("cpu_time", next.body.c_str());
      if (rc) vboxlog_msg("Sending Trickle-Up Event failed (%d).", rc);
      return;
    }
    waiting_names.erase(next.guest_file);
    if (send_guest_trickle(next.guest_file)) return;
  }
}

void send_trickles_before_end(VBOX_BASE& vm) {
  check_trickle_triggers(vm);
  double deadline = dtime() + kEndTrickleWaitSeconds;
  while (!waiting_trickles.empty() && dtime() < deadline) {
    tavri_sleep(kEndTricklePollSeconds);
    send_waiting_trickle();
  }
  if (!waiting_trickles.empty()) {
    vboxlog_msg("WARNING: %zu trickle message(s) not sent: the client did not "
                "take them within %d seconds of the job's end.",
                waiting_trickles.size(), kEndTrickleWaitSeconds);
  }
}

void test_reset_guest_exchange() {
  last_trickle_report_time = 0;
  logged_refusals.clear();
  waiting_trickles.clear();
  waiting_names.clear();
}
