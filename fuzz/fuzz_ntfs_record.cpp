// Fuzzes the file-record parser: the fix-up, the attribute walk, the factory
// and every attribute class, over a record given as bytes. The first input
// byte picks the volume geometry (1,024-byte records on 512-byte sectors, or
// 4,096-byte records on 4,096-byte sectors).
#include <cstdint>
#include <cstring>

#include "ntfs_file_record.h"
#include "ntfs_volume.h"

namespace {

void BootSector(uint8_t* s, bool big) {
  std::memset(s, 0, 512);
  std::memcpy(s + 3, "NTFS    ", 8);
  const uint16_t bps = big ? 4096 : 512;
  s[0x0B] = static_cast<uint8_t>(bps);
  s[0x0C] = static_cast<uint8_t>(bps >> 8);
  s[0x0D] = big ? 1 : 8;
  s[0x28] = 0x00;  // total sectors: 0x100000
  s[0x2A] = 0x10;
  s[0x30] = 4;                    // MFT LCN
  s[0x40] = big ? 0x01 : 0xF6;   // 4096 or 1024 bytes
  s[0x44] = 0x01;
  s[0x1FE] = 0x55;
  s[0x1FF] = 0xAA;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool big = data[0] & 1;
  const uint32_t mask = data[1] & 1 ? 0xFFFFFFFFu : 0x83u;
  data += 2;
  size -= 2;
  static CNTFSVolume* volumes[2];
  CNTFSVolume*& volume = volumes[big];
  if (volume == nullptr) {
    volume = new CNTFSVolume;
    uint8_t sector[512];
    BootSector(sector, big);
    if (!volume->ParseBootSector(sector)) __builtin_trap();
  }
  const uint32_t recordSize = volume->GetFileRecordSize();
  auto* bytes = new uint8_t[recordSize];
  std::memset(bytes, 0, recordSize);
  std::memcpy(bytes, data, size < recordSize ? size : recordSize);
  CFileRecord record(volume);
  record.m_attrMask = mask;
  if (!record.LoadFileRecord(7, bytes)) return 0;
  record.ParseAttrs();
  // Read every parsed attribute's data the way callers do.
  uint8_t out[256];
  for (auto& list : record.m_attrList) {
    for (CAttrBase* attr : list) {
      uint64_t allocated = 0;
      const uint64_t dataSize = attr->QueryDataSize(&allocated);
      uint64_t offset = dataSize > 8 ? dataSize - 8 : 0;
      uint32_t copied = 0;
      attr->CopyOutData(&offset, out, sizeof(out), &copied);
      if (copied > sizeof(out)) __builtin_trap();
    }
  }
  return 0;
}
