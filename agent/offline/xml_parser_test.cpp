/*
 * Tests the xmlparser wrapper over tinyxml2: searching from a node for the first element by name
 * or by name plus first-attribute value, reading attributes, logging bad arguments and failing to
 * load. Each XmlFile writes its XML into a fresh temporary folder and points the logger there, so
 * tests can read the log back and search it for expected lines. Each fixture puts every candidate
 * element on a line of its own, so a found node is identified by its line number. The last test
 * walks a deployment-shaped file the same way refreshRegistry and readAction do.
 */
#include "xml_parser.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "logger.h"
#include "temp_dir.h"

using tinyxml2::XMLElement;
using tinyxml2::XMLNode;

namespace {

// A parser over `xml` written to a file in its own folder, with the agent's
// log in the same folder so that tests can read the lines it wrote.
class XmlFile {
 public:
  // The logger is initialised again for every XmlFile, so each case's log file lands in that
  // case's folder; nothing here writes the named config file.
  explicit XmlFile(const std::string& xml) {
    EXPECT_TRUE(Logger::GetInstance().Init(dir_.File("no-log.cfg"), dir_.path()));
    EXPECT_TRUE(clonetest::WriteFileBytes(path(), xml));
  }
  std::string path() const { return dir_.File("p2vOpenStack.xml"); }
  // Reads the whole log each time; a test that wants only new lines records the size first and
  // takes the rest.
  std::string Log() const { return clonetest::ReadFileBytes(Logger::GetInstance().LogFile()); }

 private:
  // The folder lives exactly as long as the XmlFile, so the file and the log go with it.
  clonetest::TempDir dir_;
};

// The line of a found node, 0 for none: the fixtures put every candidate on
// a line of its own.
int LineOf(const XMLNode* node) { return node == nullptr ? 0 : node->GetLineNum(); }

TEST(XmlParserTest, SearchesFindTheFirstElementInPreOrder) {
  struct Case {
    const char* what;
    const char* xml;
    const char* name;
    const char* attrValue;  // null: search by name only
    int line;               // 0: nothing found
  };
  const std::vector<Case> cases = {
      {"the root itself, whatever its name", "<anything a='1'/>", "anything", nullptr, 1},
      {"the root itself by its first attribute", "<anything a='1'/>", "anything", "1", 1},
      {"a match after a comment and text",
       "<r>text<!-- <Action a='A'/> -->\n"
       "<Action a='A'/></r>",
       "Action", "A", 2},
      {"one name at two depths, the deeper one first in the document",
       "<r><g>\n"
       "<Action a='A'/></g>\n"
       "<Action a='A'/></r>",
       "Action", "A", 2},
      {"one name at two depths, the shallower one first in the document",
       "<r>\n"
       "<Action a='A'/>\n"
       "<g><Action a='A'/></g></r>",
       "Action", nullptr, 2},
      {"a parent with another first value hides its child; a later sibling matches",
       "<r><Action a='B'>\n"
       "<Action a='A'/></Action>\n"
       "<g><Action a='A'/></g></r>",
       "Action", "A", 3},
      {"a parent with another first value hides its only matching child",
       "<r><Action a='B'>\n"
       "<Action a='A'/></Action></r>",
       "Action", "A", 0},
      {"a matching name without attributes is passed over",
       "<r><Action>\n"
       "<Action a='A'/></Action>\n"
       "<Action a='A'/></r>",
       "Action", "A", 3},
      {"the value in the second attribute does not count", "<r><Action x='no' a='A'/></r>", "Action", "A", 0},
      {"names are case-sensitive", "<r><action a='A'/></r>", "Action", nullptr, 0},
      {"values are case-sensitive", "<r><Action a='a'/></r>", "Action", "A", 0},
      {"by name alone the hidden child is the second match",
       "<r><Action a='B'>\n"
       "<Action a='A'/></Action></r>",
       "Action", nullptr, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a new file, folder and log, so no case sees another's output.
    XmlFile file(c.xml);
    xmlparser xml(file.path().c_str());
    XMLElement* root = xml.getRootElement();
    ASSERT_NE(root, nullptr);
    // The overload is chosen by whether the case gives a value; the two-argument form matches on
    // name only.
    const XMLNode* found = c.attrValue == nullptr ? xml.readNode(root, c.name) : xml.readNode(root, c.name, c.attrValue);
    EXPECT_EQ(LineOf(found), c.line);
    // Also checks the name, so a hit on a wrong element with the right line cannot pass.
    if (found != nullptr) {
      EXPECT_STREQ(found->Value(), c.name);
    }
  }
}

TEST(XmlParserTest, SearchStaysInsideTheStartingNodeAndNeedsAnElement) {
  XmlFile file(
      "<r><a>\n"
      "<Action k='A'/></a>\n"
      "<b/>\n"
      "<Action k='A'/></r>");
  xmlparser xml(file.path().c_str());
  XMLElement* root = xml.getRootElement();
  ASSERT_NE(root, nullptr);
  XMLNode* b = xml.readNode(root, "b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(xml.readNode(b, "Action"), nullptr);  // its later sibling is outside
  EXPECT_EQ(xml.readNode(b, "Action", "A"), nullptr);
  EXPECT_EQ(LineOf(xml.readNode(root->FirstChild(), "Action", "A")), 2);
  // The document is no element: nothing is found from it.
  EXPECT_EQ(xml.readNode(root->Parent(), "r"), nullptr);
  EXPECT_EQ(xml.readNode(root->Parent(), "Action", "A"), nullptr);
}

TEST(XmlParserTest, AttributeLookUps) {
  XmlFile file("<r><two first='1' second='x y'/><none/>text</r>");
  xmlparser xml(file.path().c_str());
  XMLElement* root = xml.getRootElement();
  ASSERT_NE(root, nullptr);
  const XMLElement* two = root->FirstChildElement("two");
  const XMLElement* none = root->FirstChildElement("none");

  // getAttribute gives "" for a missing name, an empty name, a null element and a different case.
  EXPECT_EQ(xml.getAttribute(two, "second"), "x y");
  EXPECT_EQ(xml.getAttribute(two, "missing"), "");
  EXPECT_EQ(xml.getAttribute(two, ""), "");
  EXPECT_EQ(xml.getAttribute(nullptr, "first"), "");
  EXPECT_EQ(xml.getAttribute(two, "First"), "");

  // Every value is followed by one space, so "1" and "x y" become "1 x y ".
  EXPECT_EQ(xml.getAllAttributeValues(two), "1 x y ");
  EXPECT_EQ(xml.getAllAttributeValues(none), "");
  EXPECT_EQ(xml.getAllAttributeValues(nullptr), "");

  struct Case {
    const char* what;
    const XMLNode* node;
    int result;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"an element with two attributes", two, 1, "1"},
      {"an element without attributes", none, 0, ""},
      {"a text node", root->LastChild(), 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The preset "stale" shows that a non-null node always overwrites the output, with "" when
    // there is no first attribute.
    std::string out = "stale";
    EXPECT_EQ(xml.getFirstAttribute(c.node, out), c.result);
    EXPECT_EQ(out, c.out);
  }
  // A null node leaves the output unchanged, returns 0 and logs "element parameter is invalid".
  std::string untouched = "stale";
  EXPECT_EQ(xml.getFirstAttribute(nullptr, untouched), 0);
  EXPECT_EQ(untouched, "stale");
  EXPECT_NE(file.Log().find("element parameter is invalid"), std::string::npos);
}

// Every bad argument gives null and adds an "[error]" line. With a value given, a null node and an
// empty name share one message, and a name match without attributes logs that it is not an
// attribute.
TEST(XmlParserTest, BadArgumentsAreLoggedAndGiveNull) {
  XmlFile file("<r><Action/></r>");
  xmlparser xml(file.path().c_str());
  XMLElement* root = xml.getRootElement();
  ASSERT_NE(root, nullptr);
  struct Case {
    XMLNode* node;
    const char* name;
    const char* attrValue;
    const char* line;
  };
  const std::vector<Case> cases = {
      {nullptr, "r", nullptr, "pNode parameter is invalid"},
      {root, "", nullptr, "nodeName parameter is invalid"},
      {nullptr, "r", "A", "pNode or nodeName parameter is invalid"},
      {root, "", "A", "pNode or nodeName parameter is invalid"},
      {root, "Action", "A", "Action is not attribute"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Only text appended after this point is searched, so a message from an earlier case cannot
    // satisfy this one.
    const size_t before = file.Log().size();
    const XMLNode* found = c.attrValue == nullptr ? xml.readNode(c.node, c.name) : xml.readNode(c.node, c.name, c.attrValue);
    EXPECT_EQ(found, nullptr);
    const std::string added = file.Log().substr(before);
    EXPECT_NE(added.find("[error]"), std::string::npos) << added;
    EXPECT_NE(added.find(c.line), std::string::npos) << added;
  }
}

TEST(XmlParserTest, FilesThatDoNotLoadGiveNoRoot) {
  clonetest::TempDir dir;
  const std::string oversized = dir.File("oversized.xml");
  ASSERT_TRUE(clonetest::WriteFileBytes(oversized, "<r/>"));
  // Extending the file to one byte past kMaxFileBytes makes it sparse, so the size limit is
  // exercised without writing that many bytes.
  ASSERT_EQ(truncate(oversized.c_str(), xmlparser::kMaxFileBytes + 1), 0);  // sparse
  struct Case {
    const char* what;
    const char* xml;  // null: no file at all
    std::string path;
  };
  const std::vector<Case> cases = {
      {"a missing file", nullptr, ""},
      {"an empty file", "", ""},
      {"an unclosed element", "<r><Action a='A'></r>", ""},
      {"two root elements and a bad attribute", "<r a=1/><s/>", ""},
      {"a duplicate attribute", "<r a='1' a='2'/>", ""},
      {"a file over the size limit", nullptr, oversized},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An XmlFile is made even when no file should be read, so that the log for this case lands in
    // its folder.
    XmlFile file(c.xml == nullptr ? "" : c.xml);
    std::string path = c.path.empty() ? file.path() : c.path;
    // The missing-file case opens a name next to the empty fixture that was never created.
    if (c.xml == nullptr && c.path.empty()) path += ".absent";
    xmlparser xml(path.c_str());
    EXPECT_EQ(xml.getRootElement(), nullptr);
    EXPECT_NE(file.Log().find("load xml file failed."), std::string::npos);
    // Look-ups that start from the missing root give null and empty.
    EXPECT_EQ(xml.readNode(xml.getRootElement(), "r"), nullptr);
    std::string out;
    EXPECT_EQ(xml.getFirstAttribute(xml.getRootElement(), out), 0);
  }
  // A null path also gives no root.
  xmlparser none(nullptr);
  EXPECT_EQ(none.getRootElement(), nullptr);
}

// Shaped like the deployment's action file: a Windows file with a byte-order
// mark, a declaration, CRLF lines and comments; configurations whose
// children name actions by their first attribute.
constexpr const char* kDeploymentFile =
    "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
    "<p2vOpenStack>\r\n"
    "  <!-- configurations by Windows version -->\r\n"
    "  <Reconfigurations>\r\n"
    "    <Reconfiguration name=\"WINDOWS2008\">\r\n"
    "      <Item action=\"viostor\"/>\r\n"
    "    </Reconfiguration>\r\n"
    "    <Reconfiguration name=\"WINDOWS2012\">\r\n"
    "      <!-- storage first -->\r\n"
    "      <Item action=\"viostor\"/>\r\n"
    "      <Item/>\r\n"
    "      <Item action=\"netkvm\" note=\"network\"/>\r\n"
    "    </Reconfiguration>\r\n"
    "  </Reconfigurations>\r\n"
    "  <Actions>\r\n"
    "    <Action name=\"viostor\">\r\n"
    "      <RegistryAdd key=\"\\Services\\viostor\" item=\"Start\" type=\"REG_DWORD\" value=\"0\"/>\r\n"
    "      <RegistryAdd key=\"\\Services\\viostor\" item=\"ImagePath\" type=\"REG_EXPAND_SZ\"\r\n"
    "                   value=\"system32\\drivers\\viostor.sys\"/>\r\n"
    "    </Action>\r\n"
    "    <Action name=\"netkvm\">\r\n"
    "      <FileCopy src=\"C:\\OpenStack\\netkvm.sys\" dst=\"D:\\Windows\\System32\\drivers\\\"/>\r\n"
    "      <RegistryDeleteItem testKey=\"\\Control\\Class\\{4d36e972}\" item=\"UpperFilters\"/>\r\n"
    "    </Action>\r\n"
    "  </Actions>\r\n"
    "</p2vOpenStack>\r\n";

// Covers a byte-order mark, the declaration, CRLF line ends, comments, an attribute value spread
// over two lines and backslashes kept as written.
TEST(XmlParserTest, WalksADeploymentShapedFile) {
  XmlFile file(kDeploymentFile);
  xmlparser xml(file.path().c_str());
  XMLElement* root = xml.getRootElement();
  ASSERT_NE(root, nullptr);
  EXPECT_STREQ(root->Name(), "p2vOpenStack");
  XMLNode* configuration = xml.readNode(root, "Reconfiguration", "WINDOWS2012");
  ASSERT_NE(configuration, nullptr);
  // A configuration name that is not in the file gives null.
  EXPECT_EQ(xml.readNode(root, "Reconfiguration", "WINDOWS2022"), nullptr);

  // What the action list does with it: each child names an action, each
  // action's children are operations with their attributes.
  std::vector<std::string> seen;
  // The children include a comment and an Item without attributes; getFirstAttribute gives 0 for
  // both, so only viostor and then netkvm are run.
  for (XMLNode* item = configuration->FirstChild(); item != nullptr; item = item->NextSibling()) {
    std::string actionName;
    if (xml.getFirstAttribute(item, actionName) == 0) continue;
    // The search starts from the root, so it reaches the Action elements under Actions. Item
    // elements are skipped because their name differs, even though they carry the same values.
    XMLNode* action = xml.readNode(root, "Action", actionName);
    ASSERT_NE(action, nullptr) << actionName;
    for (XMLNode* op = action->FirstChild(); op != nullptr; op = op->NextSibling()) {
      // Inside Actions there are no comments or text nodes, so every child must be an element.
      const XMLElement* element = op->ToElement();
      ASSERT_NE(element, nullptr);
      std::string first;
      ASSERT_EQ(xml.getFirstAttribute(op, first), 1);
      seen.push_back(std::string(element->Name()) + "|" + first + "|" + xml.getAttribute(element, "item") + "|" +
                     xml.getAttribute(element, "value") + "|" + xml.getAllAttributeValues(element));
    }
  }
  // FileCopy has neither item nor value, hence the two empty fields. RegistryDeleteItem has only
  // item. Each line ends with the space that follows the last attribute value.
  const std::vector<std::string> expected = {
      "RegistryAdd|\\Services\\viostor|Start|0|\\Services\\viostor Start REG_DWORD 0 ",
      "RegistryAdd|\\Services\\viostor|ImagePath|system32\\drivers\\viostor.sys|"
      "\\Services\\viostor ImagePath REG_EXPAND_SZ system32\\drivers\\viostor.sys ",
      "FileCopy|C:\\OpenStack\\netkvm.sys||"
      "|C:\\OpenStack\\netkvm.sys D:\\Windows\\System32\\drivers\\ ",
      "RegistryDeleteItem|\\Control\\Class\\{4d36e972}|UpperFilters||\\Control\\Class\\{4d36e972} UpperFilters ",
  };
  EXPECT_EQ(seen, expected);
}

}  // namespace
