/*
 * Builds a boot configuration store in a new registry hive. An empty hive with the store's root
 * name is written, a HiveBuilder sets the store's Description values, then each Object writes its
 * Type and its elements under Objects, and Commit ends the build. Object's setters return the
 * object so elements chain, and the returned ids are the keys the objects were written under.
 */
#include "bcd_store.h"

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "hive_builder.h"

namespace clonetest {
namespace {

constexpr uint32_t kRegBinary = 3;
constexpr uint32_t kRegMultiSz = 7;
constexpr const char* kBootMgr = "{9dea862c-5cdd-4e70-acc1-f32b344d4795}";
constexpr const char* kMemDiag = "{b2721d73-1db4-4c62-bf78-c548a880142d}";

// Widens each byte by appending a zero byte, so "ab" becomes 61 00 62 00; only ASCII text comes
// out as matching UTF-16LE.
std::string Utf16(const std::string& text) {
  std::string out;
  for (char c : text) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

// One object's elements, written by type number.
class Object {
 public:
  // The Type is written at construction, so each object gets its Description key even before any
  // element is set.
  Object(HiveBuilder& hive, const std::string& id, uint32_t type) : hive_(hive), key_("Objects\\" + id) {
    hive_.SetDword(key_ + "\\Description", "Type", type);
  }
  Object& String(uint32_t element, const std::string& value) {
    hive_.SetString(Key(element), "Element", value);
    return *this;
  }
  Object& Device(uint32_t element, const std::string& text) {
    hive_.SetRaw(Key(element), "Element", kRegBinary, text);
    return *this;
  }
  Object& Boolean(uint32_t element, bool value) {
    hive_.SetRaw(Key(element), "Element", kRegBinary, std::string(1, value ? '\1' : '\0'));
    return *this;
  }
  Object& Integer(uint32_t element, uint64_t value) {
    std::string bytes(8, '\0');
    // Little-endian: 30 becomes 1e 00 00 00 00 00 00 00.
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
    hive_.SetRaw(Key(element), "Element", kRegBinary, bytes);
    return *this;
  }
  Object& List(uint32_t element, const std::vector<std::string>& ids) {
    std::string bytes;
    // Each id becomes UTF-16 plus a two-byte terminator, and the final two zero bytes end the
    // list; one six-character id gives 12 + 2 + 2 = 16 bytes.
    for (const auto& id : ids) bytes += Utf16(id) + std::string(2, '\0');
    hive_.SetRaw(Key(element), "Element", kRegMultiSz, bytes + std::string(2, '\0'));
    return *this;
  }

 private:
  std::string Key(uint32_t element) const {
    char hex[9];
    // Element numbers become eight lowercase hex digits, so 0x25000004 gives the key
    // Elements\25000004.
    std::snprintf(hex, sizeof hex, "%08x", element);
    return key_ + "\\Elements\\" + hex;
  }
  HiveBuilder& hive_;
  std::string key_;
};

}  // namespace

BcdStoreIds WriteBcdStore(const std::string& path, const BcdStoreOptions& o) {
  // Fixed ids make the store the same on every run; resume and ramdisk stay empty when their
  // option is off, and no object is written under them.
  BcdStoreIds ids{"{3b2d1d2e-0b9a-11e0-9a6e-b5e3d5c6a7f1}", "{3b2d1d30-0b9a-11e0-9a6e-b5e3d5c6a7f1}",
                  o.resume ? "{3b2d1d2f-0b9a-11e0-9a6e-b5e3d5c6a7f1}" : "",
                  o.ramdisk ? "{3b2d1d31-0b9a-11e0-9a6e-b5e3d5c6a7f1}" : ""};
  // The empty hive with the store's root key name is written first and then opened for editing.
  if (!WriteEmptyHive(path, "NewStoreRoot")) throw std::runtime_error("cannot write " + path);
  HiveBuilder hive(path);
  hive.SetString("Description", "KeyName", "BCD00000000").SetDword("Description", "System", 1).SetDword(
      "Description", "TreatAsSystem", 1);
  const std::string partition = "partition=" + o.partition;
  // Drops the first and last character, the braces, so the recovery folder path carries the bare
  // id.
  const std::string recoveryName = ids.recovery.substr(1, ids.recovery.size() - 2);
  Object bootmgr(hive, kBootMgr, 0x10100002);
  bootmgr.Device(0x11000001, partition).String(0x12000004, "Windows Boot Manager").String(0x12000005, "en-US");
  bootmgr.String(0x23000003, ids.loader).List(0x24000001, {ids.loader}).List(0x24000010, {kMemDiag}).Integer(0x25000004, 30);
  if (o.resume) bootmgr.String(0x23000006, ids.resume);

  Object loader(hive, ids.loader, 0x10200003);
  loader.Device(0x11000001, partition).String(0x12000002, "\\Windows\\system32\\winload.exe");
  loader.String(0x12000004, o.loaderDescription).String(0x12000005, "en-US").List(0x14000008, {ids.recovery});
  loader.Boolean(0x16000009, true).Device(0x21000001, partition).String(0x22000002, "\\Windows").Integer(0x25000020, 0);
  if (o.resume) loader.String(0x23000003, ids.resume);

  Object recovery(hive, ids.recovery, 0x10200003);
  // Without the ramdisk options object, the device names the literal {ramdiskoptions} instead of
  // an id.
  const std::string ramdisk = "ramdisk=[" + o.partition + "]\\Recovery\\" + recoveryName + "\\Winre.wim," +
                              (o.ramdisk ? ids.ramdisk : std::string("{ramdiskoptions}"));
  recovery.Device(0x11000001, ramdisk).String(0x12000002, "\\windows\\system32\\winload.exe");
  recovery.String(0x12000004, "Windows Recovery Environment").Device(0x21000001, ramdisk);
  recovery.String(0x22000002, "\\windows").Boolean(0x26000022, true);

  if (o.resume) {
    Object resume(hive, ids.resume, 0x10200004);
    resume.Device(0x11000001, partition).String(0x12000002, "\\Windows\\system32\\winresume.exe");
    resume.String(0x12000004, "Windows Resume Application").String(0x12000005, "en-US");
    resume.Device(0x21000001, partition).String(0x22000002, "\\hiberfil.sys");
  }
  Object memdiag(hive, kMemDiag, 0x10200005);
  memdiag.Device(0x11000001, partition).String(0x12000002, "\\boot\\memtest.exe");
  memdiag.String(0x12000004, "Windows Memory Diagnostic").String(0x12000005, "en-US");
  if (o.ramdisk) {
    Object options(hive, ids.ramdisk, 0x30000000);
    options.String(0x12000004, "Ramdisk Options").Device(0x31000003, partition);
    options.String(0x32000004, "\\Recovery\\" + recoveryName + "\\boot.sdi");
  }
  // Commit runs once, after every object has been set.
  hive.Commit();
  return ids;
}

}  // namespace clonetest
