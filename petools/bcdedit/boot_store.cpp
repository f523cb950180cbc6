/*
 * Reads and edits a boot configuration data store kept as a registry hive. Open checks the file's
 * base block, copies the bytes into a private temporary file and opens that copy writable with
 * hivex. Objects and Find walk the copy's Objects key, turning each Element value into a
 * BootElement by the format bits of its type, and Set encodes a BootElement back into that value.
 * Every change stays in the working copy until Save commits it and writes the result over the
 * store path; the destructor closes the hive and deletes the copy. The methods other than Open use
 * hive_, so Open must succeed first.
 */
#include "boot_store.h"

#include <fcntl.h>
#include <hivex.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "code_page.h"
#include "drive_files.h"
#include "little_endian.h"
#include "win_path.h"

namespace petools {
namespace {

// The base block is the hive's first 4096 bytes; CleanHive treats a shorter file as not clean.
constexpr size_t kBaseBlockBytes = 4096;
// The checksum sits right after the 127 double words it covers: 127 × 4 = 508.
constexpr size_t kChecksumOffset = 508;
constexpr size_t kMaxElementBytes = 64 * 1024;  // far above any element; bounds what is read
constexpr const char* kCannotOpen = "The boot configuration data store could not be opened.\n";

// The base block is clean when both sequence numbers agree and its checksum
// (the XOR of its first 127 double words) is right; otherwise the hive holds
// changes only its log has.
bool CleanHive(const std::string& bytes) {
  if (bytes.size() < kBaseBlockBytes || bytes.compare(0, 4, "regf") != 0) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  if (byteorder::GetLe32(p + 4) != byteorder::GetLe32(p + 8)) return false;
  uint32_t sum = 0;
  // i runs 0, 4, …, 504, which is exactly 127 double words.
  for (size_t i = 0; i < kChecksumOffset; i += 4) sum ^= byteorder::GetLe32(p + i);
  return sum == byteorder::GetLe32(p + kChecksumOffset);
}

// hivex hands back a malloc'd name that the caller frees; a null name becomes an empty string.
std::string NodeName(hive_h* h, hive_node_h node) {
  char* name = hivex_node_name(h, node);
  std::string text = name ? name : "";
  free(name);
  return text;
}

// hivex returns a zero-terminated array; a null result gives an empty list.
std::vector<hive_node_h> Children(hive_h* h, hive_node_h node) {
  std::vector<hive_node_h> out;
  hive_node_h* children = hivex_node_children(h, node);
  if (!children) return out;
  for (size_t i = 0; children[i]; ++i) out.push_back(children[i]);
  free(children);
  return out;
}

// The raw bytes and type of a value; false when missing or too large.
bool ValueBytes(hive_h* h, hive_node_h node, const char* name, hive_type* type, std::string* bytes) {
  const hive_value_h value = hivex_node_get_value(h, node, name);
  if (!value) return false;
  size_t length = 0;
  // The length is checked before the data is fetched, so an oversized value is never copied.
  if (hivex_value_type(h, value, type, &length) != 0 || length > kMaxElementBytes) return false;
  char* data = hivex_value_value(h, value, type, &length);
  if (!data) return false;
  bytes->assign(data, length);
  free(data);
  return true;
}

// UTF-16LE text up to its first terminator.
std::string Text(const std::string& bytes) {
  // Only aligned pairs count as a terminator: 'h',0,'i',0,0,0 is cut to four bytes and gives "hi".
  // Text without a terminator is converted whole.
  std::string units = bytes;
  for (size_t i = 0; i + 1 < units.size(); i += 2) {
    if (units[i] == 0 && units[i + 1] == 0) {
      units.resize(i);
      break;
    }
  }
  return platform::FromUtf16Le(units);
}

// Each terminator closes one item, and an empty item ends the list, as in REG_MULTI_SZ:
// "a",0,0,"b",0,0,0,0 in UTF-16LE gives {"a","b"}. A trailing item without a terminator is still
// kept.
std::vector<std::string> MultiText(const std::string& bytes) {
  std::vector<std::string> items;
  std::string current;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    if (bytes[i] == 0 && bytes[i + 1] == 0) {
      if (current.empty()) break;
      items.push_back(platform::FromUtf16Le(current));
      current.clear();
    } else {
      current.append(bytes, i, 2);
    }
  }
  if (!current.empty()) items.push_back(platform::FromUtf16Le(current));
  return items;
}

// The layout is chosen by the type's format bits alone; the value's hive type is read but not
// checked.
bool ReadElement(hive_h* h, hive_node_h node, uint32_t type, BootElement* element) {
  hive_type valueType;
  std::string bytes;
  if (!ValueBytes(h, node, "Element", &valueType, &bytes)) return false;
  element->type = type;
  switch (FormatOf(type)) {
    case ElementFormat::kDevice:
      // Devices are UTF-8 text stored up to the first NUL byte.
      element->values = {bytes.substr(0, bytes.find('\0'))};
      return true;
    case ElementFormat::kString:
    case ElementFormat::kObject:
      element->values = {Text(bytes)};
      return true;
    case ElementFormat::kObjectList:
      element->values = MultiText(bytes);
      return true;
    case ElementFormat::kBoolean:
      element->boolean = !bytes.empty() && bytes[0] != 0;
      return true;
    case ElementFormat::kInteger:
      // Fills the low bytes from the stored ones, little-endian: the four bytes 01 00 00 00 give
      // 1.
      for (size_t i = 0; i < bytes.size() && i < 8; ++i)
        element->integer |= static_cast<uint64_t>(static_cast<uint8_t>(bytes[i])) << (8 * i);
      return true;
  }
  // Format values 0 and 7 to 15 end here; Objects then skips the element.
  return false;
}

// The value as the hive stores it; false for a format no element has.
bool Encode(const BootElement& element, hive_type* type, std::string* bytes) {
  // Encode writes what ReadElement reads back.
  switch (FormatOf(element.type)) {
    case ElementFormat::kDevice:
      *type = hive_t_REG_BINARY;
      *bytes = element.values.at(0);
      return true;
    case ElementFormat::kString:
    case ElementFormat::kObject:
      *type = hive_t_REG_SZ;
      *bytes = platform::ToUtf16Le(element.values.at(0)) + std::string(2, '\0');
      return true;
    case ElementFormat::kObjectList:
      *type = hive_t_REG_MULTI_SZ;
      bytes->clear();
      // Each item gets its own terminator, and one more ends the list: {"a","b"} becomes 61 00 00
      // 00 62 00 00 00 00 00, ten bytes.
      for (const auto& v : element.values) *bytes += platform::ToUtf16Le(v) + std::string(2, '\0');
      *bytes += std::string(2, '\0');
      return true;
    case ElementFormat::kBoolean:
      *type = hive_t_REG_BINARY;
      *bytes = std::string(1, element.boolean ? '\1' : '\0');
      return true;
    case ElementFormat::kInteger:
      *type = hive_t_REG_BINARY;
      // Integers are always eight bytes: 1 becomes 01 followed by seven zero bytes.
      bytes->assign(8, '\0');
      for (size_t i = 0; i < 8; ++i) (*bytes)[i] = static_cast<char>(element.integer >> (8 * i));
      return true;
  }
  return false;
}

bool ReadNative(const std::string& path, std::string* bytes) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  *bytes = all.str();
  // The state of `in` reflects whether the file could be opened; draining it through rdbuf leaves
  // that state unchanged.
  return static_cast<bool>(in);
}

}  // namespace

BootStore::~BootStore() {
  if (hive_) hivex_close(hive_);
  // working_ is set as soon as the temporary file exists, so the copy is removed even after a
  // failed Open.
  if (!working_.empty()) unlink(working_.c_str());
}

bool BootStore::Open(const std::string& path, std::string* error) {
  // Kept for the write-back in Save.
  path_ = path;
  std::string bytes;
  if (!platform::ReadDriveFile(path, &bytes)) {
    *error = std::string(kCannotOpen) + "The system cannot find the file specified.\n";
    return false;
  }
  // This check runs before anything is copied, so a hive that needs its log replayed is never
  // opened.
  if (!CleanHive(bytes)) {
    *error = std::string(kCannotOpen) +
             "The store's hive holds changes that only its log has (its log was not replayed).\n";
    return false;
  }
  const char* tmpdir = std::getenv("TMPDIR");
  // TMPDIR is used when it is set and non-empty, /tmp otherwise; mkostemp replaces XXXXXX with a
  // unique name and creates the file, and O_CLOEXEC keeps the descriptor out of child processes.
  std::string working = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/bcd-store-XXXXXX";
  const int fd = mkostemp(working.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = std::string(kCannotOpen) + std::strerror(errno) + "\n";
    return false;
  }
  working_ = working;
  // A short write counts as a failure; hive_ then stays null and the error reads as not a hive.
  const bool written = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  close(fd);
  hive_ = written ? hivex_open(working_.c_str(), HIVEX_OPEN_WRITE) : nullptr;
  if (!hive_) {
    *error = std::string(kCannotOpen) + "The store is not a registry hive.\n";
    return false;
  }
  return true;
}

// Gives 0 when the root has no Objects key, and every caller tests for that.
size_t BootStore::ObjectsNode() const { return hivex_node_get_child(hive_, hivex_root(hive_), "Objects"); }

std::vector<BootObject> BootStore::Objects() const {
  std::vector<BootObject> objects;
  const hive_node_h root = ObjectsNode();
  if (!root) return objects;
  for (hive_node_h node : Children(hive_, root)) {
    BootObject object;
    object.id = NodeName(hive_, node);
    hive_type type;
    std::string bytes;
    const hive_node_h description = hivex_node_get_child(hive_, node, "Description");
    // An object with no Description\Type value, or one whose value is not four bytes long, keeps
    // type 0 and sorts first.
    if (description && ValueBytes(hive_, description, "Type", &type, &bytes) && bytes.size() == 4)
      object.type = byteorder::GetLe32(bytes.data());
    if (const hive_node_h elements = hivex_node_get_child(hive_, node, "Elements")) {
      for (hive_node_h e : Children(hive_, elements)) {
        const std::string name = NodeName(hive_, e);
        char* end = nullptr;
        // An element key name must be exactly eight hex digits: "11000001" gives 0x11000001, whose
        // bits 24-27 are 1, a device. "1100001g" stops at 'g', so *end is not NUL and the key is
        // skipped.
        const unsigned long number = std::strtoul(name.c_str(), &end, 16);
        BootElement element;
        if (name.size() != 8 || *end != '\0' || !ReadElement(hive_, e, static_cast<uint32_t>(number), &element))
          continue;
        object.elements.push_back(element);
      }
    }
    std::sort(object.elements.begin(), object.elements.end(),
              [](const BootElement& a, const BootElement& b) { return a.type < b.type; });
    objects.push_back(object);
  }
  std::sort(objects.begin(), objects.end(), [](const BootObject& a, const BootObject& b) {
    // Objects are ordered by type, then by their identifier as it is stored, compared byte by
    // byte.
    return a.type != b.type ? a.type < b.type : a.id < b.id;
  });
  return objects;
}

std::string BootStore::Find(const std::string& id) const {
  const hive_node_h root = ObjectsNode();
  // hivex_node_get_child matches names ignoring case, so the stored spelling is returned.
  const hive_node_h node = root ? hivex_node_get_child(hive_, root, id.c_str()) : 0;
  return node ? NodeName(hive_, node) : std::string();
}

bool BootStore::Set(const std::string& id, const BootElement& element, std::string* error) {
  const hive_node_h root = ObjectsNode();
  const hive_node_h object = root ? hivex_node_get_child(hive_, root, id.c_str()) : 0;
  if (!object) {
    *error = "The specified entry does not exist.\n";
    return false;
  }
  hive_node_h elements = hivex_node_get_child(hive_, object, "Elements");
  // A missing Elements key is created.
  if (!elements) elements = hivex_node_add_child(hive_, object, "Elements");
  // Eight hex digits plus the terminator.
  char name[9];
  // The key name is the type as eight lowercase hex digits, e.g. 0x26000010 becomes "26000010".
  std::snprintf(name, sizeof name, "%08x", element.type);
  hive_node_h node = elements ? hivex_node_get_child(hive_, elements, name) : 0;
  // When Elements could not be added, node stays 0, and the check below reports the failure with
  // errno.
  if (elements && !node) node = hivex_node_add_child(hive_, elements, name);
  hive_type type = hive_t_REG_NONE;
  std::string bytes;
  if (!Encode(element, &type, &bytes)) {
    *error = "The element data type specified is not recognized.\n";
    return false;
  }
  // hive_set_value needs a non-const key pointer. The value points into bytes, which outlives the
  // call, and setting it replaces any Element value already on the node.
  hive_set_value value{const_cast<char*>("Element"), type, bytes.size(), bytes.data()};
  if (!node || hivex_node_set_value(hive_, node, &value, 0) != 0) {
    *error = std::string("The store could not be changed: ") + std::strerror(errno) + "\n";
    return false;
  }
  return true;
}

bool BootStore::Save(std::string* error) {
  std::string bytes;
  // The hive is committed over its own working file, which is then read back whole so it can be
  // handed to the drive layer.
  if (hivex_commit(hive_, working_.c_str(), 0) != 0 || !ReadNative(working_, &bytes)) {
    *error = std::string("The store could not be written: ") + std::strerror(errno) + "\n";
    return false;
  }
  // true asks the drive layer for the single locked replace that the header describes.
  if (!platform::WriteDriveFile(path_, bytes, true)) {
    *error = "The store could not be written back (error " + std::to_string(GetLastError()) + ").\n";
    return false;
  }
  return true;
}

}  // namespace petools
