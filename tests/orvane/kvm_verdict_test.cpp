// SPDX-License-Identifier: LGPL-3.0-or-later
// The KVM probe's verdict kept for the host's boot.
#include "orvane/kvm_verdict.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "tests/orvane/temp_slot.h"

namespace {

const char kBoot[] = "0b6a5f0e-2c1d-4e7f-9a3b-5c6d7e8f9a0b";

TEST(KvmVerdict, KeptForOneBootOnly) {
  TEMP_SLOT dir;
  std::string path = dir.path + "/cache/orvane/kvm_probe";
  KVM_VERDICT v;
  EXPECT_FALSE(read_kvm_verdict(path, kBoot, v));  // nothing kept yet

  ASSERT_EQ(write_kvm_verdict(path, kBoot, KVM_VERDICT{false, "KVM internal\nerror"}), 0);
  struct stat st;
  ASSERT_EQ(stat((dir.path + "/cache/orvane").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(read_kvm_verdict(path, kBoot, v));
  EXPECT_FALSE(v.works);
  EXPECT_EQ(v.why, "KVM internal error");  // one line, whatever it said

  ASSERT_EQ(write_kvm_verdict(path, kBoot, KVM_VERDICT{true, ""}), 0);
  ASSERT_TRUE(read_kvm_verdict(path, kBoot, v));
  EXPECT_TRUE(v.works);

  // Another boot, or a file this program did not write, is no verdict.
  EXPECT_FALSE(read_kvm_verdict(path, "1b6a5f0e-2c1d-4e7f-9a3b-5c6d7e8f9a0b", v));
  for (const char* text : {"", "orvane-kvm-probe-1\n", "orvane-kvm-probe-2 %s kvm\n",
                           "orvane-kvm-probe-1 %s maybe\n", "kvm %s orvane-kvm-probe-1\n"}) {
    SCOPED_TRACE(text);
    std::string line = text;
    size_t at = line.find("%s");
    if (at != std::string::npos) line.replace(at, 2, kBoot);
    dir.write("cache/orvane/kvm_probe", line);
    EXPECT_FALSE(read_kvm_verdict(path, kBoot, v));
  }

  forget_kvm_verdict(path);
  EXPECT_NE(stat(path.c_str(), &st), 0);
  // A boot id that is no UUID is never used as a key.
  EXPECT_NE(write_kvm_verdict(path, "a b\n", KVM_VERDICT{true, ""}), 0);
}

TEST(KvmVerdict, BootIdAndCacheDirectory) {
  TEMP_SLOT dir;
  dir.write("boot_id", std::string(kBoot) + "\n");
  EXPECT_EQ(host_boot_id((dir.path + "/boot_id").c_str()), kBoot);
  dir.write("bad", "not a boot id\n");
  EXPECT_EQ(host_boot_id((dir.path + "/bad").c_str()), "");
  EXPECT_EQ(host_boot_id((dir.path + "/missing").c_str()), "");

  std::string old_xdg = getenv("XDG_CACHE_HOME") ? getenv("XDG_CACHE_HOME") : "";
  std::string old_home = getenv("HOME") ? getenv("HOME") : "";
  setenv("XDG_CACHE_HOME", "/x/cache", 1);
  setenv("HOME", "/h", 1);
  EXPECT_EQ(kvm_verdict_path(), "/x/cache/orvane/kvm_probe");
  setenv("XDG_CACHE_HOME", "relative", 1);  // not a directory to trust
  EXPECT_EQ(kvm_verdict_path(), "/h/.cache/orvane/kvm_probe");
  unsetenv("XDG_CACHE_HOME");
  unsetenv("HOME");
  EXPECT_EQ(kvm_verdict_path(), "");
  if (!old_xdg.empty()) setenv("XDG_CACHE_HOME", old_xdg.c_str(), 1);
  if (!old_home.empty()) setenv("HOME", old_home.c_str(), 1);
}

}  // namespace
