// SPDX-License-Identifier: LGPL-3.0-or-later
#include "lib/filesys.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>

#include "lib/error_numbers.h"
#include "lib/time_util.h"
#include "tests/lib/temp_dir.h"

namespace {

// Runs the file helpers against real files, links, FIFOs and directories in a temporary directory
// that each fixture object owns; at() builds the paths inside it. Where a helper pauses and
// retries, the test installs a VIRTUAL_CLOCK and compares dtime() with the starting time. That
// clock is a local of the test, so TearDown has to detach it before the next test runs. Conditions
// that plain calls cannot produce come from outside: a signalling thread interrupts open(), a
// forked child competes for a lock, and /dev/shm serves as a second file system.
class FilesysTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  void TearDown() override { test_set_clock(nullptr); }
  std::string at(const std::string& name) { return dir_ / name; }
  TempDir dir_;
};

// Needs an open descriptor: for a bad one fcntl returns -1, which has the flag bit set as well.
bool is_cloexec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Collects what dir_scan reports, in no particular order. The loop ends on any nonzero result, so
// the call after it checks that the end of the directory, and not some other error, was the
// reason, and that asking again past the end gives the same answer.
std::set<std::string> scan_all(const std::string& path) {
  std::set<std::string> names;
  DIRREF d = dir_open(path.c_str());
  char name[256];
  while (dir_scan(name, d, sizeof(name)) == 0) names.insert(name);
  EXPECT_EQ(dir_scan(name, d, sizeof(name)), ERR_NOT_FOUND);
  dir_close(d);
  return names;
}

// Keeps the permission, set-id and sticky bits and drops the file type. It follows links, and
// gives 0 if the path cannot be looked up.
mode_t mode_of(const std::string& path) {
  struct stat sb;
  return stat(path.c_str(), &sb) ? 0 : (sb.st_mode & 07777);
}

}  // namespace

TEST_F(FilesysTest, TypeTestsLookAtLinksOnlyWhenAsked) {
  ASSERT_TRUE(write_file(at("file"), "x"));
  ASSERT_EQ(mkdir(at("dir").c_str(), 0755), 0);
  ASSERT_EQ(symlink(at("file").c_str(), at("link_file").c_str()), 0);
  ASSERT_EQ(symlink(at("dir").c_str(), at("link_dir").c_str()), 0);
  // The target was never created, so the link itself exists while everything that follows it finds
  // nothing.
  ASSERT_EQ(symlink(at("gone").c_str(), at("dangling").c_str()), 0);
  struct Case {
    const char* name;
    bool file, file_follow, dir, dir_follow, link, exists;
  } cases[] = {
      {"file", true, true, false, false, false, true},
      {"dir", false, false, true, true, false, true},
      {"link_file", false, true, false, false, true, true},
      {"link_dir", false, false, false, true, true, true},
      {"dangling", false, false, false, false, true, false},
      {"missing", false, false, false, false, false, false},
  };
  // The plain tests judge the link itself, the follow variants its target. For link_file, is_file
  // is false and is_file_follow_symlinks true. tavri_file_exists follows too, so "dangling" is a
  // link that does not exist.
  for (const Case& c : cases) {
    std::string p = at(c.name);
    EXPECT_EQ(is_file(p.c_str()), c.file) << c.name;
    EXPECT_EQ(is_file_follow_symlinks(p.c_str()), c.file_follow) << c.name;
    EXPECT_EQ(is_dir(p.c_str()), c.dir) << c.name;
    EXPECT_EQ(is_dir_follow_symlinks(p.c_str()), c.dir_follow) << c.name;
    EXPECT_EQ(is_symlink(p.c_str()), c.link) << c.name;
    EXPECT_EQ(tavri_file_exists(p.c_str()), c.exists) << c.name;
  }
}

TEST_F(FilesysTest, DirScanShowsHiddenNamesAndDirScannerSkipsThem) {
  EXPECT_TRUE(is_dir_empty(dir_.path().c_str()));
  // A directory that cannot be opened counts as empty, so a true result does not prove that it is
  // there.
  EXPECT_TRUE(is_dir_empty(at("missing").c_str()));
  ASSERT_TRUE(write_file(at(".hidden"), ""));
  ASSERT_TRUE(write_file(at("visible"), ""));
  ASSERT_EQ(mkdir(at("sub").c_str(), 0755), 0);
  EXPECT_FALSE(is_dir_empty(dir_.path().c_str()));

  EXPECT_EQ(scan_all(dir_.path()), (std::set<std::string>{".hidden", "visible", "sub"}));

  std::set<std::string> visible;
  DirScanner scanner(dir_.path());
  std::string name;
  while (scanner.scan(name)) visible.insert(name);
  EXPECT_EQ(visible, (std::set<std::string>{"visible", "sub"}));

  // A scanner on a missing directory can be built and simply has no names to give.
  DirScanner none(at("missing"));
  EXPECT_FALSE(none.scan(name));
  // A null handle has to be accepted.
  dir_close(nullptr);

  // A short buffer gets a cut name, never an overrun.
  DIRREF d = dir_open(at("sub").c_str());
  ASSERT_TRUE(write_file(at("sub/abcdefgh"), ""));
  dir_close(d);
  // Opened again because a stream opened before the file was made need not show it.
  d = dir_open(at("sub").c_str());
  // Room for three characters and the closing NUL, so "abcdefgh" comes back as "abc".
  char small[4];
  ASSERT_EQ(dir_scan(small, d, sizeof(small)), 0);
  EXPECT_STREQ(small, "abc");
  dir_close(d);
}

TEST_F(FilesysTest, FopenFailsAtOnceForMissingFilesAndSetsCloseOnExec) {
  // Cleared so that the ENOENT below can only come from this call.
  errno = 0;
  EXPECT_EQ(tavri_fopen(at("missing").c_str(), "r"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  // "r+" also needs an existing file, and the next line checks that the attempt did not create
  // one.
  EXPECT_EQ(tavri_fopen(at("missing").c_str(), "r+"), nullptr);
  EXPECT_FALSE(tavri_file_exists(at("missing").c_str()));

  VIRTUAL_CLOCK clock;
  test_set_clock(&clock);
  // With the virtual clock installed, a pause between attempts would show as a later dtime(), so
  // equal times mean that the failure came at once.
  double t0 = dtime();
  EXPECT_EQ(tavri_fopen(at("no_dir/file").c_str(), "w"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(dtime(), t0);  // no retry pause for anything but EINTR

  FILE* f = tavri_fopen(at("new").c_str(), "w");
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(is_cloexec(fileno(f)));
  fclose(f);
}

namespace {

// Being caught is all that the signal needs: by default SIGUSR1 ends the process, and an ignored
// signal would not interrupt open().
void on_signal(int) {}

// Interrupts `target` with SIGUSR1 every few milliseconds, `count` times
// (0: until destroyed). The handler is installed without SA_RESTART, so a
// blocked open() fails with EINTR.
class Interrupter {
 public:
  // The handler is in place before the thread starts, so the first signal cannot meet the default
  // action. Each signal is preceded by 5 ms of sleep, which gives the target time to block in
  // open() again.
  explicit Interrupter(pthread_t target, int count = 0) {
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGUSR1, &sa, &old_);
    thread_ = std::thread([this, target, count] {
      for (int i = 0; !stop_ && (count == 0 || i < count); i++) {
        usleep(5000);
        pthread_kill(target, SIGUSR1);
      }
      // Set after the last signal has been sent, so whoever waits for done() knows that no more
      // will follow.
      done_ = true;
    });
  }
  // The thread is joined before the old action is put back; a signal sent after that could end the
  // process.
  ~Interrupter() {
    stop_ = true;
    thread_.join();
    sigaction(SIGUSR1, &old_, nullptr);
  }
  bool done() const { return done_; }

 private:
  // Shared between the two threads and therefore atomic: the destructor sets stop_ for the thread,
  // and the thread sets done_ for the test.
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::thread thread_;
  struct sigaction old_;
};

}  // namespace

// Opening a FIFO for writing blocks until a reader comes; signals cut that
// open short with EINTR, which is what tavri_fopen must retry.
TEST_F(FilesysTest, FopenRetriesInterruptedOpenAFewTimesThenGivesUp) {
  std::string fifo = at("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  VIRTUAL_CLOCK clock(1000);
  test_set_clock(&clock);
  {
    // No reader ever opens this FIFO and the signals go on until the block ends, so each attempt
    // to open it is interrupted.
    Interrupter interrupter(pthread_self());
    errno = 0;
    EXPECT_EQ(tavri_fopen(fifo.c_str(), "w"), nullptr);
    EXPECT_EQ(errno, EINTR);
  }
  // Five pauses of 0-1 s each.
  EXPECT_GT(dtime(), 1000.0);
  EXPECT_LT(dtime(), 1005.0);
}

TEST_F(FilesysTest, FopenSucceedsWhenAnInterruptedOpenCanFinish) {
  std::string fifo = at("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  VIRTUAL_CLOCK clock;
  test_set_clock(&clock);
  FILE* f;
  {
    // Two interruptions at most, then a reader lets the open finish.
    Interrupter interrupter(pthread_self(), 2);
    // Opens the read end 5 ms after the last signal, so that the interruptions come first. It then
    // reads until end of file, which comes when the writer closes.
    std::thread reader([&] {
      while (!interrupter.done()) usleep(1000);
      usleep(5000);
      int fd = open(fifo.c_str(), O_RDONLY);
      char c;
      if (fd >= 0) {
        while (read(fd, &c, 1) > 0) {
        }
        close(fd);
      }
    });
    f = tavri_fopen(fifo.c_str(), "w");
    // Has to come before the join, because the reader stays in its loop as long as the write end
    // is open.
    if (f) fclose(f);
    if (!f) {
      // Let the reader finish its open so that it can be joined.
      int fd;
      while ((fd = open(fifo.c_str(), O_WRONLY)) < 0 && errno == EINTR) {
      }
      if (fd >= 0) close(fd);
    }
    // Joined inside this block because the thread calls interrupter.done(), and the interrupter
    // goes away at the closing brace.
    reader.join();
  }
  EXPECT_NE(f, nullptr);
}

TEST_F(FilesysTest, DeleteRemovesFilesAndDanglingLinksAndAcceptsMissing) {
  // A file that is already gone counts as deleted, so callers need not check first.
  EXPECT_EQ(tavri_delete_file(at("missing").c_str()), 0);
  ASSERT_TRUE(write_file(at("file"), "x"));
  EXPECT_EQ(tavri_delete_file(at("file").c_str()), 0);
  EXPECT_FALSE(tavri_file_exists(at("file").c_str()));
  ASSERT_EQ(symlink(at("gone").c_str(), at("dangling").c_str()), 0);
  // An existence check that follows links would take this one for a missing file and leave it in
  // place.
  EXPECT_EQ(tavri_delete_file(at("dangling").c_str()), 0);
  EXPECT_FALSE(is_symlink(at("dangling").c_str()));
}

// unlink() of a directory fails for every user, root included.
TEST_F(FilesysTest, DeleteRetriesForFiveSecondsThenRecordsThePath) {
  VIRTUAL_CLOCK clock(1000);
  test_set_clock(&clock);
  std::string sub = at("a_directory");
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  EXPECT_EQ(tavri_delete_file(sub.c_str()), ERR_UNLINK);
  // The retries must cover 5 s of virtual time. The upper bound leaves 2 s for the last pause to
  // run past that.
  EXPECT_GE(dtime(), 1005.0);
  EXPECT_LT(dtime(), 1007.0);
  EXPECT_EQ(tavri_failed_delete_path(), sub);

  // A path too long for the record is not kept cut short.
  std::string deep = sub;
  // Each level adds 11 characters, so the path ends up between 1100 and 1110 long unless a mkdir
  // fails, which the ASSERT below would catch.
  while (deep.size() < 1100) {
    deep += "/d123456789";
    if (mkdir(deep.c_str(), 0755)) break;
  }
  ASSERT_GE(deep.size(), 1100u);
  EXPECT_EQ(tavri_delete_file(deep.c_str()), ERR_UNLINK);
  // Empty also means that the path recorded by the failure before is gone, so a caller cannot take
  // it for the latest one.
  EXPECT_EQ(tavri_failed_delete_path(), "");
}

TEST_F(FilesysTest, TouchCreatesOnlyMissingFiles) {
  ASSERT_TRUE(write_file(at("kept"), "content"));
  EXPECT_EQ(tavri_touch_file(at("kept").c_str()), 0);
  EXPECT_EQ(read_all(at("kept")), "content");
  EXPECT_EQ(tavri_touch_file(at("new").c_str()), 0);
  EXPECT_TRUE(is_file(at("new").c_str()));
  // A missing parent gives plain -1 here, not one of the ERR_ codes.
  EXPECT_EQ(tavri_touch_file(at("no_dir/new").c_str()), -1);
}

TEST_F(FilesysTest, CopyCopiesContentAndReportsOpenErrors) {
  ASSERT_TRUE(write_file(at("empty"), ""));
  // With nothing to copy, the target still has to be created.
  EXPECT_EQ(tavri_copy(at("empty").c_str(), at("empty_copy").c_str()), 0);
  EXPECT_TRUE(is_file(at("empty_copy").c_str()));
  EXPECT_EQ(read_all(at("empty_copy")), "");

  std::string big;
  // The values repeat every 256 bytes, but the shift adds one after each 512, so byte 0 is 0 and
  // byte 512 is 1. Neighbouring blocks that were swapped or written twice would therefore be
  // noticed.
  for (int i = 0; i < 200000; i++) big += static_cast<char>(i * 7 + (i >> 9));
  ASSERT_TRUE(write_file(at("big"), big));
  // The old target is 100000 bytes longer than the source, so a copy that did not cut it would
  // leave a tail of z's.
  ASSERT_TRUE(write_file(at("big_copy"), std::string(300000, 'z')));
  EXPECT_EQ(tavri_copy(at("big").c_str(), at("big_copy").c_str()), 0);
  EXPECT_EQ(read_all(at("big_copy")), big);

  EXPECT_EQ(tavri_copy(at("missing").c_str(), at("x").c_str()), ERR_FOPEN);
  // The source must be opened before the target is created, or a failed copy would leave an empty
  // file behind.
  EXPECT_FALSE(tavri_file_exists(at("x").c_str()));
  EXPECT_EQ(tavri_copy(at("big").c_str(), at("no_dir/x").c_str()), ERR_FOPEN);
  // A directory opens but cannot be read.
  ASSERT_EQ(mkdir(at("dir").c_str(), 0755), 0);
  EXPECT_EQ(tavri_copy(at("dir").c_str(), at("from_dir").c_str()), ERR_FREAD);
}

TEST_F(FilesysTest, CopyOntoItselfKeepsTheContent) {
  ASSERT_TRUE(write_file(at("f"), "precious"));
  ASSERT_EQ(symlink(at("f").c_str(), at("alias").c_str()), 0);
  EXPECT_EQ(tavri_copy(at("f").c_str(), at("f").c_str()), 0);
  // Opening the target for writing would empty the source before it was read. The names differ
  // here, so comparing paths is not enough to notice that both are one file.
  EXPECT_EQ(tavri_copy(at("f").c_str(), at("alias").c_str()), 0);
  EXPECT_EQ(read_all(at("f")), "precious");
}

TEST_F(FilesysTest, CopyAttributesCopiesModeAndOwner) {
  ASSERT_TRUE(write_file(at("src"), "a"));
  ASSERT_TRUE(write_file(at("dst"), "b"));
  ASSERT_EQ(chmod(at("src").c_str(), 0640), 0);
  ASSERT_EQ(chmod(at("dst").c_str(), 0777), 0);
  EXPECT_EQ(tavri_copy_attributes(at("src").c_str(), at("dst").c_str()), 0);
  // From 0777 to 0640: bits that the source lacks are taken away, not just missing ones added.
  EXPECT_EQ(mode_of(at("dst")), 0640u);
  // The error tells which side failed: reading the source gives ERR_STAT, changing the target
  // ERR_CHMOD.
  EXPECT_EQ(tavri_copy_attributes(at("missing").c_str(), at("dst").c_str()), ERR_STAT);
  EXPECT_EQ(tavri_copy_attributes(at("src").c_str(), at("missing").c_str()), ERR_CHMOD);
}

TEST_F(FilesysTest, RenameWithinAFileSystemAndErrors) {
  ASSERT_TRUE(write_file(at("a"), "data"));
  EXPECT_EQ(tavri_rename(at("a").c_str(), at("b").c_str()), 0);
  EXPECT_EQ(read_all(at("b")), "data");
  EXPECT_FALSE(tavri_file_exists(at("a").c_str()));
  // The first rename took the source away, and a missing source has its own code, apart from
  // ERR_RENAME.
  EXPECT_EQ(tavri_rename(at("a").c_str(), at("c").c_str()), ERR_FILE_MISSING);

  // An existing source that cannot be moved: retried for 5 s, then -109.
  VIRTUAL_CLOCK clock(1000);
  test_set_clock(&clock);
  testing::internal::CaptureStderr();  // mv's complaints
  EXPECT_EQ(tavri_rename(at("b").c_str(), at("no_dir/b").c_str()), ERR_RENAME);
  // Ends the capture; the text itself is not checked.
  testing::internal::GetCapturedStderr();
  EXPECT_GE(dtime(), 1005.0);
  EXPECT_LT(dtime(), 1007.0);
  EXPECT_EQ(read_all(at("b")), "data");
}

// rename() refuses to put a file in place of a directory (or a directory in
// place of a non-empty one); the move must fail rather than land inside it.
TEST_F(FilesysTest, RenameOntoADirectoryFailsInsteadOfMovingIntoIt) {
  VIRTUAL_CLOCK clock(1000);
  test_set_clock(&clock);
  struct Case {
    const char* from;
    bool from_is_dir;
  } cases[] = {{"file", false}, {"dir", true}};
  for (const Case& c : cases) {
    std::string from = at(c.from);
    // The pairs are file with target_file, and dir with target_dir.
    std::string to = at(std::string("target_") + c.from);
    if (c.from_is_dir) {
      ASSERT_EQ(mkdir(from.c_str(), 0700), 0);
    } else {
      ASSERT_TRUE(write_file(from, "data"));
    }
    ASSERT_EQ(mkdir(to.c_str(), 0700), 0);
    // Makes the target non-empty. rename() may put a directory in place of an empty one, so
    // without this the second case could succeed.
    ASSERT_TRUE(write_file(to + "/keep", "x"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(tavri_rename(from.c_str(), to.c_str()), ERR_RENAME) << c.from;
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(c.from_is_dir ? is_dir(from.c_str()) : is_file(from.c_str()))
        << c.from;
    // This is where mv would put the source if it were given the directory as its target, for
    // example target_file/file.
    EXPECT_FALSE(tavri_file_exists((to + "/" + c.from).c_str())) << c.from;
  }
}

// Across file systems rename() fails and mv does the move; names with
// quotes, blanks and shell characters must reach it as single arguments.
TEST_F(FilesysTest, RenameAcrossFileSystemsKeepsOddNamesWhole) {
  TempDir other("/dev/shm");
  struct stat a, b;
  // Equal device numbers mean one file system, where rename() does the work itself and the path
  // through mv would not be tested.
  if (!other.ok() || stat(other.path().c_str(), &a) ||
      stat(dir_.path().c_str(), &b) || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  const char* names[] = {"plain", "with blank", "quote\" here", "it's",
                         "a\" \"b", "$(touch pwned); `x`", "-starts-with-dash"};
  for (const char* name : names) {
    std::string from = other / name;
    std::string to = at(name);
    // The name serves as the content too, so a file that ended up under another name would be
    // noticed.
    ASSERT_TRUE(write_file(from, name));
    EXPECT_EQ(tavri_rename(from.c_str(), to.c_str()), 0) << name;
    EXPECT_EQ(read_all(to), name);
    EXPECT_FALSE(tavri_file_exists(from.c_str())) << name;
  }
  // Nothing else appeared on either side.
  EXPECT_EQ(scan_all(dir_.path()).size(), sizeof(names) / sizeof(names[0]));
  EXPECT_TRUE(is_dir_empty(other.path().c_str()));
  // A shell that ran the $(touch pwned) in one of the names would leave this file in the current
  // directory.
  EXPECT_FALSE(tavri_file_exists("pwned"));

  // Nor is a file moved into a directory that stands at the target.
  VIRTUAL_CLOCK clock(1000);
  test_set_clock(&clock);
  std::string from = other / "f";
  ASSERT_TRUE(write_file(from, "data"));
  ASSERT_EQ(mkdir(at("target").c_str(), 0700), 0);
  EXPECT_EQ(tavri_rename(from.c_str(), at("target").c_str()), ERR_RENAME);
  EXPECT_TRUE(is_file(from.c_str()));
  EXPECT_TRUE(is_dir_empty(at("target").c_str()));
}

TEST_F(FilesysTest, MkdirIgnoresUmaskAndRefusesAFile) {
  // With this mask applied, a mode of 0771 would come out as 0700.
  mode_t old = umask(077);
  EXPECT_EQ(tavri_mkdir(at("d").c_str()), 0);
  // umask() returns the mask it replaces, so one call both checks that tavri_mkdir left 077 in
  // force and puts back the mask from before the test.
  EXPECT_EQ(umask(old), 077u);  // restored
  EXPECT_EQ(mode_of(at("d")), 0771u);
  // A directory that is already there is a success; a file of that name, below, is not.
  EXPECT_EQ(tavri_mkdir(at("d").c_str()), 0);
  ASSERT_TRUE(write_file(at("f"), ""));
  EXPECT_EQ(tavri_mkdir(at("f").c_str()), ERR_MKDIR);
  EXPECT_EQ(tavri_mkdir(at("no_dir/d").c_str()), ERR_MKDIR);
}

TEST_F(FilesysTest, MakeDirsCreatesOnlyLevelsFollowedBySlash) {
  struct Case {
    const char* rel;
    std::set<std::string> dirs;  // relative to the base, all levels
  } cases[] = {
      {"a/b/c", {"a", "a/b"}},
      {"a/b/", {"a", "a/b"}},
      {"x//y/", {"x", "x/y"}},
      {"file", {}},
  };
  for (const Case& c : cases) {
    // A new base for each case, so that levels made by one do not count for the next.
    TempDir base;
    ASSERT_TRUE(base.ok());
    EXPECT_EQ(tavri_make_dirs(base.path().c_str(), c.rel), 0) << c.rel;
    std::set<std::string> found;
    // "a/b/c" is in the list although no case expects it: the last part of a path without a
    // closing slash must not become a directory. The double slash in "x//y/" adds no level of its
    // own.
    for (const char* d : {"a", "a/b", "a/b/c", "x", "x/y", "file"}) {
      if (is_dir((base / d).c_str())) found.insert(d);
    }
    EXPECT_EQ(found, c.dirs) << c.rel;
  }
  ASSERT_TRUE(write_file(at("f"), ""));
  // The first level is a plain file, so nothing can be made below it.
  EXPECT_EQ(tavri_make_dirs(dir_.path().c_str(), "f/g/"), ERR_MKDIR);
}

TEST_F(FilesysTest, MakeDirsRefusesAPathThatDoesNotFit) {
  // "short/" takes 6 bytes and the x's fill the rest. With a base of 30 bytes there are 987 x's,
  // rel is 993 long, and 30 + 1 + 993 = 1024.
  std::string rel = "short/" + std::string(1023 - dir_.path().size() - 6, 'x');
  // base + "/" + rel is exactly 1024 bytes: one too many.
  ASSERT_EQ(dir_.path().size() + 1 + rel.size(), 1024u);
  EXPECT_EQ(tavri_make_dirs(dir_.path().c_str(), rel.c_str()), ERR_BUFFER_OVERFLOW);
  // The length has to be checked before the first level is made, so that a refused path leaves
  // nothing half done.
  EXPECT_FALSE(tavri_file_exists(at("short").c_str()));
  rel.pop_back();
  // Now 1023 characters, which fits. The long last part has no slash after it, so it is not
  // created and its length as a name does not matter.
  EXPECT_EQ(tavri_make_dirs(dir_.path().c_str(), rel.c_str()), 0);
  EXPECT_TRUE(is_dir(at("short").c_str()));
}

TEST_F(FilesysTest, CleanOutDirEmptiesTreeButNeverFollowsLinks) {
  TempDir outside;
  ASSERT_TRUE(outside.ok());
  ASSERT_TRUE(write_file(outside / "keep", "keep"));
  std::string root = at("root");
  ASSERT_EQ(tavri_make_dirs(dir_.path().c_str(), "root/a/b/"), 0);
  ASSERT_TRUE(write_file(root + "/f", "1"));
  // DirScanner skips such names, but a directory that still holds one is not empty.
  ASSERT_TRUE(write_file(root + "/.hidden", "2"));
  ASSERT_TRUE(write_file(root + "/a/b/deep", "3"));
  // Following this link would delete `keep` in the other directory; only the link itself may go.
  ASSERT_EQ(symlink(outside.path().c_str(), (root + "/a/link_out").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (root + "/dangling").c_str()), 0);

  EXPECT_EQ(clean_out_dir(root.c_str()), 0);
  // The contents go, but the directory itself stays.
  EXPECT_TRUE(is_dir(root.c_str()));
  EXPECT_TRUE(is_dir_empty(root.c_str()));
  EXPECT_EQ(read_all(outside / "keep"), "keep");
  EXPECT_EQ(clean_out_dir(at("missing").c_str()), 0);
}

TEST_F(FilesysTest, RmdirAndSizes) {
  ASSERT_EQ(tavri_make_dirs(dir_.path().c_str(), "t/sub/"), 0);
  ASSERT_TRUE(write_file(at("t/a"), std::string(100, 'a')));
  ASSERT_TRUE(write_file(at("t/sub/b"), std::string(20, 'b')));
  ASSERT_TRUE(write_file(at("big"), std::string(5000, 'c')));
  // The link and the FIFO must add nothing to the total: 100 + 20 = 120 with subdirectories and
  // 100 without. Following the link would add 5000.
  ASSERT_EQ(symlink(at("big").c_str(), at("t/link").c_str()), 0);
  ASSERT_EQ(mkfifo(at("t/fifo").c_str(), 0600), 0);
  double size = -1;
  EXPECT_EQ(dir_size(at("t").c_str(), size, true), 0);
  EXPECT_EQ(size, 120.0);
  EXPECT_EQ(dir_size(at("t").c_str(), size, false), 0);
  EXPECT_EQ(size, 100.0);
  EXPECT_EQ(dir_size(at("missing").c_str(), size, true), ERR_OPENDIR);

  // Unlike dir_size, file_size follows the link and reports the 5000 bytes of its target.
  EXPECT_EQ(file_size(at("t/link").c_str(), size), 0);
  EXPECT_EQ(size, 5000.0);
  EXPECT_EQ(file_size(at("missing").c_str(), size), ERR_NOT_FOUND);
  EXPECT_EQ(tavri_truncate(at("big").c_str(), 10), 0);
  EXPECT_EQ(file_size(at("big").c_str(), size), 0);
  EXPECT_EQ(size, 10.0);
  EXPECT_EQ(tavri_truncate(at("missing").c_str(), 10), ERR_TRUNCATE);

  // Only an empty directory can be removed, so t/sub has to lose its file before the last call
  // succeeds.
  EXPECT_EQ(tavri_rmdir(at("t").c_str()), ERR_RMDIR);
  EXPECT_EQ(tavri_rmdir(at("t/sub").c_str()), ERR_RMDIR);
  ASSERT_EQ(unlink(at("t/sub/b").c_str()), 0);
  EXPECT_EQ(tavri_rmdir(at("t/sub").c_str()), 0);
}

TEST_F(FilesysTest, ChownSetsGroupOnlyWhenGiven) {
  ASSERT_TRUE(write_file(at("f"), ""));
  EXPECT_EQ(tavri_chown(at("missing").c_str(), 0), 0);  // gid 0: nothing to do
  // A process may give its own file to its own group without special rights. Group 0 would mean
  // "nothing to do", so 1 stands in for it when that is the effective group.
  EXPECT_EQ(tavri_chown(at("f").c_str(), getegid() ? getegid() : 1), 0);
  EXPECT_EQ(tavri_chown(at("missing").c_str(), 1), ERR_CHOWN);
}

TEST_F(FilesysTest, CurrentDirectoryAndAbsolutePaths) {
  char cwd[TAVRI_PATH_MAX], abs[TAVRI_PATH_MAX];
  ASSERT_EQ(tavri_getcwd(cwd), 0);
  EXPECT_EQ(std::string(cwd), std::string(getcwd(abs, sizeof(abs))));
  // An empty relative path gives the current directory, with no slash added.
  EXPECT_EQ(relative_to_absolute("", abs), 0);
  EXPECT_STREQ(abs, cwd);
  EXPECT_EQ(relative_to_absolute("x/y", abs), 0);
  EXPECT_EQ(std::string(abs), std::string(cwd) + "/x/y");

  // The directory, a slash and this name add up to TAVRI_PATH_MAX - 1 characters, which leaves one
  // byte for the closing NUL. One more 'r' below is too much, and the output is then emptied
  // rather than cut short.
  std::string fits(TAVRI_PATH_MAX - 2 - strlen(cwd), 'r');
  EXPECT_EQ(relative_to_absolute(fits.c_str(), abs), 0);
  EXPECT_EQ(strlen(abs), static_cast<size_t>(TAVRI_PATH_MAX - 1));
  fits += 'r';
  EXPECT_EQ(relative_to_absolute(fits.c_str(), abs), ERR_BUFFER_OVERFLOW);
  EXPECT_STREQ(abs, "");
}

TEST_F(FilesysTest, TempFileIsUniqueCloseOnExecAndRefusesLongNames) {
  char name1[TAVRI_PATH_MAX], name2[TAVRI_PATH_MAX];
  FILE* f1 = tavri_temp_file(dir_.path().c_str(), "pre", name1);
  FILE* f2 = tavri_temp_file(dir_.path().c_str(), "pre", name2);
  ASSERT_NE(f1, nullptr);
  ASSERT_NE(f2, nullptr);
  EXPECT_STRNE(name1, name2);
  EXPECT_EQ(std::string(name1).rfind(dir_.path() + "/pre_", 0), 0u);
  // The directory, a slash, the 4 characters of "pre_" and 6 generated ones.
  EXPECT_EQ(strlen(name1), dir_.path().size() + 1 + 4 + 6);
  EXPECT_TRUE(is_cloexec(fileno(f1)));
  fputs("hello", f1);
  fclose(f1);
  fclose(f2);
  EXPECT_EQ(read_all(name1), "hello");

  std::string prefix(TAVRI_PATH_MAX, 'p');
  // On failure the name is emptied as well, so a caller cannot go on to use the one from the call
  // before.
  EXPECT_EQ(tavri_temp_file(dir_.path().c_str(), prefix.c_str(), name1), nullptr);
  EXPECT_STREQ(name1, "");
  EXPECT_EQ(tavri_temp_file(at("missing").c_str(), "pre", name1), nullptr);
  // Just the two files from the start: the refused calls left nothing behind.
  EXPECT_EQ(scan_all(dir_.path()).size(), 2u);
}

TEST(PathToDir, PartBeforeLastSlash) {
  struct Case {
    const char* path;
    const char* dir;
  } cases[] = {
      {"a/b/c", "a/b"}, {"abc", "."}, {"", "."}, {"/abc", "/"},
      {"a/", "a"},      {"/a/b", "/a"},
  };
  char out[TAVRI_PATH_MAX];
  for (const Case& c : cases) {
    EXPECT_EQ(tavri_path_to_dir(c.path, out), 0);
    EXPECT_STREQ(out, c.dir) << c.path;
  }
  // The directory part would be just "d", but the length of the whole path is what counts.
  std::string too_long = "d/" + std::string(TAVRI_PATH_MAX, 'x');
  EXPECT_EQ(tavri_path_to_dir(too_long.c_str(), out), ERR_BUFFER_OVERFLOW);
  EXPECT_STREQ(out, "");
}

TEST_F(FilesysTest, FilesystemInfo) {
  double total = 0, free_space = 0;
  EXPECT_EQ(get_filesystem_info(total, free_space, dir_.path().c_str()), 0);
  EXPECT_GT(total, 0);
  EXPECT_GT(free_space, 0);
  EXPECT_LE(free_space, total);
  testing::internal::CaptureStderr();
  EXPECT_EQ(get_filesystem_info(total, free_space, at("missing").c_str()), ERR_STATFS);
  // The message has to start with this prefix; what follows it is left open.
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("statvfs: ", 0), 0u);
}

TEST_F(FilesysTest, FileLockExcludesOtherProcessesUntilUnlocked) {
  std::string path = at("lockfile");
  FILE_LOCK lock;
  EXPECT_EQ(lock.fd, -1);
  EXPECT_FALSE(lock.locked);
  ASSERT_EQ(lock.lock(path.c_str()), 0);
  EXPECT_TRUE(lock.locked);
  int fd = lock.fd;
  EXPECT_TRUE(is_cloexec(fd));
  // Only the owner's bits are compared, because the umask may take away others.
  EXPECT_EQ(mode_of(path) & 0600, 0600u);
  // Locking again while holding the lock succeeds and must not open a second descriptor: closing
  // any descriptor of the file drops all the fcntl locks that the process has on it.
  ASSERT_EQ(lock.lock(path.c_str()), 0);
  EXPECT_EQ(lock.fd, fd);  // reused

  // fcntl locks belong to a process: only another one can see this one.
  auto try_in_child = [&]() {
    pid_t pid = fork();
    if (pid == 0) {
      FILE_LOCK other;
      // _exit ends the child without running the exit handlers and buffers it shares with the test
      // program. The status is 1 if the lock was refused and 0 otherwise.
      _exit(other.lock(path.c_str()) == ERR_FCNTL ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child that did not exit normally gives -1, which matches neither expected result.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(try_in_child(), 1);
  EXPECT_EQ(lock.unlock(path.c_str()), 0);
  EXPECT_EQ(lock.fd, -1);
  EXPECT_FALSE(lock.locked);
  EXPECT_FALSE(tavri_file_exists(path.c_str()));
  // The child's own lock goes when it exits, since the system drops fcntl locks at the end of a
  // process.
  EXPECT_EQ(try_in_child(), 0);

  FILE_LOCK bad;
  EXPECT_EQ(bad.lock(at("no_dir/lock").c_str()), ERR_OPEN);
  EXPECT_FALSE(bad.locked);
}

// The holder deletes the lock file when it leaves; a waiter that opened
// the old file before that must end up holding a lock on the file that is
// at the path now, or a third instance could lock that one as well.
TEST_F(FilesysTest, FileLockFollowsALockFileReplacedUnderIt) {
  std::string path = at("lockfile");
  FILE_LOCK waiter;
  // Set by hand to stand for a waiter that had already opened the file; lock() goes on with a
  // descriptor that is already there.
  waiter.fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0664);
  ASSERT_GE(waiter.fd, 0);
  ASSERT_EQ(unlink(path.c_str()), 0);  // the holder's unlock
  ASSERT_EQ(waiter.lock(path.c_str()), 0);
  struct stat held, named;
  ASSERT_EQ(fstat(waiter.fd, &held), 0);
  ASSERT_EQ(stat(path.c_str(), &named), 0);
  // The old file would still be open if lock() had kept it, so its inode number could not have
  // been given to the new one. Equal numbers therefore mean the same file.
  EXPECT_EQ(held.st_ino, named.st_ino);
  EXPECT_TRUE(waiter.locked);
}

TEST_F(FilesysTest, ReadFileWholeHeadOrTail) {
  ASSERT_TRUE(write_file(at("ten"), "0123456789"));
  struct Case {
    size_t max_len;
    bool tail;
    const char* want;
  } cases[] = {
      {0, false, "0123456789"}, {0, true, "0123456789"}, {4, true, "6789"},
      {4, false, "0123"},       {10, true, "0123456789"}, {50, true, "0123456789"},
  };
  // A max_len of 0 means no limit, and one beyond the size, such as 50 for 10 bytes, gives the
  // whole file. Otherwise `tail` picks the end: 4 gives "6789" with it and "0123" without.
  for (const Case& c : cases) {
    // Preset to show that the content replaces the string and is not added to it.
    std::string s = "old";
    EXPECT_EQ(read_file_string(at("ten").c_str(), s, c.max_len, c.tail), 0);
    EXPECT_EQ(s, c.want) << c.max_len << c.tail;
    char* buf = nullptr;
    EXPECT_EQ(read_file_malloc(at("ten").c_str(), buf, c.max_len, c.tail), 0);
    ASSERT_NE(buf, nullptr);
    EXPECT_STREQ(buf, c.want);
    // The buffer belongs to the caller, who has to free it.
    free(buf);
  }
  // Bytes of any value, NUL included, come through.
  std::string binary("a\0\xff\x80z", 5);
  ASSERT_TRUE(write_file(at("bin"), binary));
  std::string s;
  EXPECT_EQ(read_file_string(at("bin").c_str(), s), 0);
  EXPECT_EQ(s, binary);
  ASSERT_TRUE(write_file(at("empty"), ""));
  EXPECT_EQ(read_file_string(at("empty").c_str(), s), 0);
  EXPECT_EQ(s, "");
}

TEST_F(FilesysTest, ReadFileErrors) {
  std::string s = "old";
  // A pointer that is neither null nor usable, so the check below proves that the failed call set
  // it to null.
  char* buf = reinterpret_cast<char*>(1);
  EXPECT_EQ(read_file_string(at("missing").c_str(), s), ERR_NOT_FOUND);
  EXPECT_EQ(s, "");
  EXPECT_EQ(read_file_malloc(at("missing").c_str(), buf), ERR_NOT_FOUND);
  EXPECT_EQ(buf, nullptr);
  ASSERT_EQ(mkdir(at("dir").c_str(), 0755), 0);
  // A directory can be opened for reading, so the error comes from the read and not from the open.
  EXPECT_EQ(read_file_string(at("dir").c_str(), s), ERR_FREAD);
}
