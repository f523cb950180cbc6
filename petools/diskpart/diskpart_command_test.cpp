/*
 * Table-driven checks of ParseCommand. They cover accepted lines with their verb, object and
 * select target, and create lines with kind, size and alignment. They also cover letter,
 * identifier and conversion fields parsed into one reused Command, and a list of lines that must
 * be refused with the shared error text.
 */
#include "diskpart_command.h"

#include <gtest/gtest.h>

namespace diskpart {
namespace {

// The expected objects follow the parser: verbs whose parser never sets one (online, attributes,
// remove, exit) stay kNone, and the volume letter "e" comes back upper-cased as "E".
TEST(DiskpartCommand, ParsesTheScriptsTheAgentWrites) {
  struct Case {
    const char* line;
    Verb verb;
    Object object;
    std::string target;
  };
  // The cases mix abbreviations ("SEL DIS", "lis", "att"), any letter case, and trailing blanks,
  // which the tokenizer drops.
  const Case cases[] = {
      {"select disk 1", Verb::kSelect, Object::kDisk, "1"},
      {"SEL DIS 12 ", Verb::kSelect, Object::kDisk, "12"},
      {"select Volume 3     ", Verb::kSelect, Object::kVolume, "3"},
      {"select volume e", Verb::kSelect, Object::kVolume, "E"},
      {"sel part 2", Verb::kSelect, Object::kPartition, "2"},
      {"list vol", Verb::kList, Object::kVolume, ""},
      {"lis partition ", Verb::kList, Object::kPartition, ""},
      {"detail disk ", Verb::kDetail, Object::kDisk, ""},
      {"ONLINE DISK ", Verb::kOnline, Object::kNone, ""},
      {"att disk clear readonly ", Verb::kAttributes, Object::kNone, ""},
      {"attributes disk clear readonly", Verb::kAttributes, Object::kNone, ""},
      {"remove ", Verb::kRemove, Object::kNone, ""},
      {"exit ", Verb::kExit, Object::kNone, ""},
  };
  for (const auto& c : cases) {
    Command command;
    std::string error;
    ASSERT_TRUE(ParseCommand(c.line, &command, &error)) << c.line;
    EXPECT_EQ(command.verb, c.verb) << c.line;
    EXPECT_EQ(command.object, c.object) << c.line;
    EXPECT_EQ(command.target, c.target) << c.line;
  }
}

// Where size or align is left out, the expected value is 0, the default that the parser never
// produces from a given option.
TEST(DiskpartCommand, CreateTakesSizeAndAlignWithOrWithoutBlanks) {
  struct Case {
    const char* line;
    PartitionKind kind;
    uint64_t sizeMb;
    uint64_t alignKb;
  };
  const Case cases[] = {
      {"create partition primary size = 500 align = 1024", PartitionKind::kPrimary, 500, 1024},
      {"create partition Logical size=20", PartitionKind::kLogical, 20, 0},
      {"cre par ext align=64", PartitionKind::kExtended, 0, 64},
      {"create partition efi size=100", PartitionKind::kEfi, 100, 0},
      {"create partition MSR", PartitionKind::kMsr, 0, 0},
  };
  for (const auto& c : cases) {
    Command command;
    std::string error;
    ASSERT_TRUE(ParseCommand(c.line, &command, &error)) << c.line;
    EXPECT_EQ(command.verb, Verb::kCreate);
    EXPECT_EQ(command.kind, c.kind) << c.line;
    EXPECT_EQ(command.sizeMb, c.sizeMb) << c.line;
    EXPECT_EQ(command.alignKb, c.alignKb) << c.line;
  }
}

// One Command is reused for every parse; since ParseCommand resets it each time, each check sees
// only its own line's fields.
TEST(DiskpartCommand, LettersIdentifiersAndConversions) {
  Command c;
  std::string error;
  ASSERT_TRUE(ParseCommand("assign letter = e", &c, &error));
  EXPECT_EQ(c.letter, 'E');
  ASSERT_TRUE(ParseCommand("remove letter=F", &c, &error));
  EXPECT_EQ(c.letter, 'F');
  ASSERT_TRUE(ParseCommand("uniqueid disk id=1A2B3C4D", &c, &error));
  EXPECT_EQ(c.id, "1A2B3C4D");
  ASSERT_TRUE(ParseCommand("convert gpt ", &c, &error));
  EXPECT_EQ(c.convertTo, ConvertTo::kGpt);
  ASSERT_TRUE(ParseCommand("convert dynamic", &c, &error));
  EXPECT_EQ(c.convertTo, ConvertTo::kDynamic);
}

// Each line breaks one rule: a non-numeric disk target, an extra token, a sign, a zero size, an
// unknown kind, a two-letter drive letter, a missing letter, a two-letter verb, the excluded
// "rem", an unknown conversion, an unknown verb, a size over twelve digits, an empty id, and list
// with no object.
TEST(DiskpartCommand, RefusesWhatItDoesNotKnow) {
  const char* lines[] = {"select disk x",          "select disk 1 2",  "create partition primary size=-1",
                         "create partition primary size=0", "create partition bogus", "assign letter=EF",
                         "assign",                  "sl disk 1",        "rem comment",
                         "convert xyz",             "frobnicate",       "create partition primary size=99999999999999",
                         "uniqueid disk id=",       "list"};
  for (const char* line : lines) {
    Command c;
    std::string error;
    EXPECT_FALSE(ParseCommand(line, &c, &error)) << line;
    // Every refusal gives the same text, whatever the cause.
    EXPECT_EQ(error, "The arguments specified for this command are not valid.");
  }
}

}  // namespace
}  // namespace diskpart
