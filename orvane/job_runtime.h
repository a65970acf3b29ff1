// The driver's door to the worker runtime: every runtime call the job
// driver makes goes through job_runtime(), so that a test can run the whole
// driver in-process, to its very exit, and read what it asked for (status,
// delay, reason, notice flag, reports, trickles, uploads).
//
// JOB_RUNTIME itself is the real one: each method calls the runtime
// function of the same name (api/tavri_api.h). Main thread only.
#ifndef ORVANE_JOB_RUNTIME_H_
#define ORVANE_JOB_RUNTIME_H_

#include <string>

#include "api/tavri_api.h"

struct APP_INIT_DATA;

class JOB_RUNTIME {
 public:
  virtual ~JOB_RUNTIME() = default;

  // Diagnostics (standard error to stderr.txt, crash signals) and the
  // runtime's start-up for a primary process that only records the client's
  // requests. The runtime's result.
  virtual int start();

  // Reads init_data.xml again and copies it into `out`.
  virtual int read_init_data(APP_INIT_DATA& out);
  virtual bool is_standalone();

  // The client's requests as the timer thread last recorded them.
  virtual TAVRI_STATUS status();
  // The flag that preferences changed; the driver sets and clears it.
  virtual void set_reread_init_data_file(int value);

  virtual int report_app_status(double cpu_time, double checkpoint_cpu_time,
                                double fraction_done, int other_pid,
                                double bytes_sent, double bytes_received);
  virtual int write_graphics_status(double cpu_time, double elapsed_time,
                                    double fraction_done);
  virtual bool time_to_checkpoint();
  virtual int checkpoint_completed();
  virtual int send_trickle_up(const char* variety, const char* text);
  virtual bool trickle_up_pending();
  // The path of logical name `name` as the runtime resolves it.
  virtual int resolve_filename(const std::string& name, std::string& path);
  virtual int upload_file(std::string& name);
  virtual int upload_status(std::string& name);
  virtual void web_graphics_url(const char* url);
  virtual void remote_desktop_addr(const char* addr);

  // Ends the job (tavri_finish_message; a null `msg` is tavri_finish).
  // The real one never returns; a test's may.
  virtual void finish(int status, const char* msg, bool is_notice);

  // Asks the client to restart the job after `delay` seconds. The real one
  // returns only when the request could not be recorded (its error).
  virtual int temporary_exit(int delay, const char* reason, bool is_notice);

  // Ends the process with `status` without telling the client anything.
  virtual void exit_process(int status);
};

// The runtime in use: the real one unless a test installed another.
JOB_RUNTIME& job_runtime();

// Extra methods (for testing): installs `runtime`; nullptr restores the
// real one. The caller keeps ownership.
void test_set_job_runtime(JOB_RUNTIME* runtime);

#endif  // ORVANE_JOB_RUNTIME_H_
