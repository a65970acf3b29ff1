// SPDX-License-Identifier: LGPL-3.0-or-later
#include "api/resolve_filename.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "lib/error_numbers.h"

namespace {

class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() fills in the X's in place, so this has to be a writable array, not a pointer to a
    // literal.
    char tmpl[] = "/tmp/resolve_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  // Mode "w" empties an existing file, so a test can reuse one name in a loop. The full path comes
  // back, ready for the resolver.
  std::string file(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    FILE* f = fopen(path.c_str(), "w");
    fputs(content.c_str(), f);
    fclose(f);
    return path;
  }
  std::string dir_;
};

TEST_F(ResolveTest, LinkFilesAreFollowedAndEverythingElseKeepsItsName) {
  struct Case {
    const char* content;  // null: no file at all
    const char* expected;  // null: the logical name itself
  };
  // Blanks around the target are trimmed, &amp; is decoded and later lines are ignored. The
  // element must open the file: after a leading newline it counts as plain data.
  const Case cases[] = {
      {"<soft_link>../../projects/p/in.dat</soft_link>\n", "../../projects/p/in.dat"},
      {"<soft_link>  ../../projects/p/in.dat \t</soft_link>\nmore\n", "../../projects/p/in.dat"},
      {"<soft_link>../../projects/p/a&amp;b</soft_link>", "../../projects/p/a&b"},
      {"plain input data\n", nullptr},
      {"\n<soft_link>../../projects/p/in.dat</soft_link>\n", nullptr},
      {"", nullptr},
      {nullptr, nullptr},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(missing)");
    std::string name = dir_ + "/in_" + std::to_string(i++);
    // file() puts the directory in front again, so it and the slash are cut off here, leaving for
    // example "in_0".
    if (c.content) file(name.substr(dir_.size() + 1), c.content);
    const std::string expected = c.expected ? c.expected : name;

    char physical[1024];
    EXPECT_EQ(tavri_resolve_filename(name.c_str(), physical, sizeof physical), 0);
    EXPECT_EQ(std::string(physical), expected);
    std::string s;
    EXPECT_EQ(tavri_resolve_filename_s(name.c_str(), s), 0);
    EXPECT_EQ(s, expected);
  }
}

TEST_F(ResolveTest, LongLinkTextsArriveWholeUpTo1023Characters) {
  const std::string prefix = "../../projects/p/";
  struct Case {
    size_t length;    // of the link text
    size_t expected;  // of the name it resolves to
  } cases[] = {{511, 511}, {512, 512}, {700, 700}, {1023, 1023}, {1500, 1023}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    // The prefix counts towards the length: 511 means its 17 characters and 494 x's.
    const std::string text = prefix + std::string(c.length - prefix.size(), 'x');
    const std::string name =
        file("long", "<soft_link> " + text + " </soft_link>\nmore\n");
    const std::string expected = text.substr(0, c.expected);

    // Compared by length first: a cut name shows as a number, not 1000 x.
    std::string s;
    EXPECT_EQ(tavri_resolve_filename_s(name.c_str(), s), 0);
    EXPECT_EQ(s.size(), expected.size());
    EXPECT_TRUE(s == expected);
    char physical[1024];
    EXPECT_EQ(tavri_resolve_filename(name.c_str(), physical, sizeof physical), 0);
    EXPECT_EQ(strlen(physical), expected.size());
    EXPECT_TRUE(physical == expected);
    // resolve_soft_link() is compared only where the text arrives whole; its result lacks the
    // 17-character prefix.
    if (c.length == c.expected) {
      EXPECT_TRUE(resolve_soft_link("projects/p", name.c_str()) ==
                  text.substr(prefix.size()));
    }
  }
}

TEST_F(ResolveTest, SymbolicLinkIsUsedAsItIs) {
  // The target is itself a valid link file, so following the symbolic link would yield
  // ../../projects/p/x instead of the link's own path.
  std::string target = file("link_file", "<soft_link>../../projects/p/x</soft_link>\n");
  std::string link = dir_ + "/sym";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  char physical[1024];
  EXPECT_EQ(tavri_resolve_filename(link.c_str(), physical, sizeof physical), 0);
  EXPECT_EQ(std::string(physical), link);
  std::string s;
  EXPECT_EQ(tavri_resolve_filename_s(link.c_str(), s), 0);
  EXPECT_EQ(s, link);
}

TEST_F(ResolveTest, ResultIsCutToTheBufferAndBadArgumentsAreRefused) {
  std::string name = file("in", "<soft_link>../../projects/p/in.dat</soft_link>\n");
  // Room for 9 characters and the terminator. A cut name still returns 0, so the return value does
  // not reveal the loss.
  char small[10];
  EXPECT_EQ(tavri_resolve_filename(name.c_str(), small, sizeof small), 0);
  EXPECT_STREQ(small, "../../pro");

  char buf[16];
  EXPECT_EQ(tavri_resolve_filename(nullptr, buf, sizeof buf), ERR_UNEXPECTED_NULL_POINTER);
  EXPECT_EQ(tavri_resolve_filename(name.c_str(), nullptr, 16), ERR_UNEXPECTED_NULL_POINTER);
  // A size of zero leaves no room even for the terminator and has its own error code, unlike the
  // null pointers.
  EXPECT_EQ(tavri_resolve_filename(name.c_str(), buf, 0), ERR_INVALID_PARAMETER);
  std::string s;
  EXPECT_EQ(tavri_resolve_filename_s(nullptr, s), ERR_UNEXPECTED_NULL_POINTER);
}

TEST_F(ResolveTest, SoftLinkInsideAProjectDirectory) {
  std::string name = file("in", "<soft_link> ../../projects/p/in.dat </soft_link>\n");
  EXPECT_EQ(resolve_soft_link("projects/p", name.c_str()), "in.dat");
  // A link into another project gives the same result as a missing file or one without a link.
  EXPECT_EQ(resolve_soft_link("projects/q", name.c_str()), "");
  EXPECT_EQ(resolve_soft_link("projects/p", (dir_ + "/missing").c_str()), "");
  std::string plain = file("plain", "no link here\n");
  EXPECT_EQ(resolve_soft_link("projects/p", plain.c_str()), "");
}

TEST(ProjectDir, UrlsMapToOneSafeDirectoryName) {
  struct Case {
    const char* url;
    const char* dir;
  };
  // The scheme and a trailing slash are dropped, so http and https share a directory. Colons,
  // inner slashes and blanks become underscores. Dots stay except a leading one: "../" loses its
  // slash and becomes "_.", which cannot climb to the parent directory.
  const Case cases[] = {
      {"http://example.org/proj/", "projects/example.org_proj"},
      {"https://example.org/proj", "projects/example.org_proj"},
      {"http://example.org:8080/a b/", "projects/example.org_8080_a_b"},
      {"http://../", "projects/_."},
      {"", "projects/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    char dir[256];
    url_to_project_dir(c.url, dir, sizeof dir);
    EXPECT_STREQ(dir, c.dir);
  }
  // The 9 characters of "projects/" count towards the size, leaving 2 for the name and 1 for the
  // terminator.
  char small[12];
  url_to_project_dir("http://example.org/", small, sizeof small);
  EXPECT_STREQ(small, "projects/ex");
}

}  // namespace
