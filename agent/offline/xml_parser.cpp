/*
 * Loads an action file into an owned tinyxml2 document through a size-bounded read, then answers
 * element and attribute look-ups on it. The constructor reads the whole file into a string with
 * ReadBounded and parses it from memory. The loaded flag it sets gates getRootElement, whose
 * result is the usual starting node for the two readNode searches. Both searches walk the tree
 * with NextInWalk rather than recursion, and the attribute getters read values from whatever
 * element a search returns.
 */
#include "xml_parser.h"

#include <cstdio>

#include "logger.h"

using tinyxml2::XMLAttribute;
using tinyxml2::XMLElement;
using tinyxml2::XMLNode;

namespace {

// Reads the whole file into `text`; false (logged) when it cannot be read
// or holds more than `limit` bytes.
bool ReadBounded(const char* path, long limit, std::string* text) {
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    KLOG_ERROR("cannot open xml file %s", path);
    return false;
  }
  constexpr size_t kChunk = 16 * 1024;
  char chunk[kChunk];
  bool ok = true;
  size_t n = 0;
  while ((n = std::fread(chunk, 1, kChunk, file)) > 0) {
    // The size is checked before appending, so a file of exactly `limit` bytes passes and one byte
    // more fails; with a 16 MiB limit, a 16 MiB file reaches size equal to the limit, the next
    // fread returns 0 and the read succeeds.
    if (text->size() + n > static_cast<size_t>(limit)) {
      KLOG_ERROR("xml file %s is larger than %ld bytes", path, limit);
      ok = false;
      break;
    }
    text->append(chunk, n);
  }
  // fread returns 0 both at end of file and on a read error, so only ferror tells them apart; the
  // check is skipped when the size limit already failed the read.
  if (ok && std::ferror(file) != 0) {
    KLOG_ERROR("cannot read xml file %s", path);
    ok = false;
  }
  std::fclose(file);
  return ok;
}

// The node after `node` in a pre-order walk of the subtree rooted at
// `start`, skipping `node`'s children when `descend` is false; null at the
// end of the subtree. Iterative, so a deep document cannot exhaust the stack.
XMLNode* NextInWalk(XMLNode* node, const XMLNode* start, bool descend) {
  if (descend && node->FirstChild() != nullptr) return node->FirstChild();
  // Climbing stops at `start`, so siblings of `start` are never visited and the walk stays inside
  // the subtree: from a last child whose parent is `start`, the loop reaches `start` and returns
  // null.
  for (; node != start; node = node->Parent()) {
    if (node->NextSibling() != nullptr) return node->NextSibling();
  }
  return nullptr;
}

}  // namespace

xmlparser::xmlparser(const char* path) : document(new tinyxml2::XMLDocument()), loaded(false) {
  if (path == nullptr) {
    KLOG_ERROR("xml file path is null");
    return;
  }
  std::string text;
  if (!ReadBounded(path, kMaxFileBytes, &text)) return;
  const tinyxml2::XMLError result = document->Parse(text.data(), text.size());
  loaded = result == tinyxml2::XML_SUCCESS;
  if (!loaded) KLOG_ERROR("xml file %s is not well-formed: %s", path, document->ErrorStr());
}

xmlparser::~xmlparser() { delete document; }

XMLElement* xmlparser::getRootElement() {
  if (!loaded) {
    KLOG_ERROR("load xml file failed.");
    return nullptr;
  }
  return document->FirstChildElement();
}

XMLNode* xmlparser::readNode(XMLNode* node, const std::string& name) {
  if (node == nullptr) {
    KLOG_ERROR("pNode parameter is invalid");
    return nullptr;
  }
  if (name.empty()) {
    KLOG_ERROR("nodeName parameter is invalid");
    return nullptr;
  }
  for (XMLNode* at = node; at != nullptr;) {
    XMLElement* element = at->ToElement();
    if (element != nullptr && name == element->Name()) return element;
    // Only elements are descended into; text and comment nodes are stepped over to their next
    // sibling.
    at = NextInWalk(at, node, element != nullptr);
  }
  return nullptr;
}

XMLNode* xmlparser::readNode(XMLNode* node, const std::string& name, const std::string& attrValue) {
  if (node == nullptr || name.empty()) {
    KLOG_ERROR("pNode or nodeName parameter is invalid");
    return nullptr;
  }
  for (XMLNode* at = node; at != nullptr;) {
    XMLElement* element = at->ToElement();
    bool descend = element != nullptr;
    if (element != nullptr && name == element->Name()) {
      const XMLAttribute* first = element->FirstAttribute();
      if (first == nullptr) {
        KLOG_ERROR("%s is not attribute\n", element->Name());
      } else if (attrValue == first->Value()) {
        return element;
      }
      // Skipping a matched element's children means a same-named element nested under one with
      // another first value is never reached.
      descend = false;
    }
    at = NextInWalk(at, node, descend);
  }
  return nullptr;
}

std::string xmlparser::getAttribute(const XMLElement* element, const std::string& name) {
  if (element == nullptr || name.empty()) return {};
  const char* value = element->Attribute(name.c_str());
  return value == nullptr ? std::string() : std::string(value);
}

std::string xmlparser::getAllAttributeValues(const XMLElement* element) {
  std::string values;
  if (element == nullptr) return values;
  // Each value gets a trailing blank, so an element with a="x" b="y" yields "x y " rather than "x
  // y".
  for (const XMLAttribute* a = element->FirstAttribute(); a != nullptr; a = a->Next()) {
    values += a->Value();
    values += ' ';
  }
  return values;
}

int xmlparser::getFirstAttribute(const XMLNode* node, std::string& out) {
  if (node == nullptr) {
    KLOG_ERROR("element parameter is invalid");
    return 0;
  }
  out.clear();
  const XMLElement* element = node->ToElement();
  if (element == nullptr) return 0;
  const XMLAttribute* first = element->FirstAttribute();
  if (first == nullptr) return 0;
  out = first->Value();
  return 1;
}
