// SPDX-License-Identifier: LGPL-3.0-or-later
#include "lib/shmem.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib/error_numbers.h"
#include "tests/lib/temp_dir.h"

namespace {

// Covers two kinds of shared memory: a mapped file found by path and a System V segment found by
// key. Both are attached twice within this one process, so bytes written through one pointer can
// be looked for through the other. The mapped-file tests also follow the file's size through
// length_of, which gives -1 when stat fails. The System V tests clear their key first, then
// create, inspect, detach and destroy, and skip where the kernel lacks the calls.
off_t length_of(const std::string& path) {
  struct stat sb;
  return stat(path.c_str(), &sb) ? -1 : sb.st_size;
}

}  // namespace

TEST(ShmemMmap, CreateExtendsTheFileAndAttachSharesTheBytes) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::string path = dir / "shm";
  void* p = nullptr;
  ASSERT_EQ(create_shmem_mmap(path.c_str(), 8192, &p), 0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(length_of(path), 8192);
  // Index 8191 is the last of the 8192 bytes. Reading it shows that the file was really extended,
  // since touching a page beyond a mapped file's end raises SIGBUS.
  EXPECT_EQ(static_cast<char*>(p)[8191], 0);
  strcpy(static_cast<char*>(p) + 100, "hello");

  void* q = nullptr;
  ASSERT_EQ(attach_shmem_mmap(path.c_str(), &q), 0);
  // The addresses must differ, or the checks below would only compare memory with itself.
  ASSERT_NE(q, p);
  EXPECT_STREQ(static_cast<char*>(q) + 100, "hello");
  static_cast<char*>(q)[0] = 'Q';
  EXPECT_EQ(static_cast<char*>(p)[0], 'Q');
  EXPECT_EQ(detach_shmem_mmap(q, 8192), 0);
  EXPECT_EQ(detach_shmem_mmap(p, 8192), 0);
  EXPECT_EQ(destroy_shmem_mmap(0), 0);
  EXPECT_EQ(length_of(path), 8192);  // the file stays

  // A longer file keeps its length and its contents.
  ASSERT_EQ(create_shmem_mmap(path.c_str(), 100, &p), 0);
  EXPECT_EQ(length_of(path), 8192);
  // Only byte 0 and the bytes from 100 on were written, so byte 1 is still zero and reads as an
  // empty string.
  EXPECT_STREQ(static_cast<char*>(p) + 1, "");
  EXPECT_EQ(static_cast<char*>(p)[0], 'Q');
  EXPECT_EQ(detach_shmem_mmap(p, 100), 0);
}

TEST(ShmemMmap, Failures) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  // Starts non-null so that the check after the call proves the failing call itself cleared the
  // pointer.
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(create_shmem_mmap((dir / "zero").c_str(), 0, &p), ERR_SHMGET);
  EXPECT_EQ(p, nullptr);
  p = reinterpret_cast<void*>(1);
  EXPECT_EQ(create_shmem_mmap((dir / "no_dir/x").c_str(), 10, &p), ERR_SHMGET);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(attach_shmem_mmap((dir / "missing").c_str(), &p), ERR_SHMGET);
  ASSERT_TRUE(write_file(dir / "empty", ""));
  EXPECT_EQ(attach_shmem_mmap((dir / "empty").c_str(), &p), ERR_SHMGET);
  EXPECT_EQ(p, nullptr);
}

TEST(ShmemSysV, CreateAttachInfoDestroy) {
  // A key of this process's own, so parallel runs do not meet.
  key_t key = static_cast<key_t>(0x5a000000 | (getpid() & 0xffffff));
  destroy_shmem(key);
  void* p = nullptr;
  testing::internal::CaptureStderr();
  int retval = create_shmem(key, 4096, 0, &p);
  std::string err = testing::internal::GetCapturedStderr();
  // Both the code and the system's text for ENOSYS must match. Any other failure goes on to the
  // assertion and fails the test.
  if (retval == ERR_SHMGET && err.find("Function not implemented") != std::string::npos) {
    GTEST_SKIP() << "no System V shared memory here";
  }
  ASSERT_EQ(retval, 0) << err;
  strcpy(static_cast<char*>(p), "sysv");

  void* q = nullptr;
  ASSERT_EQ(attach_shmem(key, &q), 0);
  EXPECT_STREQ(static_cast<char*>(q), "sysv");

  testing::internal::CaptureStderr();
  EXPECT_EQ(print_shmem_info(key), 0);
  err = testing::internal::GetCapturedStderr();
  char expected_start[64];
  snprintf(expected_start, sizeof(expected_start), "shmem key: %x\t\tid: ",
           static_cast<unsigned>(key));
  // rfind with position 0 can match only at the very start, so this is a "starts with" test.
  EXPECT_EQ(err.rfind(expected_start, 0), 0u) << err;
  // The count is 2 because p and q are both still attached, so this must run before the detaches.
  EXPECT_NE(err.find(", size: 4096, nattach: 2\n"), std::string::npos) << err;

  EXPECT_EQ(detach_shmem(q), 0);
  EXPECT_EQ(detach_shmem(p), 0);
  EXPECT_EQ(destroy_shmem(key), 0);
  EXPECT_EQ(destroy_shmem(key), 0);  // none left: still 0
  EXPECT_EQ(print_shmem_info(key), ERR_SHMGET);
  testing::internal::CaptureStderr();
  EXPECT_EQ(attach_shmem(key, &q), ERR_SHMGET);
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("shmget in attach_shmem: ", 0), 0u);
}

TEST(ShmemSysV, GroupIsSetWhenGiven) {
  key_t key = static_cast<key_t>(0x5b000000 | (getpid() & 0xffffff));
  destroy_shmem(key);
  // If the effective group is 0, group 1 is asked for instead, so the group passed is never 0.
  gid_t gid = getegid() ? getegid() : 1;
  void* p = nullptr;
  testing::internal::CaptureStderr();
  int retval = create_shmem(key, 1024, gid, &p);
  std::string err = testing::internal::GetCapturedStderr();
  if (retval == ERR_SHMGET && err.find("Function not implemented") != std::string::npos) {
    GTEST_SKIP() << "no System V shared memory here";
  }
  ASSERT_EQ(retval, 0) << err;
  struct shmid_ds buf;
  // Size 0 without IPC_CREAT only looks up the existing segment and cannot make a new one.
  ASSERT_EQ(shmctl(shmget(key, 0, 0), IPC_STAT, &buf), 0);
  EXPECT_EQ(buf.shm_perm.gid, gid);
  EXPECT_EQ(detach_shmem(p), 0);
  EXPECT_EQ(destroy_shmem(key), 0);
}
