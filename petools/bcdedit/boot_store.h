// A boot configuration data store: a registry hive holding objects by
// identifier ("Objects\{guid}", with "Description\Type") and their elements
// ("Elements\<type as 8 hex digits>\Element"). The store file is read
// through the layer's drive letters into a working copy, edited there with
// hivex and written back (one locked replace) by Save().
//
// Element values: strings REG_SZ, objects REG_SZ "{guid}", object lists
// REG_MULTI_SZ, booleans one byte and integers eight little-endian bytes of
// REG_BINARY, as Windows stores them. Devices are REG_BINARY holding the
// device's text in UTF-8 ("partition=C:", "ramdisk=[C:]\path,{guid}"): the
// layer's own form, since Windows' binary device layout is not described
// here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct hive_h;

namespace petools {

// The format of an element, from bits 24-27 of its type.
enum class ElementFormat { kDevice = 1, kString = 2, kObject = 3, kObjectList = 4, kInteger = 5, kBoolean = 6 };

inline ElementFormat FormatOf(uint32_t type) { return static_cast<ElementFormat>((type >> 24) & 0xF); }

struct BootElement {
  uint32_t type = 0;
  std::vector<std::string> values;  // one, or the identifiers of a list
  bool boolean = false;
  uint64_t integer = 0;
};

struct BootObject {
  std::string id;  // "{guid}" as stored
  uint32_t type = 0;
  std::vector<BootElement> elements;  // by type number
};

class BootStore {
 public:
  BootStore() = default;
  ~BootStore();
  BootStore(const BootStore&) = delete;
  BootStore& operator=(const BootStore&) = delete;

  // Opens the store at `path` (a drive-letter or native path). A hive whose
  // base block shows unwritten log data (sequence numbers that differ, or a
  // wrong checksum) is refused. False with `error` set.
  bool Open(const std::string& path, std::string* error);
  // Every object, ordered by type and identifier; elements by type.
  std::vector<BootObject> Objects() const;
  // The stored identifier matching `id` ignoring case; empty when none.
  std::string Find(const std::string& id) const;
  // Writes one element of an object that exists.
  bool Set(const std::string& id, const BootElement& element, std::string* error);
  // Commits the working copy and replaces the store file with it.
  bool Save(std::string* error);

 private:
  size_t ObjectsNode() const;
  std::string path_;
  std::string working_;  // the working copy's native path
  hive_h* hive_ = nullptr;
};

}  // namespace petools
