// SPDX-License-Identifier: LGPL-3.0-or-later
#include "lib/xml_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "lib/miofile.h"

namespace {

// Needs len of at least 1. The result is cut at the first NUL, not at len.
std::string escape(const std::string& in, int len = 4096) {
  std::vector<char> out(len);
  xml_escape(in.c_str(), out.data(), len);
  return out.data();
}

// xml_unescape shortens the text in place while s keeps its old length, so c_str() is returned to
// cut it at the new terminator.
std::string unescape(const std::string& in) {
  std::string s = in;
  xml_unescape(&s[0]);
  return s.c_str();
}

// Works byte by byte: a two-byte UTF-8 letter gives two references. Tab, line feed and carriage
// return become references, while the control bytes 0x01 and 0x1f are dropped and 0x7f stays. Of
// the markup characters, < and & are escaped but > and quotes are not.
TEST(XmlEscape, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"a&b", "a&amp;b"},
      {"<x>", "&lt;x>"},
      {"\xE9", "&#233;"},
      {"\xC3\xA9", "&#195;&#169;"},
      {"\t\n\r", "&#9;&#10;&#13;"},
      {"a\x01\x1f\x7f" "b", "a\x7f" "b"},
      {"> \" '", "> \" '"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(escape(c.first), c.second) << c.first;
}

TEST(XmlEscape, OutputNeverExceedsItsBuffer) {
  const std::string inputs[] = {std::string(40, 'a'), std::string(40, '&'),
                                std::string(40, '\xff'), "a&b<c\xE9\n"};
  for (const std::string& in : inputs) {
    for (int len = 1; len <= 24; ++len) {
      // The 8 extra '#' bytes are a guard: a write at or past len changes one of them.
      std::vector<char> buf(len + 8, '#');
      xml_escape(in.c_str(), buf.data(), len);
      EXPECT_LT(strlen(buf.data()), static_cast<size_t>(len)) << len;
      for (int i = len; i < len + 8; ++i) ASSERT_EQ(buf[i], '#') << len;
      // Escaping stops once the output has passed len - 8.
      if (len > 8) {
        // The last item starts at len - 8 at the latest and is at most 6 long, as in "&#255;", so
        // the text ends by len - 2 and leaves room for the NUL.
        EXPECT_LE(strlen(buf.data()), static_cast<size_t>(len - 8 + 6));
      }
    }
  }
  // The limit here is 16 - 8 = 8: eight letters do not pass it, the ninth does and is the last.
  EXPECT_EQ(escape(std::string(20, 'a'), 16), std::string(9, 'a'));
}

// Decimal references are decoded even without their ';', but hexadecimal ones, unknown names and a
// bare & stay as they are.
TEST(XmlUnescape, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"&lt;&gt;&quot;&apos;&amp;", "<>\"'&"},
      {"&amp;amp;", "&amp;"},  // one level only
      {"&#65;&#66;", "AB"},
      {"&#65B", "AB"},
      {"&#321;", "A"},  // 321 modulo 256
      {"&#65 x; y", "A x; y"},  // only a ';' right after the digits goes
      {"&foo; & &#; &#x41; &lt", "&foo; & &#; &#x41; &lt"},
      {"tail&", "tail&"},
      {"\xC3\xA9&amp;", "\xC3\xA9&"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unescape(c.first), c.second) << c.first;
    std::string s = c.first;
    xml_unescape(s);
    EXPECT_EQ(s, c.second) << c.first;
  }
  // A huge reference must not overflow anything.
  std::string big = "&#" + std::string(100, '9') + ";x";
  // The hundred digits yield one byte, whose value is left open, followed by the x.
  EXPECT_EQ(unescape(big).size(), 2u);
}

TEST(XmlEscape, RoundTripRestoresPrintableText) {
  std::string text;
  for (int c = 0x20; c < 0x7f; ++c) text.push_back(static_cast<char>(c));
  text += "\t\n\r&amp;&#65;<<>>";
  // Six bytes for each input byte cover the longest reference; the extra 16 keep the early stop at
  // len - 8 out of reach.
  std::vector<char> out(text.size() * 6 + 16);
  xml_escape(text.c_str(), out.data(), static_cast<int>(out.size()));
  EXPECT_EQ(unescape(out.data()), text);
}

// Unlike xml_escape, this leaves < and & alone, so markup passes through unchanged.
TEST(NonAsciiEscape, HighBytesBecomeReferences) {
  char out[64];
  non_ascii_escape("a\xC3\xA9<&", out, sizeof(out));
  EXPECT_STREQ(out, "a&#195;&#169;<&");
  // A reference such as "&#255;" cannot fit in 4 bytes, so the check is that the result stays
  // terminated inside the buffer, not what it contains.
  char small[4] = "xyz";
  non_ascii_escape("\xff\xff", small, sizeof(small));
  EXPECT_LT(strlen(small), sizeof(small));
}

TEST(BufferParseStr, SoftLinkAndFailures) {
  char out[64] = "old";
  EXPECT_TRUE(parse_str("<soft_link>  ../../projects/x/vm.vdi \n</soft_link>\n",
                        "<soft_link>", out, sizeof(out)));
  EXPECT_STREQ(out, "../../projects/x/vm.vdi");
  // A tag given without its '>' also matches one with attributes; the value starts after the '>'
  // that closes it. Blanks are stripped and entities decoded.
  EXPECT_TRUE(parse_str("<a x='1'> &lt;v&gt; </a>", "<a", out, sizeof(out)));
  EXPECT_STREQ(out, "<v>");
  char small[5];
  EXPECT_TRUE(parse_str("<a>123456</a>", "<a>", small, sizeof(small)));
  // Five bytes hold four characters and the NUL; a value that is cut still counts as found.
  EXPECT_STREQ(small, "1234");
  // In turn: another tag, a start tag that is never closed, and a value without an end tag.
  for (const char* bad : {"<b>1</b>", "<a", "<a>no end"}) {
    EXPECT_FALSE(parse_str(bad, "<a", out, sizeof(out))) << bad;
  }
  std::string s;
  EXPECT_TRUE(parse_str(("<a>" + std::string(2000, 'v') + "</a>").c_str(), "<a>", s));
  // The string form has a limit too: 1023 of the 2000 characters arrive.
  EXPECT_EQ(s, std::string(1023, 'v'));
}

// The number may be hexadecimal and may have text after it: 0x10 is nonzero, so true. One too
// large to represent is a failure, not true.
TEST(BufferParseBool, SuspendNetworkTable) {
  struct Case {
    const char* buf;
    bool ok;
    bool value;
  };
  const Case cases[] = {
      {"<suspend_network/>", true, true},
      {"<x><suspend_network />", true, true},
      {"<suspend_network>0</suspend_network>", true, false},
      {"<suspend_network>1</suspend_network>", true, true},
      {"<suspend_network> 0x10 trailing", true, true},
      {"<suspend_network>99999999999999999999</suspend_network>", false, false},
      {"suspend_network", false, false},
      {"<quit/>", false, false},
  };
  for (const Case& c : cases) {
    // Both starting values are tried because a failed parse must leave the variable as it was;
    // with one alone, a stray write of the same value would go unseen.
    for (bool initial : {false, true}) {
      bool b = initial;
      EXPECT_EQ(parse_bool(c.buf, "suspend_network", b), c.ok) << c.buf;
      EXPECT_EQ(b, c.ok ? c.value : initial) << c.buf;
    }
  }
}

// A missing attribute or closing quote gives an empty string. With 8 bytes, "a long value" is cut
// to its first 7 characters.
TEST(BufferParseAttr, QuotedValueAfterName) {
  char out[8] = "old";
  parse_attr("<venue name=\"home\">", "name", out, sizeof(out));
  EXPECT_STREQ(out, "home");
  parse_attr("<venue name=\"a long value\">", "name", out, sizeof(out));
  EXPECT_STREQ(out, "a long ");
  parse_attr("<venue name=\"open>", "name", out, sizeof(out));
  EXPECT_STREQ(out, "");
  parse_attr("<venue>", "name", out, sizeof(out));
  EXPECT_STREQ(out, "");
}

TEST(BufferEdit, ReplaceRemoveAndStrReplace) {
  // The edit calls take no buffer size, so the caller must leave room for the text to grow. Here
  // the tail has to move up when "old" becomes "new text" and down again when the element is
  // removed.
  std::vector<char> buf(20000);
  const std::string tail(6000, 't');  // longer than any fixed scratch buffer
  strcpy(buf.data(), ("<a><b>old</b></a>" + tail).c_str());
  replace_element_contents(buf.data(), "<b>", "</b>", "new text");
  EXPECT_EQ(std::string(buf.data()), "<a><b>new text</b></a>" + tail);
  replace_element_contents(buf.data(), "<c>", "</c>", "x");
  EXPECT_EQ(std::string(buf.data()), "<a><b>new text</b></a>" + tail);

  EXPECT_TRUE(str_replace(buf.data(), "new", "newer"));
  EXPECT_EQ(std::string(buf.data()), "<a><b>newer text</b></a>" + tail);
  EXPECT_FALSE(str_replace(buf.data(), "absent", "x"));

  EXPECT_TRUE(remove_element(buf.data(), "<b>", "</b>"));
  EXPECT_EQ(std::string(buf.data()), "<a></a>" + tail);
  // Both tags must be found: here the end tag is absent, and in the next call the start tag.
  EXPECT_FALSE(remove_element(buf.data(), "<a>", "</b>"));
  EXPECT_FALSE(remove_element(buf.data(), "<z>", "</a>"));
}

// A named venue yields its own contents. An unknown name yields what lies outside all venue
// elements, and an unclosed venue is dropped through to the end of the text.
TEST(ExtractVenue, NamedVenueOrEverythingElse) {
  const char* prefs =
      "<p>1</p><venue name=\"home\"><p>2</p></venue><venue name=\"work\">"
      "<p>3</p></venue><q/>";
  char out[64];
  extract_venue(prefs, "work", out, sizeof(out));
  EXPECT_STREQ(out, "<p>3</p>");
  extract_venue(prefs, "school", out, sizeof(out));
  EXPECT_STREQ(out, "<p>1</p><q/>");
  extract_venue("<a/><venue name=\"x\">open", "y", out, sizeof(out));
  EXPECT_STREQ(out, "<a/>");
  char small[4];
  extract_venue(prefs, "school", small, sizeof(small));
  EXPECT_STREQ(small, "<p>");
}

// Each call moves in past the line it read. "second line" is cut to 7 characters and its remainder
// is skipped, not returned next. A last line without a newline gives null and leaves in where it
// was.
TEST(Sgets, LinesOfAMemoryString) {
  char text[] = "first\nsecond line\nrest";
  char* in = text;
  char out[8];
  EXPECT_STREQ(sgets(out, sizeof(out), in), "first");
  EXPECT_STREQ(sgets(out, sizeof(out), in), "second ");
  EXPECT_EQ(sgets(out, sizeof(out), in), nullptr);
  EXPECT_STREQ(in, "rest");
}

TEST(Strcatdup, GrowsHeapString) {
  // A null pointer counts as an empty string. The call may replace p with a new block, which the
  // caller must free.
  char* p = nullptr;
  EXPECT_EQ(strcatdup(p, "ab"), 0);
  EXPECT_EQ(strcatdup(p, "cd"), 0);
  EXPECT_STREQ(p, "abcd");
  free(p);
}

// A FILE* over a copy of `text`; closed by the destructor.
class MemFile {
 public:
  explicit MemFile(const std::string& text) : text_(text) {
    // The stream reads straight from text_, so the string must stay in place until fclose; this is
    // also why copying is deleted.
    f = fmemopen(text_.empty() ? nullptr : &text_[0], text_.size(), "r");
  }
  ~MemFile() {
    if (f) fclose(f);
  }
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;
  // Consumes the remaining input, so it shows where the call under test stopped reading.
  std::string rest() {
    std::string r;
    for (int c; (c = fgetc(f)) != EOF;) r.push_back(static_cast<char>(c));
    return r;
  }
  FILE* f;

 private:
  std::string text_;
};

// The start tag has already been read, so the call writes it back with a newline, and adds another
// after the end tag. Reading stops at the '>' of </pp>, even in the middle of a line.
TEST(DupElement, CopiesUpToTheEndTagAndLeavesWhatFollows) {
  struct Case {
    std::string input;  // what follows <pp>
    int rc;
    std::string out;
    std::string rest;
  };
  const std::string long_line = std::string(300, 'x');
  const Case cases[] = {
      {"\n  <a>1</a>\n</pp>\n<next/>", 0, "<pp>\n\n  <a>1</a>\n</pp>\n", "\n<next/>"},
      {"<a/></pp><wu_name>w</wu_name>", 0, "<pp>\n<a/></pp>\n", "<wu_name>w</wu_name>"},
      {long_line + "</pp>", 0, "<pp>\n" + long_line + "</pp>\n", ""},
      {"\n<a>1</a>\n", ERR_UNEXPECTED_XML_TAG_OR_SYNTAX, "unset", ""},
  };
  for (const Case& c : cases) {
    MemFile mf(c.input);
    char* out = nullptr;
    EXPECT_EQ(dup_element(mf.f, "pp", &out), c.rc) << c.input;
    // On failure out is still null, shown as "unset"; otherwise the caller owns the copy and frees
    // it.
    EXPECT_EQ(out ? std::string(out) : "unset", c.out);
    EXPECT_EQ(mf.rest(), c.rest);
    free(out);
  }
}

// Text before the end tag on its line is kept and the tag itself is left out. On failure the
// buffer still holds what was copied up to then.
TEST(CopyElementContents, FileAndMiofileToBuffer) {
  struct Case {
    std::string input;
    int len;
    int file_rc;
    std::string file_out;
    int mio_rc;
    std::string mio_out;
  };
  const std::string long_line = std::string(300, 'y') + "\n";
  const Case cases[] = {
      {"a\nb\n</e> dropped\nafter\n", 64, 0, "a\nb\n", 0, "a\nb\n"},
      {"a\nlast</e>\n", 64, 0, "a\nlast", 0, "a\nlast"},
      {long_line + "b</e>", 1000, 0, long_line + "b", 0, long_line + "b"},
      // A line that does not fit: the FILE* form drops it and goes on, the
      // MIOFILE form stops there.
      {"a\n0123456789\nb\n</e>\nafter\n", 8, ERR_UNEXPECTED_XML_TAG_OR_SYNTAX,
       "a\nb\n", ERR_UNEXPECTED_XML_TAG_OR_SYNTAX, "a\n"},
      {"a\nb\n", 64, ERR_UNEXPECTED_XML_TAG_OR_SYNTAX, "a\nb\n",
       ERR_UNEXPECTED_XML_TAG_OR_SYNTAX, "a\nb\n"},
  };
  for (const Case& c : cases) {
    std::vector<char> p(c.len);
    MemFile mf(c.input);
    EXPECT_EQ(copy_element_contents(mf.f, "</e>", p.data(), c.len), c.file_rc)
        << c.input;
    EXPECT_EQ(std::string(p.data()), c.file_out) << c.input;

    MIOFILE mio;
    mio.init_buf_read(c.input.c_str());
    // p still holds the result of the FILE* form, so this call must start over instead of
    // appending.
    EXPECT_EQ(copy_element_contents(mio, "</e>", p.data(), c.len), c.mio_rc)
        << c.input;
    EXPECT_EQ(std::string(p.data()), c.mio_out) << c.input;
  }
  MemFile mf("after\n");
  // Without room even for a NUL the call is refused, and the null buffer is not written to.
  EXPECT_EQ(copy_element_contents(mf.f, "</e>", nullptr, 0),
            ERR_BUFFER_OVERFLOW);
}

TEST(CopyElementContents, StringForms) {
  {
    MemFile mf("x\ny</e>z");
    std::string s = "old";
    EXPECT_EQ(copy_element_contents(mf.f, "</e>", s), 0);
    // The old contents are replaced, not added to.
    EXPECT_EQ(s, "x\ny");
    EXPECT_EQ(mf.rest(), "z");
  }
  {
    MemFile mf("x\ny");
    std::string s;
    EXPECT_EQ(copy_element_contents(mf.f, "</e>", s),
              ERR_UNEXPECTED_XML_TAG_OR_SYNTAX);
  }
  {
    const std::string text = std::string(5000, 'l') + "\nlast</e> gone\nnext";
    MIOFILE mio;
    mio.init_buf_read(text.c_str());
    std::string s;
    EXPECT_EQ(copy_element_contents(mio, "</e>", s), 0);
    EXPECT_EQ(s, std::string(5000, 'l') + "\nlast");
    // The MIOFILE form takes whole lines: " gone" after the end tag is lost and reading resumes at
    // "next", while the FILE* form above leaves the z unread.
    EXPECT_EQ(mio.read_char(), 'n');
  }
  {
    MIOFILE mio;
    mio.init_buf_read("x\n");
    std::string s;
    testing::internal::CaptureStderr();
    EXPECT_EQ(copy_element_contents(mio, "</e>", s),
              ERR_UNEXPECTED_XML_TAG_OR_SYNTAX);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "copy_element_contents(): no end tag\n");
  }
  {
    MemFile mf("big\n" + std::string(10000, 'b') + "\n</e>\n");
    char* out = nullptr;
    EXPECT_EQ(dup_element_contents(mf.f, "</e>", &out), 0);
    EXPECT_EQ(std::string(out), "big\n" + std::string(10000, 'b') + "\n");
    free(out);
    MemFile none("no end\n");
    out = nullptr;
    EXPECT_EQ(dup_element_contents(none.f, "</e>", &out),
              ERR_UNEXPECTED_XML_TAG_OR_SYNTAX);
    // A failure hands back no block, so there is nothing to free.
    EXPECT_EQ(out, nullptr);
  }
}

TEST(CopyStream, CopiesEverythingAndReportsShortWrite) {
  const std::string text(5000, 'c');
  MemFile in(text);
  char outbuf[8000] = {};
  FILE* out = fmemopen(outbuf, sizeof(outbuf), "w");
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(copy_stream(in.f, out), 0);
  // Closing flushes the stream into outbuf, so the comparison has to come after it.
  fclose(out);
  EXPECT_EQ(std::string(outbuf), text);

  MemFile in2(text);
  MemFile read_only("x");  // writing to a read-only stream fails
  EXPECT_EQ(copy_stream(in2.f, read_only.f), ERR_FWRITE);
}

// An element that is complete on its line reads no further input. An open one is skipped through
// the line holding its end tag, " tail" included, or to the end of input if there is none. A line
// without a proper tag fails and leaves the input untouched.
TEST(SkipUnrecognized, Table) {
  struct Case {
    const char* line;
    const char* rest;  // input after the line
    int rc;
    int next;  // next character of the input after the call
  };
  const Case cases[] = {
      {"<x>1</x>\n", "n", 0, 'n'},
      {"  <x/>\n", "n", 0, 'n'},
      {"<x a='1'>\n", "<y>\n</x> tail\nn", 0, 'n'},
      {"<x>\n", "<y>\n", ERR_UNEXPECTED_XML_TAG_OR_SYNTAX, EOF},
      {"no tag\n", "n", ERR_UNEXPECTED_XML_TAG_OR_SYNTAX, 'n'},
      {"<x\n", "n", ERR_UNEXPECTED_XML_TAG_OR_SYNTAX, 'n'},
  };
  for (const Case& c : cases) {
    MIOFILE mio;
    mio.init_buf_read(c.rest);
    std::string line = c.line;
    EXPECT_EQ(skip_unrecognized(&line[0], mio), c.rc) << c.line;
    EXPECT_EQ(mio.read_char(), c.next) << c.line;
  }
}

}  // namespace
