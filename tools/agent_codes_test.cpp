/*
 * Checks the agent text helpers against fixed cases. These cover error codes with and without the
 * prefix, unknown and empty codes, quoted detail lists and malformed ones, and the exact,
 * case-sensitive match of command keywords.
 */
#include "agent_codes.h"

#include <gtest/gtest.h>

namespace {

TEST(AgentCodesTest, ErrorCodesInWords) {
  struct Case {
    const char* code;
    const char* text;
  } cases[] = {
      {"ErrorCode=MIGRATE_ERROR_CONVERT", "the disk could not be converted to the partition style asked"},
      {"ErrorCode=MIGRATE_ERROR_FORMAT", "the volume could not be formatted"},
      {"ErrorCode=MIGRATE_ERROR_GET_VOLUME_INFOR", "the target volumes could not be measured for the receiver (conf.ini)"},
      {"BCDEDIT", "the boot configuration could not be rewritten"},
      {"ErrorCode=MIGRATE_ERROR_SOMETHING_NEW", "an error code without a text here (see the agent's log)"},
      {"", "an error code without a text here (see the agent's log)"},
  };
  // The unlisted word and the empty code must both fall through to the same generic sentence.
  for (const auto& c : cases) EXPECT_EQ(migration::DescribeAgentError(c.code), c.text) << c.code;
}

TEST(AgentCodesTest, DetailAsAPersonReadsIt) {
  struct Case {
    const char* detail;
    const char* readable;
  } cases[] = {
      {"\"disk=0\",\"/0\"", "disk=0"},
      {"\"E\",\"NTFS\",\"/Q\",\"/0\"", "E; NTFS; /Q"},
      {"\"\",\"/0\"", ""},
      {"DiskPart has encountered an error", "DiskPart has encountered an error"},  // not a list: as it is
      {"\"a\"b\",\"/0\"", "\"a\"b\",\"/0\""},                                        // a quote inside a field
  };
  // A plain sentence and a list broken by an inner quote must both come back byte for byte, not as
  // a partial list.
  for (const auto& c : cases) EXPECT_EQ(migration::ReadableDetail(c.detail), c.readable) << c.detail;
}

TEST(AgentCodesTest, TheAgentsCommands) {
  for (const char* keyword : {"DISKPART", "FORMAT", "QUERY", "COLLECTLOGS", "GET_MIGRATE_AVE_SPEED"}) {
    EXPECT_TRUE(migration::IsAgentCommand(keyword)) << keyword;
  }
  // A different case, a trailing space and a longer word must all miss, because IsAgentCommand
  // compares whole strings.
  for (const char* keyword : {"", "Query", "FORMATS", "QUERY "}) EXPECT_FALSE(migration::IsAgentCommand(keyword)) << keyword;
}

}  // namespace
