// SPDX-License-Identifier: LGPL-3.0-or-later
// The record of the job's end: what is written reads back exactly, and
// nothing but a whole record of a known end is taken for one.
#include "orvane/vbox_job_end.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/error_numbers.h"
#include "lib/miofile.h"
#include "tests/orvane/log_capture.h"
#include "tests/orvane/temp_slot.h"

namespace {

int parse_text(VBOX_JOB_END& end, const std::string& text) {
  MIOFILE in;
  in.init_buf_read(text.c_str(), text.size());
  return end.parse(in);
}

TEST(JobEnd, WhatIsWrittenReadsBackExactly) {
  TEMP_SLOT slot;
  VBOX_JOB_END finish;
  finish.kind = VBOX_JOB_END::FINISH;
  finish.status = -148;
  EXPECT_EQ(finish.text(),
            "<vbox_job_end>\n    <finish>-148</finish>\n    <is_notice>0</is_notice>\n"
            "</vbox_job_end>\n");

  VBOX_JOB_END later;
  later.kind = VBOX_JOB_END::TEMPORARY_EXIT;
  later.delay = 1800;
  later.has_message = true;
  // A guest's text: blanks at both ends, lines, markup, control bytes,
  // UTF-8.
  later.message = "  Back <soon> & \"then\"\n\tdone\x01\r\n caf\xc3\xa9 ";
  later.is_notice = true;
  ASSERT_EQ(later.write(), 0);
  VBOX_JOB_END back;
  ASSERT_EQ(back.parse(), 0);
  EXPECT_EQ(back.kind, VBOX_JOB_END::TEMPORARY_EXIT);
  EXPECT_EQ(back.delay, 1800);
  EXPECT_TRUE(back.has_message);
  EXPECT_EQ(back.message, later.message);
  EXPECT_TRUE(back.is_notice);

  EXPECT_EQ(VBOX_JOB_END::remove(), 0);
  EXPECT_EQ(back.parse(), ERR_FOPEN);
  EXPECT_EQ(VBOX_JOB_END::remove(), 0);  // none is fine
}

TEST(JobEnd, OnlyAWholeRecordOfAKnownEndCounts) {
  const char* bad[] = {
      "",
      "<vbox_job_end>\n    <finish>0</finish>\n",  // cut short
      "<vbox_job_end>\n    <is_notice>0</is_notice>\n</vbox_job_end>\n",  // no end
      "<vbox_job_end><finish>zero</finish></vbox_job_end>",
      "<vbox_job_end><finish>0</finish><restart/></vbox_job_end>",
      "<vbox_job_end>text<finish>0</finish></vbox_job_end>",
      "<vbox_checkpoint><finish>0</finish></vbox_checkpoint>",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    VBOX_JOB_END end;
    EXPECT_EQ(parse_text(end, text), ERR_UNEXPECTED_XML_TAG_OR_SYNTAX);
    EXPECT_EQ(end.kind, VBOX_JOB_END::NONE);
    EXPECT_EQ(end.status, 0);
  }
  TEMP_SLOT slot;
  slot.write("vbox_job_end.xml", bad[1]);
  LOG_CAPTURE log;
  VBOX_JOB_END end;
  EXPECT_EQ(end.parse(), ERR_UNEXPECTED_XML_TAG_OR_SYNTAX);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "ERROR: vbox_job_end.xml is not a record of the job's end; "
                                "it is ignored."}));
}

}  // namespace
