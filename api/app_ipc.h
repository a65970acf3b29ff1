// SPDX-License-Identifier: LGPL-3.0-or-later
// The client interface records in one include: the init data, the
// shared-memory channels and file-name resolution.
#ifndef API_APP_IPC_H_
#define API_APP_IPC_H_

#include "api/app_client_shm.h"
#include "api/init_data.h"
#include "api/resolve_filename.h"

#endif  // API_APP_IPC_H_
