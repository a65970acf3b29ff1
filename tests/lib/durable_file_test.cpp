// SPDX-License-Identifier: LGPL-3.0-or-later
#include "lib/durable_file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lib/error_numbers.h"

namespace {

// Notes every durable call (what it was given, seen through the file
// system) and makes the one named in `fail` fail instead of doing it.
class RECORDING_CALLS : public DURABLE_CALLS {
 public:
  // Fields that a call has no value for keep a neutral one: a rename has inode 0 and size -1, a
  // sync has empty paths.
  struct CALL {
    std::string what;
    ino_t inode = 0;     // of the synced file or directory
    off_t size = -1;     // of the synced file
    std::string from, to;
  };
  // The call is recorded before `fail` is looked at, so a sync that is made to fail still shows up
  // in names(). The size is the one fstat sees at this moment, so bytes written after the sync
  // would be missing from it.
  int sync_file(int fd) override {
    struct stat st;
    fstat(fd, &st);
    calls.push_back({"sync_file", st.st_ino, st.st_size, "", ""});
    return fail == "sync_file" ? ERR_FSYNC : DURABLE_CALLS::sync_file(fd);
  }
  int sync_directory(int fd) override {
    struct stat st;
    fstat(fd, &st);
    calls.push_back({"sync_directory", st.st_ino, -1, "", ""});
    return fail == "sync_directory" ? ERR_FSYNC : DURABLE_CALLS::sync_directory(fd);
  }
  // Fails the way rename(2) does, with -1 and errno set, whereas the two sync overrides return an
  // error code directly.
  int rename_file(const char* from, const char* to) override {
    calls.push_back({"rename", 0, -1, from, to});
    if (fail == "rename") {
      errno = EIO;
      return -1;
    }
    return DURABLE_CALLS::rename_file(from, to);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const CALL& c : calls) out.push_back(c.what);
    return out;
  }
  std::vector<CALL> calls;
  std::string fail;
};

// Gives 0 when the path cannot be looked up.
ino_t inode_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class DurableFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/durable_file_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/record.xml";
  }
  void TearDown() override {
    // Both settings live outside the fixture. Left in place, they would give the next test a fault
    // it did not ask for, or a pointer to a recorder that ended with its test.
    test_set_durable_fault(DURABLE_FAULT_NONE);
    test_set_durable_calls(nullptr);
    std::filesystem::remove_all(dir_);
  }
  // A missing file also reads as "", so a test that expects empty content needs entry_count() to
  // tell the two apart.
  std::string slurp() {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The iterator leaves out "." and "..", and does not descend, so 1 means that the target stands
  // alone with no temporary file beside it.
  size_t entry_count() {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      (void)e;
      n++;
    }
    return n;
  }
  std::string dir_;
  std::string path_;
};

TEST_F(DurableFileTest, CreatesAndReplaces) {
  ASSERT_EQ(durable_write_file(path_.c_str(), "first"), 0);
  EXPECT_EQ(slurp(), "first");
  // 1 MiB, then nothing at all: the replacement has to work both for growing and for shrinking
  // content.
  std::string big(1 << 20, 'b');
  ASSERT_EQ(durable_write_file(path_.c_str(), big), 0);
  EXPECT_EQ(slurp(), big);
  ASSERT_EQ(durable_write_file(path_.c_str(), ""), 0);
  EXPECT_EQ(slurp(), "");
  EXPECT_EQ(entry_count(), 1u);
}

TEST_F(DurableFileTest, AReaderHoldingTheOldFileKeepsReadingItWhole) {
  ASSERT_EQ(durable_write_file(path_.c_str(), "old content"), 0);
  // Opened before the replacement and not read until after it, so a rewrite in place would show
  // through this stream.
  std::ifstream reader(path_);
  ASSERT_EQ(durable_write_file(path_.c_str(), "new"), 0);
  std::string seen(std::istreambuf_iterator<char>(reader), {});
  EXPECT_EQ(seen, "old content");
  EXPECT_EQ(slurp(), "new");
}

TEST_F(DurableFileTest, FailuresLeaveTheOldFileAndNoTemporary) {
  ASSERT_EQ(durable_write_file(path_.c_str(), "old"), 0);
  struct Case {
    DURABLE_FAULT fault;
    int rc;
  } cases[] = {
      {DURABLE_FAULT_CREATE, ERR_FOPEN},
      {DURABLE_FAULT_WRITE, ERR_WRITE},
      {DURABLE_FAULT_SYNC, ERR_FSYNC},
      {DURABLE_FAULT_RENAME, ERR_RENAME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    test_set_durable_fault(c.fault);
    EXPECT_EQ(durable_write_file(path_.c_str(), "new content"), c.rc);
    EXPECT_EQ(slurp(), "old");
    EXPECT_EQ(entry_count(), 1u);
  }
}

// What keeps the record across a power cut: the new file's whole content
// is forced to storage before it replaces the old, and the directory entry
// after.
TEST_F(DurableFileTest, SyncsTheFileThenRenamesThenSyncsTheDirectory) {
  // Written before the recorder is installed, so that the list below holds the calls of one write.
  ASSERT_EQ(durable_write_file(path_.c_str(), "old"), 0);
  RECORDING_CALLS calls;
  test_set_durable_calls(&calls);
  const std::string content = "new content";
  ASSERT_EQ(durable_write_file(path_.c_str(), content), 0);
  EXPECT_EQ(slurp(), content);
  // An ASSERT, because the indexes 0 to 2 below need exactly these three entries.
  ASSERT_EQ(calls.names(),
            (std::vector<std::string>{"sync_file", "rename", "sync_directory"}));
  // All 11 bytes of "new content" were in the file when it was synced. A rename keeps the inode,
  // so the number noted then can be compared with that of the final path.
  EXPECT_EQ(calls.calls[0].size, static_cast<off_t>(content.size()));
  EXPECT_EQ(calls.calls[0].inode, inode_of(path_)) << "the synced file is the one renamed";
  EXPECT_EQ(calls.calls[1].to, path_);
  // rfind with position 0 can match at the start alone, so this is a prefix test. A source in the
  // same directory keeps the rename within one file system.
  EXPECT_EQ(calls.calls[1].from.rfind(dir_ + "/", 0), 0u) << "beside the target";
  EXPECT_EQ(calls.calls[2].inode, inode_of(dir_));
  EXPECT_EQ(entry_count(), 1u);
}

TEST_F(DurableFileTest, AFailedSyncOrRenameStopsThere) {
  struct Case {
    const char* fail;
    int rc;
    std::vector<std::string> calls;
    const char* content_after;
  } cases[] = {
      {"sync_file", ERR_FSYNC, {"sync_file"}, "old"},
      {"rename", ERR_RENAME, {"sync_file", "rename"}, "old"},
      // The new content is in place; only its entry may not be stable yet.
      {"sync_directory", ERR_FSYNC, {"sync_file", "rename", "sync_directory"}, "new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail);
    // The starting content has to be written with the real calls, whatever the round before left
    // behind.
    test_set_durable_calls(nullptr);
    ASSERT_EQ(durable_write_file(path_.c_str(), "old"), 0);
    RECORDING_CALLS calls;
    calls.fail = c.fail;
    test_set_durable_calls(&calls);
    EXPECT_EQ(durable_write_file(path_.c_str(), "new"), c.rc);
    EXPECT_EQ(calls.names(), c.calls);
    EXPECT_EQ(slurp(), c.content_after);
    EXPECT_EQ(entry_count(), 1u) << "no temporary file left";
    // The recorder ends with this round, so the pointer to it must be dropped first.
    test_set_durable_calls(nullptr);
  }
}

TEST_F(DurableFileTest, RealFailures) {
  // No such directory.
  EXPECT_EQ(durable_write_file((dir_ + "/none/x.xml").c_str(), "x"), ERR_FOPEN);
  EXPECT_EQ(durable_write_file("", "x"), ERR_FOPEN);
  EXPECT_EQ(durable_write_file(nullptr, "x"), ERR_FOPEN);
  // The target is a directory with something in it: rename cannot replace
  // it, and the temporary file goes again.
  std::filesystem::create_directories(path_ + "/inside");
  // The one entry counted next is the directory record.xml itself; what is inside it is not
  // counted.
  EXPECT_EQ(durable_write_file(path_.c_str(), "x"), ERR_RENAME);
  EXPECT_EQ(entry_count(), 1u);
}

TEST_F(DurableFileTest, SyncFd) {
  int fd = open(path_.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(durable_sync_fd(fd), 0);
  close(fd);
  // The number must not have been given out again since close(), so nothing may be opened between
  // the two lines.
  EXPECT_EQ(durable_sync_fd(fd), ERR_FSYNC);  // closed
}

}  // namespace
