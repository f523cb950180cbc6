// The agent's thin wrapper around tinyxml2 for the registry action file: it
// loads one file into a document it owns and offers the few look-ups the
// action list needs. Look-ups on bad input log at ERROR and return null or
// empty; nothing throws and nothing changes the document. Comparisons are
// exact and case-sensitive.
//
// An xmlparser belongs to the thread that created it; it is not shared.
#pragma once

#include <tinyxml2.h>

#include <string>

class xmlparser {
 public:
  // Loads the file at `path`; a file that is missing, larger than
  // kMaxFileBytes or not well-formed leaves the parser unloaded, which
  // getRootElement reports.
  explicit xmlparser(const char* path);
  virtual ~xmlparser();

  // The document's first element, whatever its name; null (logged) when the
  // file was not loaded.
  tinyxml2::XMLElement* getRootElement();

  // Pre-order search from `node` itself for the first element called `name`.
  // Branches that are not elements are skipped. Null when none is found or
  // on a null `node` or an empty `name` (both logged).
  tinyxml2::XMLNode* readNode(tinyxml2::XMLNode* node, const std::string& name);

  // Pre-order search from `node` itself for the first element called `name`
  // whose first attribute's value is `attrValue`. An element called `name`
  // is never searched below: with another first value (or with no attribute,
  // which is logged) the search goes on with the next branch.
  tinyxml2::XMLNode* readNode(tinyxml2::XMLNode* node, const std::string& name, const std::string& attrValue);

  // The value of `element`'s attribute called `name`; empty when there is
  // none, when `element` is null or when `name` is empty.
  std::string getAttribute(const tinyxml2::XMLElement* element, const std::string& name);

  // Every attribute value in document order, each followed by one blank;
  // empty for a null element or one without attributes.
  std::string getAllAttributeValues(const tinyxml2::XMLElement* element);

  // Sets `out` to the value of the first attribute of `node` and returns 1
  // when `node` is an element with an attribute; otherwise sets `out` empty
  // and returns 0. A null `node` is logged and leaves `out` untouched.
  int getFirstAttribute(const tinyxml2::XMLNode* node, std::string& out);

  // The largest action file loaded; the deployment's file is a few kB.
  static constexpr long kMaxFileBytes = 16L * 1024 * 1024;

  xmlparser(const xmlparser&) = delete;
  xmlparser& operator=(const xmlparser&) = delete;

 private:
  tinyxml2::XMLDocument* document;  // owned
  bool loaded;
};
