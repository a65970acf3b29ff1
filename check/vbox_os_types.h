// SPDX-License-Identifier: LGPL-3.0-or-later
// VirtualBox's guest OS types, the values `createvm --ostype` takes.
#ifndef CHECK_VBOX_OS_TYPES_H_
#define CHECK_VBOX_OS_TYPES_H_

#include <string>
#include <vector>

// The IDs `VBoxManage list ostypes` prints (VirtualBox 7.0, x86), which
// include those of the versions before it.
const std::vector<std::string>& virtualbox_os_types();

#endif  // CHECK_VBOX_OS_TYPES_H_
