#include "lib/durable_file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "lib/error_numbers.h"

namespace {

class DurableFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/durable_file_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/record.xml";
  }
  void TearDown() override {
    test_set_durable_fault(DURABLE_FAULT_NONE);
    std::filesystem::remove_all(dir_);
  }
  std::string slurp() {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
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
  std::string big(1 << 20, 'b');
  ASSERT_EQ(durable_write_file(path_.c_str(), big), 0);
  EXPECT_EQ(slurp(), big);
  ASSERT_EQ(durable_write_file(path_.c_str(), ""), 0);
  EXPECT_EQ(slurp(), "");
  EXPECT_EQ(entry_count(), 1u);
}

TEST_F(DurableFileTest, AReaderHoldingTheOldFileKeepsReadingItWhole) {
  ASSERT_EQ(durable_write_file(path_.c_str(), "old content"), 0);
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

TEST_F(DurableFileTest, RealFailures) {
  // No such directory.
  EXPECT_EQ(durable_write_file((dir_ + "/none/x.xml").c_str(), "x"), ERR_FOPEN);
  EXPECT_EQ(durable_write_file("", "x"), ERR_FOPEN);
  EXPECT_EQ(durable_write_file(nullptr, "x"), ERR_FOPEN);
  // The target is a directory with something in it: rename cannot replace
  // it, and the temporary file goes again.
  std::filesystem::create_directories(path_ + "/inside");
  EXPECT_EQ(durable_write_file(path_.c_str(), "x"), ERR_RENAME);
  EXPECT_EQ(entry_count(), 1u);
}

TEST_F(DurableFileTest, SyncFd) {
  int fd = open(path_.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(durable_sync_fd(fd), 0);
  close(fd);
  EXPECT_EQ(durable_sync_fd(fd), ERR_FSYNC);  // closed
}

}  // namespace
