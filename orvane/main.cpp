// orvane: runs one task of a VM-based application for the TAVRI client.
// The client starts it in the task's slot directory; see README.md.
#include "orvane/driver.h"

int main(int argc, char** argv) {
  // Lives to the end of the process, like the VM it refers to.
  static DRIVER_STATE state;
  return run_job(state, argc, argv);
}
