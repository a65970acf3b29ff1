// What the job driver and the guest tell each other: the files the guest
// writes into the slot's "shared" directory (progress, heartbeat, trickle
// messages, files to upload, the completion and temporary-exit triggers),
// the floppy message the guest gets when the VM starts, the web and
// remote-desktop addresses for the client, and the user's CPU and network
// limits.
//
// The guest is not trusted. Every name comes from the job file and is
// placed below shared/ by shared_path(), which refuses what does not fit
// instead of cutting it into another path. A file the guest wrote is opened
// without following a symbolic link anywhere below shared/, and only when it
// is a regular file: a link, FIFO, device or directory is logged once and
// treated as absent. What is read from the guest is bounded.
//
// Main thread only.
#ifndef ORVANE_GUEST_EXCHANGE_H_
#define ORVANE_GUEST_EXCHANGE_H_

#include <sys/stat.h>

#include <cstddef>
#include <string>

#include "orvane/vbox_common.h"

struct APP_INIT_DATA;

// Limits of what is taken from the guest.
constexpr size_t kMaxSharedName = 255;      // a name below shared/
constexpr size_t kMaxSharedPath = 1023;     // "shared/" and the name
constexpr size_t kMaxTrickleBytes = 1 << 20;
constexpr size_t kMaxTriggerMessageBytes = 64 << 10;
// The delay a guest's temporary exit may ask for, in seconds; one outside
// is held at the nearer end (and logged).
constexpr int kMinTemporaryExitDelay = 0;
constexpr int kMaxTemporaryExitDelay = 7 * 86400;

// "shared/" followed by `name`. 0; ERR_BUFFER_OVERFLOW for a name or path
// too long, ERR_INVALID_PARAMETER for a name that job_file_name_problem
// refuses (empty, absolute, climbs with "..", or holds a control
// character); each logged once.
int shared_path(const std::string& name, std::string& path);

// True when shared/`name` is a regular file.
bool shared_file_exists(std::string& name);

// Deletes shared/`name` (a link itself, never its target). 0 when gone.
int shared_delete_file(std::string& name);

// lstat() of shared/`name`: a link is looked at, never followed. 0 or -1.
int shared_stat(std::string& name, struct stat* st);

// Creates (or truncates) the regular file shared/`name` for writing,
// following no link; a descriptor, or -1 (logged once when something other
// than a regular file is in the way).
int shared_create_file(const std::string& name);

// Progress: the last number in the last 32 bytes of the progress file,
// limited to 0 ... 1; `fraction` unchanged when there is none. False
// (fraction unchanged) when it cannot be opened.
bool read_fraction_done(double& fraction, VBOX_BASE& vm);

// The completion and temporary-exit trigger files: line 1 the status or
// delay, line 2 the notice flag, the rest the message (at most
// kMaxTriggerMessageBytes). Missing lines keep the defaults (0, empty,
// notice flag unchanged). A status beyond int's range is held at its end;
// a delay outside kMinTemporaryExitDelay ... kMaxTemporaryExitDelay at the
// nearer one, with a log line. Neither deletes the file.
void read_completion_file_info(unsigned long& status, bool& is_notice,
                               std::string& message, VBOX_BASE& vm);
void read_temporary_exit_file_info(int& delay, bool& is_notice,
                                   std::string& message, VBOX_BASE& vm);

// Applies the user's CPU limit and the smaller non-zero network limit.
void set_throttles(APP_INIT_DATA& init_data, VBOX_BASE& vm);

// Writes the floppy message: the user environment lines, or init_data.xml.
void set_floppy_image(APP_INIT_DATA& init_data, VBOX_BASE& vm);

void report_web_graphics_url(VBOX_BASE& vm);
void report_remote_desktop_info(VBOX_BASE& vm);

// Trickle messages go to the client one at a time: the next only once the
// client has taken the one before, in the order they were found. Nothing
// is lost while the client is slow: a guest's file stays in shared/ until
// its message is handed over, and is deleted then (or when it is refused).

// Finds the guest's trickle files not yet waiting, puts them in line oldest
// first (by modification time, then in the job file's order), and hands
// over the first in line when the client is free. A body that is not
// well-formed XML element content standing on its own, or holds a control
// character other than tab, CR and LF, is refused: logged and deleted.
void check_trickle_triggers(VBOX_BASE& vm);

// Puts the periodic "cpu_time" trickle in line when `trickle_period` has
// passed, and hands over the first in line when the client is free.
void check_trickle_period(double& elapsed_time, double& trickle_period);

// Hands over the first message in line, when there is one and the client
// has taken the last. Every pass.
void send_waiting_trickle();

// At an end of the job that leaves nothing to a later run: finds the
// guest's trickle files once more and hands over every message in line,
// one at a time as the client takes them, for at most
// kEndTrickleWaitSeconds in all; what is left then is logged.
constexpr int kEndTrickleWaitSeconds = 60;
void send_trickles_before_end(VBOX_BASE& vm);

// Asks the client to upload each listed file, once, and follows its
// verdict. The file is first copied to where the client reads it (the
// logical name resolved as the runtime resolves it): what is uploaded is
// the file as it was checked, whatever the guest does after.
void check_intermediate_uploads(VBOX_BASE& vm);

// Extra methods (for testing): forgets the last periodic trickle and which
// refusals were logged, as at the start of the process.
void test_reset_guest_exchange();

#endif  // ORVANE_GUEST_EXCHANGE_H_
