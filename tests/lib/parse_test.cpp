// SPDX-License-Identifier: LGPL-3.0-or-later
#include "lib/parse.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "lib/miofile.h"

namespace {

// Where the parser reads from: a string in memory, a FILE*, or a file's
// contents read into memory (which must read exactly like the FILE*).
enum SOURCE { MEMORY, STREAM, CONTENTS };

// Owns one document together with the MIOFILE that reads it. An Input must outlive any XML_PARSER
// built on its mio, because mio is handed pointers into text_ or a stream over it. Copying is off
// since a copy would share f_, and both destructors would close it.
class Input {
 public:
  Input(const std::string& text, SOURCE source) : text_(text) {
    if (source == STREAM) {
      // text_ and f_ are members, so both are initialized before this body runs, and the stream
      // can safely be laid over the finished copy of the text. fmemopen takes a non-const pointer,
      // although mode "r" does not write through it.
      f_ = fmemopen(&text_[0], text_.size(), "r");
      mio.init_file(f_);
    } else if (source == CONTENTS) {
      // The length goes along here, as it does for the stream, so bytes behind an embedded NUL are
      // still inside the block. The plain memory source below has just the terminator to stop at.
      // The "nul byte ends the input" row expects the same items from all three.
      mio.init_file_contents(text_.data(), text_.size());
    } else {
      mio.init_buf_read(text_.c_str());
    }
  }
  ~Input() {
    // The destructor body runs before the members are destroyed, so the stream is closed while the
    // text it reads still exists. f_ stays null for the other two sources.
    if (f_) fclose(f_);
  }
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  MIOFILE mio;

 private:
  std::string text_;
  FILE* f_ = nullptr;
};

const SOURCE kSources[] = {MEMORY, STREAM, CONTENTS};
const char* source_name(SOURCE source) {
  return source == STREAM ? "FILE*" : source == CONTENTS ? "contents" : "memory";
}

// Every item of `doc` as "<name>" for a tag or "text" for text, then "EOF".
std::vector<std::string> items_of(const std::string& doc, SOURCE from_file) {
  Input in(doc, from_file);
  XML_PARSER xp(&in.mio);
  std::vector<std::string> items;
  // get_tag returns true at the end of input and false when it has put an item into xp.item, hence
  // the negation. Each item is copied into a string of its own, because the next call reuses that
  // buffer.
  while (!xp.get_tag()) {
    items.push_back(xp.item_is_tag ? "<" + std::string(xp.item) + ">"
                                   : std::string(xp.item));
  }
  items.push_back("EOF");
  return items;
}

struct ItemsCase {
  const char* what;
  // A std::string rather than a char pointer, so that a row can carry a NUL inside the input. In
  // the last row the length 12 covers 8 bytes of element a, the NUL, and 3 bytes of tag b.
  std::string doc;
  std::vector<std::string> items;
};

// Each row must give the same items from all three sources. Two results are easy to misread. A
// slash inside an attribute value is moved to the end of the name, so that tag looks exactly like
// an empty element. Text that runs into the end of the input is not reported, so "trailing" is
// missing from its row.
TEST(XmlParserItems, TableOfDocuments) {
  const ItemsCase cases[] = {
      {"blanks around tags and text", "  <a>  12 \n</a> ",
       {"<a>", "12", "</a>", "EOF"}},
      {"comment is invisible", "<a>1</a> <!-- c > d -- e --> <b>2</b>",
       {"<a>", "1", "</a>", "<b>", "2", "</b>", "EOF"}},
      {"comment at end of input", "<a/><!-- open", {"<a/>", "EOF"}},
      {"empty element, with and without attributes", "<a/><b x=\"1\" />",
       {"<a/>", "<b/>", "EOF"}},
      {"slash in attribute value lands in the name", "<a x=\"1/2\">",
       {"<a/>", "EOF"}},
      {"xml declaration", "<?xml version=\"1.0\"?><root>",
       {"<?xml>", "<root>", "EOF"}},
      {"cdata is text, taken verbatim and stripped",
       "<a><![CDATA[  x<y &amp; ]]></a>", {"<a>", "x<y &amp;", "</a>", "EOF"}},
      {"empty cdata", "<a><![CDATA[]]></a>", {"<a>", "", "</a>", "EOF"}},
      {"text at end of input is not an item", "<a>1</a> trailing",
       {"<a>", "1", "</a>", "EOF"}},
      {"input ends inside a tag", "<a><b", {"<a>", "EOF"}},
      {"input ends inside cdata", "<a><![CDATA[ x", {"<a>", "EOF"}},
      {"high-bit bytes are never white space", "<a>\xA0\xC3\xA9\x85</a>",
       {"<a>", "\xA0\xC3\xA9\x85", "</a>", "EOF"}},
      {"text is not unescaped by the scanner", "<a>&lt;</a>",
       {"<a>", "&lt;", "</a>", "EOF"}},
      {"empty input", "", {"EOF"}},
      {"only blanks", " \t\r\n", {"EOF"}},
      {"nul byte ends the input", std::string("<a>1</a>\0<b>", 12),
       {"<a>", "1", "</a>", "EOF"}},
  };
  for (const ItemsCase& c : cases) {
    for (SOURCE from_file : kSources) {
      EXPECT_EQ(items_of(c.doc, from_file), c.items)
          << c.what << " (" << source_name(from_file) << ")";
    }
  }
}

TEST(XmlParserItems, AttributesGoToTheirBufferCutToSize) {
  // The slash of '2/3' is taken out of the attributes and appended to the name: the item becomes
  // "a/" and the value reads 23.
  Input in("<a  x=\"1\"  y='2/3'>", MEMORY);
  XML_PARSER xp(&in.mio);
  char attr[64];
  ASSERT_FALSE(xp.get_tag(attr, sizeof(attr)));
  EXPECT_STREQ(xp.item, "a/");
  // The first blank after the name is dropped, later ones are kept.
  EXPECT_STREQ(attr, " x=\"1\"  y='23'");

  Input in2("<a xyz=\"123456\">text", MEMORY);
  XML_PARSER xp2(&in2.mio);
  // Room for four characters and the terminator, so the attributes are cut to "xyz=" without an
  // error. The rest of the tag is still consumed, as the next call reads on in the text behind it.
  char small[5];
  ASSERT_FALSE(xp2.get_tag(small, sizeof(small)));
  EXPECT_STREQ(xp2.item, "a");
  EXPECT_STREQ(small, "xyz=");
  ASSERT_TRUE(xp2.get_tag(small, sizeof(small)));  // text ends the input
}

TEST(XmlParserItems, LongItemsAreCutOrEndTheInput) {
  struct Case {
    std::string doc;
    bool ends;             // get_tag reports end of input at once
    size_t returned_size;  // else: length of the item returned
  };
  // The rows pin two limits. A name or text longer than 4086 characters is cut to 4086, and one of
  // 4096 characters makes get_tag report the end of input, while 4095 still gives an item.
  // Attributes do not count towards either limit: 100000 characters of them leave the one-letter
  // name intact. In the last row the first item is just the start tag, so the long section behind
  // it does no harm.
  const Case cases[] = {
      {std::string(4095, 'x') + "<a>", false, 4086},
      {std::string(4096, 'x') + "<a>", true, 0},
      {"<" + std::string(4090, 'n') + ">", false, 4086},
      {"<" + std::string(4095, 'n') + ">", false, 4086},
      {"<" + std::string(4096, 'n') + ">", true, 0},
      {"<n " + std::string(100000, 'a') + ">", false, 1},  // attributes dropped
      {"<a><![CDATA[" + std::string(5000, 'c') + "]]></a>", false, 1},
  };
  for (const Case& c : cases) {
    for (SOURCE from_file : kSources) {
      Input in(c.doc, from_file);
      XML_PARSER xp(&in.mio);
      bool eof = xp.get_tag();
      EXPECT_EQ(eof, c.ends) << c.doc.size() << " " << source_name(from_file);
      if (!eof) {
        EXPECT_EQ(strlen(xp.item), c.returned_size);
      }
    }
  }
}

TEST(XmlParserItems, OverlongCdataValueIsConsumedToItsEnd) {
  // The section does not fit, so the value fails, but reading goes on after
  // the section rather than swallowing the rest of the document.
  for (SOURCE from_file : kSources) {
    Input in("<a><![CDATA[" + std::string(300, 'c') + "]]></a><b>2</b>",
             from_file);
    XML_PARSER xp(&in.mio);
    ASSERT_FALSE(xp.get_tag());
    // Preset so that a failed parse_str can be seen to leave the caller's buffer alone.
    char value[100] = "old";
    EXPECT_FALSE(xp.parse_str("a", value, sizeof(value)));
    EXPECT_STREQ(value, "old");
    // Parsing resumes right behind the section, so the end tag of a is the next item and element b
    // can still be read normally.
    ASSERT_FALSE(xp.get_tag());
    EXPECT_STREQ(xp.item, "/a");
    ASSERT_FALSE(xp.get_tag());
    int b = 0;
    EXPECT_TRUE(xp.parse_int("b", b));
    EXPECT_EQ(b, 2);
  }
}

TEST(XmlParserItems, GetAuxReportsKindsAndKeepsBufferTerminated) {
  Input in("<a>text<![CDATA[cd]]><!-- c --></a>toolong<", MEMORY);
  XML_PARSER xp(&in.mio);
  // Holds five characters and the terminator. "text" fits, whereas "toolong" is stored as "toolo"
  // and reported as ITEM_OVERFLOW.
  char buf[6];
  EXPECT_EQ(xp.get_aux(buf, sizeof(buf), nullptr, 0), ITEM_TAG);
  EXPECT_STREQ(buf, "a");
  EXPECT_EQ(xp.get_aux(buf, sizeof(buf), nullptr, 0), ITEM_TEXT);
  EXPECT_STREQ(buf, "text");
  char big[64];
  EXPECT_EQ(xp.get_aux(big, sizeof(big), nullptr, 0), ITEM_CDATA);
  EXPECT_STREQ(big, "cd");
  // The comment between the section and this end tag produces no item of its own.
  EXPECT_EQ(xp.get_aux(buf, sizeof(buf), nullptr, 0), ITEM_TAG);
  EXPECT_STREQ(buf, "/a");
  EXPECT_EQ(xp.get_aux(buf, sizeof(buf), nullptr, 0), ITEM_OVERFLOW);
  EXPECT_STREQ(buf, "toolo");
  // With a size of 0 there is not even room for a terminator, so the call has to report overflow.
  EXPECT_EQ(xp.get_aux(buf, 0, nullptr, 0), ITEM_OVERFLOW);
  EXPECT_STREQ(xp.item, "");  // get_aux leaves item alone
}

// Reads `doc`, then the first tag, then runs `helper` on the parser.
bool after_first_tag(const std::string& doc, SOURCE from_file,
                     const std::function<bool(XML_PARSER&)>& helper,
                     std::string* next_item = nullptr) {
  Input in(doc, from_file);
  XML_PARSER xp(&in.mio);
  // Input without a first item gives false and the helper is not run, so the caller's variables
  // and next_item keep their values.
  if (xp.get_tag()) return false;
  bool ok = helper(xp);
  // Reads one item more to show where the helper left the parser. The text is copied into the
  // caller's string before the parser goes away on return.
  if (next_item) *next_item = xp.get_tag() ? "EOF" : xp.item;
  return ok;
}

struct IntCase {
  std::string doc;
  bool ok;
  // Ignored when ok is false; those rows put 0 here.
  int value;
};

// The prefix picks the base: 010 is octal and gives 8, 0x10 gives 16. The range is checked
// exactly, so 2147483647 is accepted and 2147483648 is refused rather than wrapped. An element
// with nothing between its tags counts as 0, but an empty-element tag has no value and fails.
// Leftover characters, a wrong end tag or a nested element fail as well.
TEST(XmlParserNumbers, ParseIntTable) {
  const IntCase cases[] = {
      {"  <a>  12  </a>", true, 12},
      {"<a>010</a>", true, 8},
      {"<a>0x10</a>", true, 16},
      {"<a>-7</a>", true, -7},
      {"<a>2147483647</a>", true, 2147483647},
      {"<a></a>", true, 0},
      {"<a><![CDATA[ 5 ]]></a>", true, 5},
      {"<a/>", false, 0},
      {"<a>1 2</a>", false, 0},
      {"<a>12abc</a>", false, 0},
      {"<a>abc</a>", false, 0},
      {"<a>2147483648</a>", false, 0},
      {"<a>-2147483649</a>", false, 0},
      {"<a>99999999999999999999999</a>", false, 0},
      {"<a>12</b>", false, 0},
      {"<a>12", false, 0},
      {"<a>12 more", false, 0},
      {"<a><b>12</b></a>", false, 0},
      {"<a>" + std::string(300, '1') + "</a>", false, 0},
      {"<b>12</b>", false, 0},
  };
  for (const IntCase& c : cases) {
    for (SOURCE from_file : kSources) {
      // No row expects -99, so it shows whether a failed parse wrote anything.
      int v = -99;
      bool ok = after_first_tag(c.doc, from_file, [&](XML_PARSER& xp) {
        return xp.parse_int("a", v);
      });
      EXPECT_EQ(ok, c.ok) << c.doc;
      // Written only on success.
      EXPECT_EQ(v, c.ok ? c.value : -99) << c.doc;
    }
  }
}

TEST(XmlParserNumbers, OtherNumericTypes) {
  long l = 0;
  // The value does not fit in 32 bits, so this test relies on a 64-bit long, as does the unsigned
  // long case below.
  EXPECT_TRUE(after_first_tag("<a>-5000000000</a>", MEMORY,
                              [&](XML_PARSER& xp) { return xp.parse_long("a", l); }));
  EXPECT_EQ(l, -5000000000L);
  unsigned long ul = 0;
  EXPECT_TRUE(after_first_tag("<a>0xffffffffffffffff</a>", MEMORY, [&](XML_PARSER& xp) {
    return xp.parse_ulong("a", ul);
  }));
  EXPECT_EQ(ul, 0xffffffffffffffffUL);
  unsigned long long ull = 0;
  EXPECT_TRUE(after_first_tag("<a>18446744073709551615</a>", MEMORY,
                              [&](XML_PARSER& xp) { return xp.parse_ulonglong("a", ull); }));
  EXPECT_EQ(ull, 18446744073709551615ULL);
  // One more than the largest 64-bit value. It must be refused instead of being clamped to the
  // maximum.
  EXPECT_FALSE(after_first_tag("<a>18446744073709551616</a>", MEMORY,
                               [&](XML_PARSER& xp) { return xp.parse_ulonglong("a", ull); }));

  struct DoubleCase {
    const char* doc;
    bool ok;
    double value;
  };
  // 1e999 is too large for a double and is refused instead of becoming infinity. The decimal
  // separator is a point, so "1,5" fails on its comma.
  const DoubleCase doubles[] = {
      {"<d> 1.5e3 </d>", true, 1500.0}, {"<d>-0.25</d>", true, -0.25},
      {"<d></d>", true, 0.0},           {"<d>1e999</d>", false, 0},
      {"<d>1.5x</d>", false, 0},        {"<d>1,5</d>", false, 0},
  };
  for (const DoubleCase& c : doubles) {
    // None of the accepted rows gives -1, so a value written by a failed parse would be noticed.
    double d = -1;
    bool ok = after_first_tag(c.doc, MEMORY,
                              [&](XML_PARSER& xp) { return xp.parse_double("d", d); });
    EXPECT_EQ(ok, c.ok) << c.doc;
    EXPECT_DOUBLE_EQ(d, c.ok ? c.value : -1) << c.doc;
  }
}

// The content is read as a number and any nonzero one is true, so 7 is true, 0x0 is false and the
// word "true" is refused. An empty-element tag means true by itself. Unlike parse_int, parse_bool
// refuses an element with nothing between its tags.
TEST(XmlParserNumbers, ParseBoolTable) {
  struct Case {
    const char* doc;
    bool ok;
    bool value;
  };
  const Case cases[] = {
      {"<b/>", true, true},          {"<b> 1 </b>", true, true},
      {"<b>0</b>", true, false},     {"<b>0x0</b>", true, false},
      {"<b>7</b>", true, true},      {"<b>true</b>", false, false},
      {"<b></b>", false, false},     {"<b>1</c>", false, false},
      {"<b>1", false, false},        {"<b x='1'/>", true, true},
  };
  for (const Case& c : cases) {
    for (SOURCE from_file : kSources) {
      bool b = !c.value;  // a value that success must overwrite
      bool ok = after_first_tag(c.doc, from_file, [&](XML_PARSER& xp) {
        return xp.parse_bool("b", b);
      });
      EXPECT_EQ(ok, c.ok) << c.doc;
      // Failing rows have value false, so b started as true there and must still be true.
      EXPECT_EQ(b, c.ok ? c.value : !c.value) << c.doc;
    }
  }
}

TEST(XmlParserNumbers, EmptyBooleanLeavesItsEndTagAsTheItemToSkip) {
  for (SOURCE from_file : kSources) {
    Input in("<b></b><next>4</next>", from_file);
    XML_PARSER xp(&in.mio);
    ASSERT_FALSE(xp.get_tag());
    bool b = true;
    EXPECT_FALSE(xp.parse_bool("b", b));
    EXPECT_TRUE(b);
    // In looking for a value parse_bool has already consumed the end tag, so that is now the
    // current item.
    EXPECT_STREQ(xp.item, "/b");
    // The current item is passed, not "b". Skipping an end tag reads nothing, whereas a skip for
    // "b" would search for another end tag of that name and swallow the next element on the way.
    xp.skip_unexpected(xp.item, false, "test");
    int next = 0;
    ASSERT_FALSE(xp.get_tag());
    EXPECT_TRUE(xp.parse_int("next", next)) << source_name(from_file);
    EXPECT_EQ(next, 4);
  }
}

// Ordinary text is stripped and unescaped; a CDATA section is stripped but its entities stay as
// written. The length includes the terminator, so a buffer of 8 takes "1234567" and refuses
// "12345678" instead of cutting it. Here, unlike for parse_int, an empty-element tag succeeds and
// gives an empty string.
TEST(XmlParserStrings, ParseStrTable) {
  struct Case {
    std::string doc;
    int len;
    bool ok;
    std::string value;
  };
  const Case cases[] = {
      {"<s>  a &amp; b  </s>", 64, true, "a & b"},
      {"<s><![CDATA[  a &amp; b  ]]></s>", 64, true, "a &amp; b"},
      {"<s>&lt;tag&gt; &quot;q&quot; &#65;&#66;</s>", 64, true, "<tag> \"q\" AB"},
      {"<s/>", 64, true, ""},
      {"<s></s>", 64, true, ""},
      {"<s>1234567</s>", 8, true, "1234567"},
      {"<s>12345678</s>", 8, false, ""},
      {"<s>x</t>", 64, false, ""},
      {"<s><t/></s>", 64, false, ""},
      {"<s>x", 64, false, ""},
      {"<s>x<y", 64, false, ""},
      {"<t>x</t>", 64, false, ""},
      {"<s>\xC3\xA9t\xC3\xA9</s>", 64, true, "\xC3\xA9t\xC3\xA9"},
  };
  for (const Case& c : cases) {
    for (SOURCE from_file : kSources) {
      // Exactly as large as the length passed to parse_str. The filler is nonzero, so a missing
      // terminator is not hidden by zeroed memory. "old" needs four bytes, which the shortest row,
      // with 8, provides.
      std::vector<char> buf(c.len, 'z');
      strcpy(buf.data(), "old");
      bool ok = after_first_tag(c.doc, from_file, [&](XML_PARSER& xp) {
        return xp.parse_str("s", buf.data(), c.len);
      });
      EXPECT_EQ(ok, c.ok) << c.doc;
      EXPECT_STREQ(buf.data(), c.ok ? c.value.c_str() : "old") << c.doc;
    }
  }
}

// The limit lies far above the size of an item buffer: 100000 characters are returned whole,
// 262144 are refused. A refused value leaves the string as it was, while an empty-element tag does
// clear it.
TEST(XmlParserStrings, ParseStringTakesLongValuesUpToItsLimit) {
  std::string s = "old";
  const std::string long_value(100000, 'v');
  EXPECT_TRUE(after_first_tag("<s>" + long_value + "</s>", MEMORY,
                              [&](XML_PARSER& xp) { return xp.parse_string("s", s); }));
  EXPECT_EQ(s, long_value);
  EXPECT_TRUE(after_first_tag("<s/>", MEMORY,
                              [&](XML_PARSER& xp) { return xp.parse_string("s", s); }));
  EXPECT_EQ(s, "");
  s = "old";
  EXPECT_FALSE(after_first_tag("<s>" + std::string(262144, 'v') + "</s>", MEMORY,
                               [&](XML_PARSER& xp) { return xp.parse_string("s", s); }));
  EXPECT_EQ(s, "old");
}

TEST(XmlParserHelpers, MismatchedNameReadsNothing) {
  // A caller tries a list of helpers; only the matching one consumes.
  Input in("<job><mem>512</mem><name>vm</name><on/></job>", MEMORY);
  XML_PARSER xp(&in.mio);
  int mem = 0;
  std::string name;
  bool on = false;
  // Left uninitialized on purpose: no element is named "other", so the helper must not write to
  // it, nor to unused_s.
  double unused_d;
  char unused_s[8];
  std::vector<std::string> unknown;
  while (!xp.get_tag()) {
    // Text is passed over here, so the helpers run with a tag as the current item.
    if (!xp.item_is_tag) continue;
    if (xp.parse_double("other", unused_d)) continue;
    if (xp.parse_str("other", unused_s, sizeof(unused_s))) continue;
    if (xp.parse_int("mem", mem)) continue;
    if (xp.parse_string("name", name)) continue;
    if (xp.parse_bool("on", on)) continue;
    unknown.push_back(xp.item);
  }
  EXPECT_EQ(mem, 512);
  EXPECT_EQ(name, "vm");
  EXPECT_TRUE(on);
  // A matching helper reads through its own end tag, so the end tags of mem and name do not turn
  // up. What remains is the outer element, for which there is no helper.
  EXPECT_EQ(unknown, (std::vector<std::string>{"job", "/job"}));
}

TEST(XmlParserStart, DeclarationIsSkippedOnce) {
  struct Case {
    const char* doc;
    bool ok;
  };
  // One declaration may stand before the root tag; a second one fails. Blanks, comments and
  // attributes on the root tag are accepted, but text before the tag is not, with or without a
  // declaration.
  const Case cases[] = {
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root>", true},
      {"<root>", true},
      {"  <!-- c --> <root attr='1'>", true},
      {"<other>", false},
      {"<?xml?><?xml?><root>", false},
      {"text<root>", false},
      {"<?xml?>text<root>", false},
      {"<?xml?>", false},
      {"", false},
  };
  for (const Case& c : cases) {
    for (SOURCE from_file : kSources) {
      Input in(c.doc, from_file);
      XML_PARSER xp(&in.mio);
      EXPECT_EQ(xp.parse_start("root"), c.ok) << c.doc;
    }
  }
}

// Nesting matters here: the inner x closes first, and the skip goes on to the outer end tag. A tag
// whose attribute holds a slash is read as an empty element and opens nothing, so the end tag of x
// still matches. In the last row the 200000 d elements are never closed, so the final end tag does
// not stop the skip and the input runs out.
TEST(XmlParserSkip, SkipsNestedElementsToTheMatchingEndTag) {
  struct Case {
    const char* what;
    std::string doc;  // starts with the tag to skip
    std::string next;  // item read after the skip
  };
  const Case cases[] = {
      {"same name nested inside", "<x><y><x>1</x></y>2</x><z>", "z"},
      {"stray end tags are ignored", "<x></q></y>t</x><z>", "z"},
      {"empty elements inside", "<x><y/><x/></x><z>", "z"},
      {"attributes with slash inside", "<x><y a='1/2'>t</x><z>", "z"},
      {"end tag in comment and cdata",
       "<x><!-- </x> --><![CDATA[</x>]]]]></x><z>", "z"},
      {"empty element reads nothing", "<x/><z>", "z"},
      {"end tag reads nothing", "</x><z>", "z"},
      {"input ends inside", "<x><y>", "EOF"},
      {"overlong tag inside is abandoned",
       "<x><" + std::string(5000, 'n') + "></x><z>", "z"},
      {"deep nesting", "<x>" + [] {
         std::string s;
         for (int i = 0; i < 200000; ++i) s += "<d>";
         return s;
       }() + "</x>", "EOF"},
  };
  for (const Case& c : cases) {
    for (SOURCE from_file : kSources) {
      std::string next;
      after_first_tag(
          c.doc, from_file,
          [&](XML_PARSER& xp) {
            // A copy of the name, so that the argument does not depend on what happens to xp.item
            // while the skip reads on.
            std::string tag = xp.item;
            xp.skip_unexpected(tag.c_str(), false, "test");
            return true;
          },
          &next);
      EXPECT_EQ(next, c.next) << c.what << " (" << source_name(from_file) << ")";
    }
  }
}

TEST(XmlParserSkip, VerboseSkipNotesTheTag) {
  testing::internal::CaptureStderr();
  after_first_tag("<x>1</x>", MEMORY, [](XML_PARSER& xp) {
    xp.skip_unexpected("x", true, "VBOX_JOB::parse");
    return true;
  });
  std::string err = testing::internal::GetCapturedStderr();
  // The search text begins at the colon, so whatever is printed before it on the line is not
  // checked.
  EXPECT_NE(err.find(": Unrecognized XML tag '<x>' in VBOX_JOB::parse; skipping\n"),
            std::string::npos)
      << err;
}

// The copy drops attributes and the blanks around items. It stops at the first end tag with the
// element's name and does not count nesting, unlike skip_unexpected. On failure the output holds
// no more than the start tag. The size limit covers content plus end tag: 65531 + 4 = 65535
// characters fit, one more fails.
TEST(XmlParserCopy, CopyElementTable) {
  struct Case {
    std::string doc;
    int rc;
    std::string out;
  };
  const Case cases[] = {
      {"<a x='1'>  <b>1</b>\n </a><c>", 0, "<a><b>1</b></a>"},
      {"<a><a>nested</a>", 0, "<a><a>nested</a>"},  // first end tag wins
      {"<a/>", 0, "<a/>"},
      {"</a>", ERR_UNEXPECTED_XML_TAG_OR_SYNTAX, ""},
      {"<a><b>1</b>", ERR_UNEXPECTED_XML_TAG_OR_SYNTAX, "<a>"},
      {"<a>" + std::string(65535 - 4, 'x') + "</a>", 0,
       "<a>" + std::string(65535 - 4, 'x') + "</a>"},
      {"<a>" + std::string(65535 - 3, 'x') + "</a>",
       ERR_UNEXPECTED_XML_TAG_OR_SYNTAX, "<a>"},
  };
  for (const Case& c : cases) {
    std::string out;
    // Differs from the success code, so a helper that was not run cannot pass for a successful
    // copy.
    int rc = 1;
    after_first_tag(c.doc, MEMORY, [&](XML_PARSER& xp) {
      rc = xp.copy_element(out);
      return true;
    });
    // Some documents are over 65000 characters long; the message shows just their beginning.
    EXPECT_EQ(rc, c.rc) << c.doc.substr(0, 40);
    EXPECT_EQ(out, c.out) << c.doc.substr(0, 40);
  }
}

TEST(MiofileRead, FgetsFromMemory) {
  MIOFILE mf;
  mf.init_buf_read("line1\nline two is long\nlast");
  // Takes seven characters and the terminator, which is why the second line comes back as "line
  // tw".
  char buf[8];
  ASSERT_NE(mf.fgets(buf, sizeof(buf)), nullptr);
  EXPECT_STREQ(buf, "line1\n");
  ASSERT_NE(mf.fgets(buf, sizeof(buf)), nullptr);
  EXPECT_STREQ(buf, "line tw");  // cut; the rest of the line is dropped
  EXPECT_EQ(mf.fgets(buf, sizeof(buf)), nullptr);  // no newline after "last"
  // The failed fgets consumed nothing: "last" can still be read from its first character.
  EXPECT_EQ(mf.read_char(), 'l');
  EXPECT_EQ(mf.fgets(buf, 0), nullptr);
}

TEST(MiofileRead, UngetcAndEofOnMemory) {
  MIOFILE mf;
  mf.init_buf_read("ab");
  EXPECT_EQ(mf._ungetc('x'), EOF);  // nothing read yet: no step before start
  EXPECT_EQ(mf.eof(), 0);
  EXPECT_EQ(mf.read_char(), 'a');
  // Putting back steps one position back, so the same character is read again. At the start of the
  // buffer there is no such position and the call gives EOF.
  EXPECT_EQ(mf._ungetc('a'), 'a');
  EXPECT_EQ(mf.read_char(), 'a');
  EXPECT_EQ(mf.read_char(), 'b');
  EXPECT_EQ(mf.read_char(), EOF);
  // Reading again at the end gives EOF once more and does not run past the terminator.
  EXPECT_EQ(mf.read_char(), EOF);
  EXPECT_EQ(mf.eof(), 1);

  // Without any init call there is no source, and the object behaves like one at its end.
  MIOFILE none;
  EXPECT_EQ(none.read_char(), EOF);
  EXPECT_EQ(none.eof(), 1);
}

TEST(MiofileRead, BlockWithLengthNeedsNoTerminator) {
  // Exactly the bytes of the document, with no NUL after them: reading
  // must stop at the end of the block.
  const std::string doc = "<a>1</a><b>x";
  // A std::string keeps a NUL behind its data, which would stop a reader that ignored the length.
  // The vector has no such byte.
  std::vector<char> block(doc.begin(), doc.end());
  // The first 8 bytes are the whole element a: start tag, text and end tag. The first 2 bytes are
  // an unfinished tag, which is not an item.
  const std::pair<size_t, int> cases[] = {
      {doc.size(), 4},  // a, 1, /a, b; the text "x" ends the input
      {8, 3},
      {2, 0},
  };
  for (const auto& c : cases) {
    MIOFILE mf;
    mf.init_buf_read(block.data(), c.first);
    XML_PARSER xp(&mf);
    int count = 0;
    while (!xp.get_tag()) ++count;
    EXPECT_EQ(count, c.second) << c.first;
  }
  MIOFILE mf;
  mf.init_buf_read(block.data(), 5);
  char line[16];
  // The 5 bytes contain no newline, so there is no complete line to return.
  EXPECT_EQ(mf.fgets(line, sizeof(line)), nullptr);
}

}  // namespace
