// orvane: runs one task of a VM-based application for the TAVRI client.
// The client starts it in the task's slot directory; see README.md.
#include "orvane/driver.h"
#include "orvane/job_runtime.h"

int main(int argc, char** argv) {
  // Lives to the end of the process, like the VM it refers to.
  DRIVER_STATE* state = new DRIVER_STATE;
  int status = run_job(*state, argc, argv);
  // Only a job that was already over comes back here. Returning would run
  // the static destructors while the runtime's timer thread still runs.
  job_runtime().exit_process(status);
}
