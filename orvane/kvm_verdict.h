// SPDX-License-Identifier: LGPL-3.0-or-later
// The KVM probe's verdict, kept for the rest of the host's boot. Where
// /dev/kvm opens but KVM cannot run a guest, the probe costs seconds of CPU
// at every start of a job; whether KVM works changes only with a restart of
// the host (or its KVM module), so one probe per boot suffices. Linux only,
// like /dev/kvm.
#ifndef ORVANE_KVM_VERDICT_H_
#define ORVANE_KVM_VERDICT_H_

#include <string>

struct KVM_VERDICT {
  bool works = false;
  std::string why;  // why KVM is unusable (one line), when it is
};

// Where the verdict is kept: orvane/kvm_probe in the user's cache
// directory ($XDG_CACHE_HOME, else $HOME/.cache); empty when neither is set.
std::string kvm_verdict_path();

// The host's boot id (kernel/random/boot_id under /proc/sys, or the file
// `path`), or empty when it cannot be read.
std::string host_boot_id(const char* path = "/proc/sys/kernel/random/boot_id");

// The verdict kept at `path` for the boot `boot_id`; false when there is
// none, it is of another boot, or the file is not one this program wrote.
bool read_kvm_verdict(const std::string& path, const std::string& boot_id,
                      KVM_VERDICT& verdict);

// Keeps `verdict` for `boot_id` at `path`, replacing the file atomically
// (creating its directory, mode 0700). 0, or the error.
int write_kvm_verdict(const std::string& path, const std::string& boot_id,
                      const KVM_VERDICT& verdict);

// Drops the verdict kept at `path`: the next start probes again.
void forget_kvm_verdict(const std::string& path);

#endif  // ORVANE_KVM_VERDICT_H_
