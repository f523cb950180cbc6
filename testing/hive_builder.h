// Registry hive fixtures. hivex edits hives but cannot create one, so
// WriteEmptyHive writes the smallest valid hive file (a base block and one
// bin holding the root key and its security cell); HiveBuilder then adds the
// keys and values a test needs through hivex and commits them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace clonetest {

// Writes (replaces) an empty hive whose root key is named `rootName`.
// Returns false when the file cannot be written.
bool WriteEmptyHive(const std::string& path, const std::string& rootName = "ROOT");

// Edits a hive file with hivex. Key paths are relative to the root and use
// backslashes ("ControlSet001\\Services\\Disk\\Enum"); missing keys are
// created. Every call throws std::runtime_error on failure, so a fixture
// never silently lacks a value. Commit() writes the file.
class HiveBuilder {
 public:
  // Opens an existing hive; with `create` an empty one is written first.
  explicit HiveBuilder(const std::string& path, bool create = false);
  ~HiveBuilder();
  HiveBuilder(const HiveBuilder&) = delete;
  HiveBuilder& operator=(const HiveBuilder&) = delete;

  HiveBuilder& AddKey(const std::string& key);
  HiveBuilder& SetDword(const std::string& key, const std::string& name, uint32_t value);
  // Replaces the key's values with these DWORDs in one change: a value at a
  // time costs hivex the square of their number.
  HiveBuilder& SetDwords(const std::string& key, const std::vector<std::pair<std::string, uint32_t>>& values);
  // Stored as UTF-16LE with its terminator, as Windows stores REG_SZ.
  HiveBuilder& SetString(const std::string& key, const std::string& name, const std::string& value,
                         uint32_t type = 1);
  HiveBuilder& SetBinary(const std::string& key, const std::string& name, const std::vector<uint8_t>& data);
  // Any type with raw bytes.
  HiveBuilder& SetRaw(const std::string& key, const std::string& name, uint32_t type, const std::string& bytes);
  void Commit();

 private:
  size_t Key(const std::string& key);
  void* hive_ = nullptr;
  std::string path_;
};

// The machine's own SYSTEM hive as the layer expects it: Select\Current =
// `current`, and ControlSet00<current>\Services\Disk\Enum\Count = `diskCount`.
void WriteSystemHive(const std::string& path, uint32_t current, uint32_t diskCount);

}  // namespace clonetest
