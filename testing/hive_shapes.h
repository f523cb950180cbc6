// Hive forms that hivex reads but never writes, made by hand on a hive that
// HiveBuilder wrote, as Windows lays them out: a sub-key list split under an
// index root ("ri" over "lh" lists, Windows' form past about a thousand
// sub-keys), a value stored in big-data segments ("db", Windows' form past
// 16,344 bytes) and a key name outside ASCII (stored in one byte per
// character, Latin-1, with its hash upper-cased as Windows does). The new
// cells go into a bin appended to the hive; the cells they replace are
// freed. Also two kinds of damage that a copied hive may carry. Every
// function throws std::runtime_error when the hive does not have the
// expected shape.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace clonetest {

// Splits the sub-key list of `key` (at least two sub-keys in one lf/lh list)
// into two lh lists under an index root.
void SplitSubkeysUnderIndexRoot(const std::string& path, const std::string& key);

// Moves the data of value `name` of `key` (more than 16,344 bytes, in one
// cell) into big-data segments of at most 16,344 bytes each.
void MoveValueToBigData(const std::string& path, const std::string& key, const std::string& name);

// Renames the sub-key `placeholder` of `key` by replacing its characters
// that differ from `latin1Name` (same length, one byte per character); the
// parent's list entry gets the new name's hash. The caller picks a
// placeholder that sorts where the new name sorts among its siblings.
void RenameSubkeyLatin1(const std::string& path, const std::string& key, const std::string& placeholder,
                        const std::string& latin1Name);

// Damage as a copied hive may carry it. The first entry of the sub-key list
// of `key` names the root key instead (a list looping back to an ancestor).
void LoopSubkeyListToRoot(const std::string& path, const std::string& key);
// The data of value `name` of `key` (more than 4 bytes, in a cell of its
// own) is said to lie far past the hive bins.
void PointValueDataOutside(const std::string& path, const std::string& key, const std::string& name);
// The stored name of the sub-key `child` of `key` becomes the bytes
// `stored`, one byte per character when `latin1` (the key's compressed-name
// flag set), else UTF-16LE (the flag cleared), whatever they hold; the
// parent's list keeps its entry as it was. `stored` must fit the key's cell
// (no longer than the name hivex wrote there).
void SetKeyNameBytes(const std::string& path, const std::string& key, const std::string& child,
                     const std::string& stored, bool latin1);

// Stored key names as a copied hive may carry them, and what the load's
// check says of each: null for a name that decodes (however oddly) and is
// read as stored. Shared by the tests and the fuzzer's seed inputs.
struct StoredKeyName {
  const char* what;
  std::string stored;
  bool latin1;          // the compressed-name flag
  const char* problem;  // a part of the check's problem text
};
std::vector<StoredKeyName> OddKeyNames();
// A hive whose Services key (DWORD Count 3) has three sub-keys: Alpha and
// Zulu with a DWORD Start of 1 and 3, and one stored as `name` holding a
// sub-key Inner with a Start of 2.
void WriteHiveWithKeyName(const std::string& path, const StoredKeyName& name);

// Marks the hive as of format 1.`minor`: Windows writes 1.5 since Vista
// (big data past 16,344 bytes), 1.3 before (one cell for any value);
// HiveBuilder writes 1.3.
void SetHiveFormat(const std::string& path, uint32_t minor);

// How value `name` of `key` holds its data: "inline" (up to 4 bytes, in the
// value's own cell), "cell" (one data cell) or "db" (big-data segments).
std::string ValueDataForm(const std::string& path, const std::string& key, const std::string& name);

// A SYSTEM hive in the shapes above: Select Current 1, Default 2,
// LastKnownGood 3; three control sets, each with the services viostor,
// vioscsi, netkvm (Start 0) and cloudbase-init (Start 2); below
// kShapedWideKey kShapedWideSubkeys keys K0000... (each with the DWORD Index)
// under an index root; the value "Big" of kShapedBigKey, kShapedBigValueSize
// bytes (byte i is i * 7) in big-data segments; and the service
// "Dienst-\xC4b" (Latin-1 A with diaeresis; "Dienst-Äb") with Start 3 in
// ControlSet002.
constexpr const char* kShapedWideKey = "ControlSet002\\Enum\\Wide";
constexpr int kShapedWideSubkeys = 1600;
constexpr const char* kShapedBigKey = "ControlSet002\\Control\\Blob";
constexpr size_t kShapedBigValueSize = 40000;
void WriteShapedSystemHive(const std::string& path);

}  // namespace clonetest
