// SPDX-License-Identifier: LGPL-3.0-or-later
// A VBOX_VM in a fresh slot, with init data the runtime has read, a
// virtual clock and a recording runner: for tests of exact VBoxManage
// command lines.
#ifndef TESTS_ORVANE_VM_COMMANDS_FIXTURE_H_
#define TESTS_ORVANE_VM_COMMANDS_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "api/init_data.h"
#include "api/tavri_api.h"
#include "lib/time_util.h"
#include "orvane/vbox_vboxmanage.h"
#include "tests/orvane/recording_runner.h"
#include "tests/orvane/temp_slot.h"

class VM_COMMANDS_TEST : public testing::Test {
 protected:
  VM_COMMANDS_TEST() {
    test_set_clock(&clock);
    vm.test_set_runner(&runner);
    aid.slot = 3;
    aid.major_version = 7;
    aid.minor_version = 4;
    aid.release = 0;
    set_features("fpu vme vmx sse2");
    load_init_data();

    vm.vm_master_name = "tavri_0123456789abcdef";
    vm.vm_master_description = "result_1";
    vm.vm_cpu_count = "2";
    vm.os_name = "Linux26";
    vm.memory_size_mb = 2048;
    vm.image_filename = "vm_image.vdi";
    vm.virtualbox_version_raw = "7.0.14";
  }
  ~VM_COMMANDS_TEST() override { test_set_clock(nullptr); }

  void set_features(const char* features) {
    snprintf(aid.host_info.p_features, sizeof(aid.host_info.p_features), "%s",
             features);
  }

  // Hands `aid` to the runtime the way the client does: as init_data.xml.
  void load_init_data() {
    FILE* f = fopen("init_data.xml", "w");
    ASSERT_NE(f, nullptr);
    write_init_data_file(f, aid);
    fclose(f);
    ASSERT_EQ(tavri_parse_init_data_file(), 0);
  }

  // "VBoxManage -q " + args, with <slot>, <vm>, <pf> and <rd> filled in
  // from the slot and the VM record as they are now.
  std::string line(const std::string& args) const {
    std::string text = "VBoxManage -q " + args;
    replace(text, "<slot>", slot.path);
    replace(text, "<vm>", vm.vm_master_name);
    replace(text, "<pf>", std::to_string(vm.pf_host_port));
    replace(text, "<rd>", std::to_string(vm.rd_host_port));
    return text;
  }

  std::vector<std::string> lines(const std::vector<std::string>& args) const {
    std::vector<std::string> out;
    for (const auto& a : args) out.push_back(line(a));
    return out;
  }

  // The recorded commands that contain any of `parts`, in order.
  std::vector<std::string> recorded(
      const std::vector<std::string>& parts) const {
    std::vector<std::string> out;
    for (const auto& c : runner.commands) {
      for (const auto& p : parts) {
        if (c.find(p) != std::string::npos) {
          out.push_back(c);
          break;
        }
      }
    }
    return out;
  }

  static void replace(std::string& text, const std::string& from,
                      const std::string& to) {
    for (size_t pos = text.find(from); pos != std::string::npos;
         pos = text.find(from, pos + to.size())) {
      text.replace(pos, from.size(), to);
    }
  }

  TEMP_SLOT slot;
  VIRTUAL_CLOCK clock;
  RECORDING_RUNNER runner;
  vboxmanage::VBOX_VM vm;
  APP_INIT_DATA aid;
};

#endif  // TESTS_ORVANE_VM_COMMANDS_FIXTURE_H_
