/*
 * Lists or edits a boot configuration store opened through BootStore. RunBcdedit picks the store
 * path from /store or the machine description and checks the command before it opens anything.
 * /enum hands a snapshot of the objects to Listing, which prints headings, identifiers and named
 * elements. /set resolves the object through ResolveId, finds the element type in kElements for
 * that object's type, parses the values with ParseValue, then calls store.Set and store.Save in
 * that order. Identifiers map both ways through kWellKnown and the boot manager's default element.
 */
#include "bcdedit.h"

#include <cctype>
#include <cstdio>

#include "boot_store.h"
#include "help_request.h"
#include "file_system.h"
#include "machine.h"

namespace petools {
namespace {

constexpr int kOk = 0;
constexpr int kFailed = 1;
// Element names are padded to this width; a name of 24 or more characters gets a single space
// instead.
constexpr size_t kNameColumn = 24;
constexpr const char* kDone = "The operation completed successfully.\n";
constexpr const char* kUsage =
    "BCDEDIT - Boot Configuration Data Store Editor\n"
    "\n"
    "bcdedit [/store PATH] /enum [all]\n"
    "    Lists the objects of the store and their elements.\n"
    "bcdedit [/store PATH] /set {ID} NAME VALUE\n"
    "    Sets an element of an object. ID is an identifier or a well-known name\n"
    "    ({bootmgr}, {default}, {memdiag}, ...). NAME is device, path, description,\n"
    "    locale, inherit, recoverysequence, recoveryenabled, displayorder, default,\n"
    "    resumeobject, toolsdisplayorder, timeout, osdevice, systemroot, nx, detecthal,\n"
    "    winpe, filedevice, filepath, ramdisksdidevice or ramdisksdipath, as the object\n"
    "    has it. A device is partition=X: or ramdisk=[X:]\\PATH,{ID}.\n"
    "PATH is a store file on a drive letter of the machine; without /store the machine\n"
    "description's \"bootStore\" is used.\n"
    "Exit status: 0 done, 1 a failure (explained on standard output).\n";
constexpr const char* kBadParameter = "The parameter is incorrect.\nRun \"bcdedit /?\" for command line assistance.\n";
constexpr const char* kBadEntry = "An error occurred while attempting to reference the specified entry.\n";

// Object types: bits 28-31 the kind (1 application, 3 device); for an
// application bits 0-19 its type.
constexpr uint32_t kBootManager = 0x10100002;
constexpr uint32_t kOsLoader = 0x10200003;
constexpr uint32_t kResume = 0x10200004;
constexpr uint32_t kMemoryTester = 0x10200005;
constexpr uint32_t kDeviceOptions = 0x30000000;
constexpr uint32_t kDefaultElement = 0x23000003;  // the boot manager's default loader

// Only objects whose type appears here are listed, in the store's order, not this table's.
struct Heading {
  uint32_t type;
  const char* text;
} const kHeadings[] = {
    {kBootManager, "Windows Boot Manager"}, {kOsLoader, "Windows Boot Loader"}, {kResume, "Resume from Hibernate"},
    {kMemoryTester, "Windows Memory Tester"}, {kDeviceOptions, "Device options"},
};

// Used in both directions: Listing::Id turns a stored GUID into its name, ResolveId turns a typed
// name into its GUID.
struct WellKnown {
  const char* name;
  const char* guid;
} const kWellKnown[] = {
    {"{bootmgr}", "{9dea862c-5cdd-4e70-acc1-f32b344d4795}"},
    {"{fwbootmgr}", "{a5a30fa2-3d06-4e9f-b5f4-a01df9d1fcba}"},
    {"{memdiag}", "{b2721d73-1db4-4c62-bf78-c548a880142d}"},
    {"{ntldr}", "{466f5a88-0af2-4f76-9038-095b170dc21c}"},
    {"{badmemory}", "{5189b25c-5558-4bf2-bca4-289b11bd29e2}"},
    {"{bootloadersettings}", "{6efb52bf-1766-41db-a6b3-0ee5eff72bd7}"},
    {"{globalsettings}", "{7ea2e1ac-2e61-4728-aaa3-896d9d0a9f0e}"},
    {"{resumeloadersettings}", "{1afa9c49-16ab-4a5c-901b-212802da9460}"},
    {"{ramdiskoptions}", "{ae5534e0-a924-466c-b836-758539a3ee3a}"},
    {"{emssettings}", "{0ce4991b-e6b3-4b16-b23c-5e0d9250e5d9}"},
    {"{dbgsettings}", "{4636856e-540f-4170-a130-a84776f4c654}"},
    {"{hypervisorsettings}", "{7ff607e0-4395-11db-b0de-0800200c9a66}"},
};

// Element names by type; `objectType` 0 means every object (library
// elements), else the object type they belong to.
struct ElementName {
  // The same type number can mean different names per object type (0x21000001 is osdevice on a
  // loader and filedevice on a resume object), so lookups always pair type with objectType.
  const char* name;
  uint32_t type;
  uint32_t objectType;
} const kElements[] = {
    {"device", 0x11000001, 0},           {"path", 0x12000002, 0},
    {"description", 0x12000004, 0},      {"locale", 0x12000005, 0},
    {"inherit", 0x14000006, 0},          {"recoverysequence", 0x14000008, 0},
    {"recoveryenabled", 0x16000009, 0},  {"displayorder", 0x24000001, kBootManager},
    {"default", 0x23000003, kBootManager}, {"resumeobject", 0x23000006, kBootManager},
    {"toolsdisplayorder", 0x24000010, kBootManager}, {"timeout", 0x25000004, kBootManager},
    {"osdevice", 0x21000001, kOsLoader}, {"systemroot", 0x22000002, kOsLoader},
    {"resumeobject", 0x23000003, kOsLoader}, {"nx", 0x25000020, kOsLoader},
    {"detecthal", 0x26000010, kOsLoader}, {"winpe", 0x26000022, kOsLoader},
    {"filedevice", 0x21000001, kResume}, {"filepath", 0x22000002, kResume},
    {"ramdisksdidevice", 0x31000003, kDeviceOptions}, {"ramdisksdipath", 0x32000004, kDeviceOptions},
};

// Table entries with objectType 0 all have 1 in their top four bits, so they apply to every
// object; the others apply only to their own object type.
bool Applies(const ElementName& e, uint32_t objectType) {
  if (e.objectType != 0) return e.objectType == objectType;
  return (e.type >> 28) == 1;  // library elements
}

// First table entry that applies wins; an unlisted type prints as "custom:" with eight hex digits,
// e.g. 0x25000099 gives "custom:25000099".
std::string NameOf(uint32_t type, uint32_t objectType) {
  for (const auto& e : kElements)
    if (e.type == type && Applies(e, objectType)) return e.name;
  char custom[32];
  std::snprintf(custom, sizeof custom, "custom:%08x", type);
  return custom;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Takes the first boot manager object whose default element holds a value; empty when there is
// none, which leaves {default} unresolved.
std::string DefaultLoader(const std::vector<BootObject>& objects) {
  for (const auto& o : objects) {
    if (o.type != kBootManager) continue;
    for (const auto& e : o.elements)
      if (e.type == kDefaultElement && !e.values.empty()) return e.values[0];
  }
  return {};
}

// Keeps a reference to the objects, so the vector must outlive the Listing; default_ is worked out
// once at construction.
class Listing {
 public:
  explicit Listing(const std::vector<BootObject>& objects) : objects_(objects), default_(DefaultLoader(objects)) {}

  // The default loader is checked before the well-known names, so it prints as {default}; any
  // other unmatched identifier prints as stored.
  std::string Id(const std::string& id) const {
    if (!default_.empty() && platform::SameName(id, default_)) return "{default}";
    for (const auto& w : kWellKnown)
      if (platform::SameName(id, w.guid)) return w.name;
    return id;
  }

  void Print(std::ostream& out) const {
    for (const auto& object : objects_) {
      const char* heading = nullptr;
      for (const auto& h : kHeadings)
        if (h.type == object.type) heading = h.text;
      if (!heading) continue;  // object kinds the stand-in does not list
      // The dash line has the heading's length, e.g. 20 dashes under "Windows Boot Manager".
      out << "\n" << heading << "\n" << std::string(std::char_traits<char>::length(heading), '-') << "\n";
      Line(out, "identifier", {Id(object.id)});
      for (const auto& e : object.elements) Line(out, NameOf(e.type, object.type), Values(e));
    }
  }

 private:
  // Booleans print Yes or No, integers in decimal, object references through Id; strings and
  // devices print as stored.
  std::vector<std::string> Values(const BootElement& e) const {
    switch (FormatOf(e.type)) {
      case ElementFormat::kBoolean: return {e.boolean ? "Yes" : "No"};
      case ElementFormat::kInteger: return {std::to_string(e.integer)};
      case ElementFormat::kObject:
      case ElementFormat::kObjectList: {
        std::vector<std::string> ids;
        for (const auto& v : e.values) ids.push_back(Id(v));
        return ids;
      }
      default: return e.values;
    }
  }
  // "identifier" (10 characters) is padded to 24, then the first value follows. Further values go
  // on their own lines, indented 24; no values leaves just the name.
  static void Line(std::ostream& out, const std::string& name, const std::vector<std::string>& values) {
    std::string label = name;
    label.resize(std::max(kNameColumn, name.size() + 1), ' ');
    out << label << (values.empty() ? "" : values[0]) << "\n";
    for (size_t i = 1; i < values.size(); ++i) out << std::string(kNameColumn, ' ') << values[i] << "\n";
  }

  const std::vector<BootObject>& objects_;
  std::string default_;
};

// An identifier of the command line as stored: {default}, a well-known name
// or a braced GUID. Empty when it names nothing.
std::string ResolveId(const BootStore& store, const std::vector<BootObject>& objects, const std::string& id) {
  // {default} becomes the default loader's GUID and a well-known name becomes its GUID. Anything
  // not braced, including an unresolved {default}, gives empty; otherwise the result is whatever
  // store.Find returns.
  std::string guid = id;
  if (Lower(id) == "{default}") guid = DefaultLoader(objects);
  for (const auto& w : kWellKnown)
    if (Lower(id) == w.name) guid = w.guid;
  if (guid.size() < 2 || guid.front() != '{' || guid.back() != '}') return {};
  return store.Find(guid);
}

bool IsLetterColon(const std::string& text) {
  return text.size() == 2 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':';
}

// Expects a non-empty string; it is only called after IsLetterColon.
std::string UpperLetter(std::string text) {
  text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text;
}

// "partition=X:" or "ramdisk=[X:]\path,{id}"; the stored text, or empty.
std::string ParseDevice(const BootStore& store, const std::vector<BootObject>& objects, const std::string& value) {
  // Prefixes are matched on the lower-cased copy, but pieces are cut from the original:
  // "partition=d:" gives "partition=D:", and "partition=CD:" fails the two-character check.
  const std::string lower = Lower(value);
  if (lower.rfind("partition=", 0) == 0) {
    const std::string letter = value.substr(10);
    return IsLetterColon(letter) ? "partition=" + UpperLetter(letter) : std::string();
  }
  if (lower.rfind("ramdisk=[", 0) == 0) {
    // For "ramdisk=[c:]\Recovery\x\Winre.wim,{ramdiskoptions}" the letter lies between '[' and
    // ']', the path runs to the last comma, and the options identifier after it is resolved to its
    // GUID before storing.
    const size_t close = value.find(']');
    const size_t comma = value.rfind(',');
    if (close == std::string::npos || comma == std::string::npos || comma < close) return {};
    const std::string letter = value.substr(9, close - 9);
    const std::string path = value.substr(close + 1, comma - close - 1);
    const std::string options = value.substr(comma + 1);
    const std::string id = ResolveId(store, objects, options);
    if (!IsLetterColon(letter) || path.empty() || path[0] != '\\' || id.empty()) return {};
    return "ramdisk=[" + UpperLetter(letter) + "]" + path + "," + id;
  }
  return {};
}

// Arguments after NAME are joined with single spaces. Devices and single objects need exactly one
// argument, object lists resolve each one, and strings keep the joined text.
bool ParseValue(const BootStore& store, const std::vector<BootObject>& objects, const std::vector<std::string>& args,
                BootElement* element) {
  if (args.empty()) return false;
  std::string joined;
  for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
  switch (FormatOf(element->type)) {
    case ElementFormat::kDevice: {
      const std::string device = args.size() == 1 ? ParseDevice(store, objects, args[0]) : std::string();
      element->values = {device};
      return !device.empty();
    }
    case ElementFormat::kString:
      element->values = {joined};
      return true;
    case ElementFormat::kObject:
    case ElementFormat::kObjectList:
      // A single-object element refuses more than one identifier; a list accepts any number, and
      // one unresolvable identifier fails the whole value.
      if (FormatOf(element->type) == ElementFormat::kObject && args.size() != 1) return false;
      for (const auto& a : args) {
        const std::string id = ResolveId(store, objects, a);
        if (id.empty()) return false;
        element->values.push_back(id);
      }
      return true;
    case ElementFormat::kBoolean: {
      const std::string v = Lower(joined);
      // yes, on, true and 1 set true; no, off, false and 0 set false; anything else, such as
      // "maybe", fails.
      element->boolean = v == "yes" || v == "on" || v == "true" || v == "1";
      return element->boolean || v == "no" || v == "off" || v == "false" || v == "0";
    }
    case ElementFormat::kInteger: {
      constexpr size_t kMaxDigits = 19;  // stays below 2^64
      if (joined.empty() || joined.size() > kMaxDigits) return false;
      // Each digit multiplies the running value by ten and adds itself; any non-digit fails the
      // value.
      for (char c : joined) {
        if (c < '0' || c > '9') return false;
        element->integer = element->integer * 10 + static_cast<uint64_t>(c - '0');
      }
      return true;
    }
  }
  // Formats not handled above are refused.
  return false;
}

// args holds ID, NAME and at least one value word; fewer than three is a bad parameter.
int Set(BootStore& store, const std::vector<std::string>& args, std::ostream& out) {
  if (args.size() < 3) {
    out << kBadParameter;
    return kFailed;
  }
  const auto objects = store.Objects();
  const std::string id = ResolveId(store, objects, args[0]);
  const BootObject* object = nullptr;
  // The object is matched by exact identifier equality against the snapshot taken just above.
  for (const auto& o : objects)
    if (!id.empty() && o.id == id) object = &o;
  if (!object) {
    out << kBadEntry << "The system cannot find the file specified.\n";
    return kFailed;
  }
  BootElement element;
  for (const auto& e : kElements)
    if (Lower(args[1]) == e.name && Applies(e, object->type)) element.type = e.type;
  if (element.type == 0) {
    out << "The element data type specified is not recognized, or does not apply to the specified entry.\n"
        << kBadParameter;
    return kFailed;
  }
  if (!ParseValue(store, objects, std::vector<std::string>(args.begin() + 2, args.end()), &element)) {
    // Only the first value word is echoed in the message.
    out << "The element data could not be parsed: " << args[2] << "\n" << kBadParameter;
    return kFailed;
  }
  std::string error;
  // Save runs only after Set succeeds; the store's own error text is printed as it stands.
  if (!store.Set(object->id, element, &error) || !store.Save(&error)) {
    out << "An error has occurred setting the element data.\n" << error;
    return kFailed;
  }
  out << kDone;
  return kOk;
}

}  // namespace

// /store is recognised only as the first argument. Without it the machine description's bootStore
// is used if there is a current machine; otherwise the path stays empty and opening fails.
int RunBcdedit(const std::vector<std::string>& args, std::ostream& out) {
  if (IsHelpRequest(args)) {
    out << kUsage;
    return kOk;
  }
  std::vector<std::string> rest = args;
  std::string storePath;
  if (!rest.empty() && Lower(rest[0]) == "/store") {
    if (rest.size() < 2) {
      out << kBadParameter;
      return kFailed;
    }
    storePath = rest[1];
    rest.erase(rest.begin(), rest.begin() + 2);
  } else if (auto machine = platform::CurrentMachine()) {
    storePath = machine->bootStore;
  }
  const std::string command = rest.empty() ? "" : Lower(rest[0]);
  // /enum accepts nothing after it or the single word "all"; every other command except /set is
  // refused before the store is opened.
  const bool list = command == "/enum" && (rest.size() == 1 || (rest.size() == 2 && Lower(rest[1]) == "all"));
  if (!list && command != "/set") {
    out << kBadParameter;
    return kFailed;
  }
  BootStore store;
  std::string error;
  if (storePath.empty() || !store.Open(storePath, &error)) {
    // A failed Open prints its own error text; an empty path, or a failure with no text, prints
    // the generic not-found message.
    out << (error.empty() ? "The boot configuration data store could not be opened.\n"
                            "The system cannot find the file specified.\n"
                          : error);
    return kFailed;
  }
  if (list) {
    // Kept in a named local so the reference held by Listing stays valid while it prints.
    const auto objects = store.Objects();
    Listing(objects).Print(out);
    return kOk;
  }
  // Drops "/set" and passes ID, NAME and values on.
  return Set(store, std::vector<std::string>(rest.begin() + 1, rest.end()), out);
}

}  // namespace petools
