// SPDX-License-Identifier: LGPL-3.0-or-later
#include "lib/xml_content.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Feeds pieces of XML content to a checker that returns a problem text and a byte offset, with a
// null text meaning that nothing was found. Content need not be a whole document: an empty string,
// plain words and several top-level elements are all accepted. Refused samples must give the exact
// text and offset, and inputs of about a megabyte must be handled too.
TEST(XmlContent, WellFormedContentIsKept) {
  const std::string kept[] = {
      "",
      "plain words",
      "<stage>half way</stage>",
      "<a x=\"1\" y='2'><b/><c z=\"&amp;&#65;&#x42;\" /></a>\n<d>&lt;tag&gt;</d>",
      "<r>\t\r\n</r>",
      "<!-- a comment --><x><![CDATA[</msg_from_host> as text]]></x>",
      "<n:s-1.v>\xc3\xa9t\xc3\xa9 \xe2\x82\xac</n:s-1.v>",
      "<a></a><a></a>",
  };
  for (const std::string& text : kept) {
    EXPECT_EQ(xml_content_problem(text).what, nullptr) << text;
  }
}

TEST(XmlContent, WhatCouldForgeOrGarbleTheEnvelopeIsRefused) {
  struct CASE {
    std::string text;
    std::string what;
    // Counted in bytes from 0. In "<a><b></a></b>" the wrong end tag starts at 6, after two tags
    // of three bytes. An unclosed "<result>" is reported at 8, the end of the text, while a
    // malformed tag is reported at its '<'.
    size_t offset;
  } cases[] = {
      {"</variety><variety>cpu_time</variety>", "an end tag that matches no open element", 0},
      {"<a><b></a></b>", "an end tag that matches no open element", 6},
      {"<result>", "an element left open", 8},
      {"<?xml version=\"1.0\"?><a/>", "a declaration or processing instruction", 0},
      {"<a><?php x ?></a>", "a declaration or processing instruction", 3},
      {"<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>", "a declaration or processing instruction", 0},
      {std::string("<a>x\0y</a>", 10), "a control character", 4},
      {"<a>\x1b[31m</a>", "a control character", 3},
      {"bell\x07", "a control character", 4},
      {"del\x7f", "a control character", 3},
      {"<a>\xc2\x9b" "31m</a>", "a control character", 3},
      {"<a>&#27;</a>", "a reference to a character XML does not allow", 3},
      {"<a>&#x0;</a>", "a reference to a character XML does not allow", 3},
      {"<a>&#x110000;</a>", "a reference to a character XML does not allow", 3},
      {"<a>&nbsp;</a>", "a bare '&' or an unknown entity", 3},
      {"<a>fish & chips</a>", "a bare '&' or an unknown entity", 8},
      {"<a x=\"</msg_from_host>\"/>", "a malformed tag", 0},
      {"<a x=1/>", "a malformed tag", 0},
      {"<a x=\"1\"x=\"2\"/>", "a malformed tag", 0},
      {"<a x=\"1\" x=\"2\"/>", "a malformed tag", 0},
      {"a < b", "a malformed tag", 2},
      {"<a", "a malformed tag", 0},
      {"<!-- a -- b -->", "a malformed comment", 0},
      {"<!-- open", "a malformed comment", 0},
      {"<![CDATA[ open", "an unterminated CDATA section", 0},
      {"x ]]> y", "']]>' outside a CDATA section", 2},
  };
  for (const CASE& c : cases) {
    XML_CONTENT_PROBLEM p = xml_content_problem(c.text);
    // Has to stop the test on null, because the next line compares the text with a std::string,
    // which needs a valid C string.
    ASSERT_NE(p.what, nullptr) << c.text;
    EXPECT_EQ(p.what, c.what) << c.text;
    EXPECT_EQ(p.offset, c.offset) << c.text;
  }
}

// A 1 MB trickle of the worst kind is checked in one pass, not one per
// character.
TEST(XmlContent, HostileSizesStayLinear) {
  // Each unit is repeated until the text has at least 1,048,576 bytes. For "<a>" that makes
  // 349,526 nested elements, none of them closed.
  for (const char* unit : {"&", "<a>", "<!--x-->", "&amp;"}) {
    std::string text;
    while (text.size() < (1u << 20)) text += unit;
    XML_CONTENT_PROBLEM p = xml_content_problem(text);
    // This unit has no local error, so the problem shows only once the whole text has been read.
    if (std::string(unit) == "<a>") {
      EXPECT_STREQ(p.what, "an element left open");
    }
  }
}

}  // namespace
