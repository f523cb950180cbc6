// The registry action list: carries out, against the copied system's SYSTEM
// hive mounted at HKLM\p2v, the actions that the deployment's XML file
// ("p2vOpenStack.xml") lists for one configuration name. Operations run
// `reg` and `xcopy` through the command runner or call the offline registry
// helpers. Every text taken from the file that reaches a command line is
// screened first and goes as one quoted argument; a refused text skips its
// operation only (logged). Nothing is rolled back.
//
// Called on the REG command thread, which holds the p2v lock; keeps no state
// between calls.
#pragma once

#include <string>

#include "xml_parser.h"

// Runs the configuration `configurationName` of the file at `xmlPath`: each
// child of its "Reconfiguration" element names an "Action" to run; a missing
// or empty action stops the list. Outcomes are logged only.
void refreshRegistry(const char* configurationName, const char* xmlPath);

// Runs the element `elementName` whose first attribute is `actionName`,
// found from `root`: its children are operations, run in order whatever
// each gave. False for empty arguments, a missing action or one without
// children.
bool readAction(const std::string& elementName, const std::string& actionName, xmlparser& xml,
                tinyxml2::XMLNode* root);

namespace analysisXMLRegistry {

// The operations; each returns the last command it ran ("" when it ran
// none, for instance because a text was refused).
std::string RegistryUpdate(xmlparser& xml, tinyxml2::XMLElement* element);  // "RegistryDeleteALL"
std::string RegistryDelete(xmlparser& xml, tinyxml2::XMLElement* element);  // "RegistryDeleteItem"
std::string RegistryAdd(xmlparser& xml, tinyxml2::XMLElement* element);
std::string FileCopy(xmlparser& xml, tinyxml2::XMLElement* element);
std::string RegisterImport(xmlparser& xml, tinyxml2::XMLElement* element);

// Writes a copy of the text file `src` (Windows paths, through the layer)
// to `dst` in which the first "ControlSet001" of each line (each piece of
// at most 1023 characters) becomes the padded name of set `setNumber`. A
// file with a UTF-16LE byte-order mark is handled in UTF-16LE units. The
// source is read whole (at most kMaxReplaceBytes) before the destination
// is created; the same path for both, a negative number or a missing
// source give false with nothing written.
bool replaceFile(const char* src, const char* dst, int setNumber);

constexpr uint64_t kMaxReplaceBytes = 16u << 20;

}  // namespace analysisXMLRegistry

// The runner the operations use (runCmdAndGetResult unless a test sets
// another; null restores it). Set before any operation runs.
using XmlCommandRunner = int (*)(int mode, const char* cmd, char* out, int outLen, const char* stdinText);
void setXmlCommandRunner(XmlCommandRunner runner);
