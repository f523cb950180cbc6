#include "xml_registry.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cmd_runner.h"
#include "command_format.h"
#include "layer_file.h"
#include "logger.h"
#include "offline_registry.h"
#include "tool_argument.h"
#include "tool_line.h"

namespace {

using tinyxml2::XMLElement;
using tinyxml2::XMLNode;

constexpr size_t kOutputSize = 10000;
constexpr DWORD kValueNameSize = 1024;
constexpr const char* kShortRoot = "HKLM";
constexpr const char* kLongRoot = "HKEY_LOCAL_MACHINE";
constexpr const char* kSetKeyBase = "HKLM\\p2v\\ControlSet";
constexpr const char* kApiSetKeyBase = "p2v\\ControlSet";
// The character classes: texts that stand inside quotes, and the ones that may
// not carry anything with meaning to cmd.
constexpr const char* kQuoteClass = "[\\n\"\\r]";
constexpr const char* kUnsafeClass = "[|&$><^`!\\r\\n\\\\]";
constexpr const char* kDriverPathPattern = "^(\\w+\\\\)+\\w+.sys$";
constexpr const char* kDrivePathPattern = "^[A-Z]:(\\\\[\\w]+)+$";
// cmd expands %VAR% anywhere on a line, quoted or not.
constexpr const char* kPercentClass = "%";
constexpr const char* kSetNamePattern = "ControlSet001";
constexpr size_t kPieceChars = 1023;

std::atomic<XmlCommandRunner> g_runner{nullptr};

int DefaultRunner(int mode, const char* cmd, char* out, int outLen, const char* stdinText) {
  return runCmdAndGetResult(mode, cmd, out, outLen, stdinText);
}

// Runs one tool line (marked with "@", so cmd does not echo it into the
// output) in plain mode and logs its output; false when it could not be run.
bool Run(const std::string& command, const char* failFormat = "runCmdAndGetResult():[%s] failed!",
         const char* outputFormat = "%s") {
  std::vector<char> out(kOutputSize, '\0');
  XmlCommandRunner runner = g_runner.load();
  if (runner == nullptr) runner = DefaultRunner;
  if (runner(0, toolLine(command).c_str(), out.data(), static_cast<int>(out.size()), nullptr) != 1) {
    KLOG_ERROR(failFormat, command.c_str());
    return false;
  }
  KLOG_INFO(outputFormat, out.data());
  return true;
}

// A search hit of `pattern` in `text`; a text too long to test is a hit.
bool Hits(const std::string& text, const char* pattern) {
  return validatePatternCharacter(text.c_str(), pattern) != 0;
}

// May stand inside quotes on a command line.
bool QuoteSafe(const std::string& text) { return !Hits(text, kQuoteClass) && !Hits(text, kPercentClass); }
// May stand on a command line at all (also quoted).
bool Unsafe(const std::string& text) {
  return Hits(text, kUnsafeClass) || Hits(text, kQuoteClass) || Hits(text, kPercentClass);
}

// `text` as one quoted argument (quoteToolArgument). Every caller has
// screened it with QuoteSafe, which refuses all the quoting refuses; an
// empty argument stands in should one ever slip through.
std::string Quoted(const std::string& text) {
  std::string out;
  return quoteToolArgument(text, &out) ? out : std::string("\"\"");
}

int SetNumber() { return static_cast<int>(getCurrentControlSetNum()); }

// The key text for a `reg` command line: `key` as given when `tested`
// names the machine root (then `key` must begin with it), else below the
// mounted control set. False when a full key does not begin with a root.
bool KeyText(const std::string& tested, const std::string& key, int setNumber, std::string* out) {
  if (tested.find(kShortRoot) != std::string::npos || tested.find(kLongRoot) != std::string::npos) {
    if (key.rfind(std::string(kShortRoot) + "\\", 0) != 0 && key.rfind(std::string(kLongRoot) + "\\", 0) != 0)
      return false;
    *out = key;
    return true;
  }
  std::string prefix;
  if (!getControlSetName(prefix, kSetKeyBase, setNumber)) return false;
  *out = prefix + key;
  return true;
}

// The key text below HKEY_LOCAL_MACHINE, for the registry interface (a
// key text from KeyText begins with one of the two root names).
std::string ApiKey(const std::string& keyText) {
  for (const char* root : {kShortRoot, kLongRoot}) {
    const std::string prefix = std::string(root) + "\\";
    if (keyText.rfind(prefix, 0) == 0) return keyText.substr(prefix.size());
  }
  return keyText;
}

// The key of the two registry-interface operations, below the mounted
// control set. An empty or relative-looking `testKey` would name the whole
// control set (or a sibling of it), so it must begin with a backslash and
// name something.
bool SetKey(const std::string& setKey, const std::string& testKey, std::string* out) {
  if (testKey.size() < 2 || testKey[0] != '\\') {
    KLOG_ERROR("testKey %s is illegal.", testKey.c_str());
    return false;
  }
  *out = setKey + testKey;
  return true;
}

bool KeyOpens(const std::string& keyText) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, ApiKey(keyText).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

enum class ValueLookup { kAbsent, kPresent, kUnreadable };

// Whether the key holds a value named exactly `item`. The enumeration ends on
// any error: a name longer than the buffer (more data) cannot be `item` and is
// skipped; any other error leaves the answer unknown (kUnreadable), never
// "absent".
ValueLookup HasValue(const std::string& keyText, const std::string& item) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, ApiKey(keyText).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return ValueLookup::kAbsent;
  }
  ValueLookup result = ValueLookup::kAbsent;
  for (DWORD index = 0; result == ValueLookup::kAbsent; ++index) {
    char name[kValueNameSize] = {};
    DWORD nameSize = sizeof(name);
    const LSTATUS status = RegEnumValueA(key, index, name, &nameSize, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status == ERROR_MORE_DATA) continue;
    if (status != ERROR_SUCCESS) {
      KLOG_ERROR("the values of %s cannot be read: error %ld", keyText.c_str(), static_cast<long>(status));
      result = ValueLookup::kUnreadable;
    } else if (item == name) {
      result = ValueLookup::kPresent;
    }
  }
  RegCloseKey(key);
  return result;
}

std::string FirstAttribute(xmlparser& xml, XMLElement* element) {
  std::string value;
  xml.getFirstAttribute(element, value);
  return value;
}

// The same path, as far as the text tells: letters ignoring case, either slash.
std::string PathKey(const std::string& path) {
  std::string out;
  for (char c : path) {
    const char folded = c == '/' ? '\\' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (folded == '\\' && !out.empty() && out.back() == '\\') continue;
    out += folded;
  }
  return out;
}

// Replaces the first `from` in each piece of `text` (pieces end after a
// line feed or at kPieceChars units of `unit` bytes).
std::string ReplacePerPiece(const std::string& text, size_t start, size_t unit, const std::string& lineFeed,
                            const std::string& from, const std::string& to) {
  std::string out = text.substr(0, start);
  size_t at = start;
  while (at < text.size()) {
    size_t end = at;
    size_t units = 0;
    while (end < text.size() && units < kPieceChars) {
      const bool feed = text.compare(end, unit, lineFeed) == 0;
      end += unit;
      ++units;
      if (feed) break;
    }
    if (end > text.size()) end = text.size();  // an odd last byte of a UTF-16 file
    std::string piece = text.substr(at, end - at);
    for (size_t hit = piece.find(from); hit != std::string::npos; hit = piece.find(from, hit + 1)) {
      if (hit % unit != 0) continue;  // UTF-16: only whole units
      piece.replace(hit, from.size(), to);
      break;
    }
    out += piece;
    at = end;
  }
  return out;
}

std::string Utf16(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

}  // namespace

void setXmlCommandRunner(XmlCommandRunner runner) { g_runner.store(runner); }

namespace analysisXMLRegistry {

std::string RegistryUpdate(xmlparser& xml, XMLElement* element) {
  const std::string testKey = xml.getAttribute(element, "testKey");
  const std::string patch = xml.getAttribute(element, "patch");
  std::string key;
  if (!QuoteSafe(testKey) || !KeyText(FirstAttribute(xml, element), testKey, SetNumber(), &key)) {
    KLOG_ERROR("testKey %s is illegal.", testKey.c_str());
    return "";
  }
  // The patch is checked before the key is made, so a refused patch leaves
  // no trace.
  if (validatePatternMatch(patch.c_str(), kDrivePathPattern) != 1) {
    KLOG_ERROR("patch %s is illeage.", patch.c_str());
    return "";
  }
  if (!KeyOpens(key)) Run("reg add " + Quoted(key) + " /v test /t REG_SZ /d 1  /f ");
  const std::string command = "reg restore " + Quoted(key) + " " + Quoted(patch);
  KLOG_INFO("%s", command.c_str());
  Run(command);
  return command;
}

std::string RegistryDelete(xmlparser& xml, XMLElement* element) {
  const std::string testKey = xml.getAttribute(element, "testKey");
  const std::string item = xml.getAttribute(element, "item");
  std::string key;
  if (!QuoteSafe(testKey) || !KeyText(testKey, testKey, SetNumber(), &key)) {
    KLOG_ERROR("testKey %s is illegal.", testKey.c_str());
    return "";
  }
  const ValueLookup lookup = HasValue(key, item);
  if (lookup == ValueLookup::kUnreadable) return "";
  if (lookup == ValueLookup::kAbsent) {
    KLOG_INFO("item :%s is not found\n", item.c_str());
    return "";
  }
  if (Unsafe(item)) {
    KLOG_ERROR("item %s is illegle", item.c_str());
    return "";
  }
  const std::string command = "reg delete " + Quoted(key) + " /v " + Quoted(item) + " /f";
  Run(command);
  return command;
}

std::string RegistryAdd(xmlparser& xml, XMLElement* element) {
  const std::string first = FirstAttribute(xml, element);
  const std::string item = xml.getAttribute(element, "item");
  const std::string type = xml.getAttribute(element, "type");
  const std::string value = xml.getAttribute(element, "value");
  std::string key;
  if (!KeyText(first, first, SetNumber(), &key) || !QuoteSafe(key)) {
    KLOG_ERROR("regpath %s is illegal.", key.empty() ? first.c_str() : key.c_str());
    return "";
  }
  // An empty item would make the key's default value; an empty type is no
  // type.
  if (item.empty() || Unsafe(item)) {
    KLOG_ERROR("item %s is illegle", item.c_str());
    return "";
  }
  if (type.empty() || Unsafe(type)) {
    KLOG_ERROR("type %s is illegle", type.c_str());
    return "";
  }
  const bool driverPath = validatePatternMatch(value.c_str(), kDriverPathPattern) == 1;
  if (Unsafe(value) && !(driverPath && QuoteSafe(value))) {
    KLOG_ERROR("value %s is illegle", value.c_str());
    return "";
  }
  const std::string command =
      "reg add " + Quoted(key) + " /v " + Quoted(item) + "  /t " + Quoted(type) + " /d " + Quoted(value) + " /f ";
  KLOG_INFO("%s", command.c_str());
  Run(command);
  return command;
}

std::string FileCopy(xmlparser& xml, XMLElement* element) {
  // Each value is an argument of its own: a source, a destination, options.
  std::string arguments;
  for (const tinyxml2::XMLAttribute* a = element ? element->FirstAttribute() : nullptr; a != nullptr; a = a->Next()) {
    const std::string value = a->Value();
    if (!QuoteSafe(value) || value.empty()) {
      KLOG_ERROR("filePath %s is illegal.", xml.getAllAttributeValues(element).c_str());
      return "";
    }
    arguments += Quoted(value) + " ";
  }
  if (arguments.empty()) {
    KLOG_ERROR("filePath %s is illegal.", "");
    return "";
  }
  const std::string command = "xcopy " + arguments + "/y ";
  KLOG_INFO("%s", command.c_str());
  Run(command, "runCmdAndGetResult():[%s] failed!\n", "bufferForCmdGetResult: %s");
  return command;
}

std::string RegisterImport(xmlparser& xml, XMLElement* element) {
  const std::string source = FirstAttribute(xml, element);
  const std::string destination = xml.getAttribute(element, "filedst");
  if (source.empty() || !QuoteSafe(source)) {
    KLOG_ERROR("filesrc %s is illegal.", source.c_str());
    return "";
  }
  if (!QuoteSafe(destination)) {
    KLOG_ERROR("filedst %s is illegal.", destination.c_str());
    return "";
  }
  const int number = SetNumber();
  std::string command = "reg import " + Quoted(source);
  if (number != 1) {
    if (!replaceFile(source.c_str(), destination.c_str(), number)) {
      KLOG_ERROR("call replaceFile function failed");
      return "";
    }
    command = "reg import " + Quoted(destination);
  }
  KLOG_INFO("%s", command.c_str());
  Run(command);
  return command;
}

bool replaceFile(const char* src, const char* dst, int setNumber) {
  if (src == nullptr || dst == nullptr || src[0] == '\0' || dst[0] == '\0') {
    KLOG_ERROR("parameter is invalid");
    return false;
  }
  std::string name;
  if (!getControlSetName(name, "ControlSet", setNumber)) return false;
  if (PathKey(src) == PathKey(dst)) {
    KLOG_ERROR("analysisXMLRegistry::replaceFile(): %s is the source and the destination", src);
    return false;
  }
  std::string bytes;
  if (!readLayerFile(src, kMaxReplaceBytes, &bytes)) {
    KLOG_ERROR("analysisXMLRegistry::replaceFile(): cannot read %s", src);
    return false;
  }
  const bool wide = bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
                    static_cast<unsigned char>(bytes[1]) == 0xFE;
  const std::string out = wide ? ReplacePerPiece(bytes, 2, 2, Utf16("\n"), Utf16(kSetNamePattern), Utf16(name))
                               : ReplacePerPiece(bytes, 0, 1, "\n", kSetNamePattern, name);
  if (!writeLayerFile(dst, out)) {
    KLOG_ERROR("analysisXMLRegistry::replaceFile():fopen_s():open file failed");
    return false;
  }
  return true;
}

}  // namespace analysisXMLRegistry

bool readAction(const std::string& elementName, const std::string& actionName, xmlparser& xml, XMLNode* root) {
  if (elementName.empty() || actionName.empty() || root == nullptr) {
    KLOG_ERROR("readAction(): parameter is invalid!");
    return false;
  }
  XMLNode* action = xml.readNode(root, elementName, actionName);
  if (action == nullptr) {
    KLOG_ERROR(
        "readAction():xml.readNode(): not found node pointer which name is the value of action,and attribute is the "
        "value of attrValue\n");
    return false;
  }
  if (action->FirstChild() == nullptr) return false;
  const int number = SetNumber();
  std::string setKey;
  getControlSetName(setKey, kApiSetKeyBase, number);
  for (XMLNode* child = action->FirstChild(); child != nullptr; child = child->NextSibling()) {
    XMLElement* element = child->ToElement();
    if (element == nullptr) continue;
    const std::string name = element->Name();
    std::string key;
    if (name == "RegistryDeleteAllSubKeys") {
      if (SetKey(setKey, xml.getAttribute(element, "testKey"), &key)) deleteAllSubkeys(HKEY_LOCAL_MACHINE, key.c_str());
    } else if (name == "RegistryDeleteALL") {
      KLOG_INFO("RegistryDeleteALL");
      analysisXMLRegistry::RegistryUpdate(xml, element);
    } else if (name == "RegistryDeleteItem") {
      analysisXMLRegistry::RegistryDelete(xml, element);
    } else if (name == "RegistryAdd") {
      analysisXMLRegistry::RegistryAdd(xml, element);
    } else if (name == "RegistryModifyItem") {
      const std::string item = xml.getAttribute(element, "item");
      const long number = std::strtol(xml.getAttribute(element, "value").c_str(), nullptr, 10);
      const DWORD value = static_cast<DWORD>(static_cast<int32_t>(number));
      if (SetKey(setKey, xml.getAttribute(element, "testKey"), &key))
        modifyAllSubkeyValue(HKEY_LOCAL_MACHINE, key.c_str(), item.c_str(), value);
    } else if (name == "FileCopy") {
      analysisXMLRegistry::FileCopy(xml, element);
    } else if (name == "RegisterImport") {
      analysisXMLRegistry::RegisterImport(xml, element);
    }
  }
  return true;
}

void refreshRegistry(const char* configurationName, const char* xmlPath) {
  if (configurationName == nullptr || xmlPath == nullptr) {
    KLOG_ERROR("refreshRegistry():parameter is null");
    return;
  }
  xmlparser xml(xmlPath);
  XMLElement* root = xml.getRootElement();
  if (root == nullptr) {
    KLOG_ERROR("refreshRegistry():xml.getRootElement():get root node failed");
    return;
  }
  XMLNode* configuration = xml.readNode(root, "Reconfiguration", configurationName);
  if (configuration == nullptr) {
    KLOG_ERROR("refreshRegistry():xml.readNode():not found specified attribute's node");
    return;
  }
  if (configuration->FirstChild() == nullptr) {
    KLOG_ERROR("refreshRegistry():xml.readNode():not gotten child node");
    return;
  }
  for (XMLNode* child = configuration->FirstChild(); child != nullptr; child = child->NextSibling()) {
    std::string action;
    if (child->ToElement() == nullptr || xml.getFirstAttribute(child, action) != 1) continue;
    if (!readAction("Action", action, xml, root)) return;
  }
  KLOG_INFO("freshRegistry function exce over\n");
}
