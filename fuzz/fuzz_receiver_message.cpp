// Fuzzes the receiver's message handling (ParseMsgProc) on the target disk
// of fuzz_target_disk.h. The input is a series
// of messages, each a 2-byte little-endian length and that many bytes, handed
// to ParseMsgProc in order with E (NTFS) and F (FAT32) bound. A crash, a
// sanitizer report or a changed guard sector is a finding.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_target_disk.h"

using namespace fuzz_disk;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  MakeTargetDisk();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t at = 0;
  while (at + 2 <= size) {
    const size_t length = std::min<size_t>(data[at] | (data[at + 1] << 8), size - at - 2);
    at += 2;
    // A copy of its own, so that a read past the message is seen.
    std::unique_ptr<uint8_t[]> message(new uint8_t[length]);
    std::memcpy(message.get(), data + at, length);
    g_job->ParseMsgProc(message.get(), length);
    at += length;
  }
  if (!GuardsIntact()) {
    std::fprintf(stderr, "a message wrote outside its partition\n");
    std::abort();
  }
  // A message that unbound a volume (or damaged its boot sector) needs a
  // fresh target for the next input.
  if (g_job->Table().Bound('E' - 'A') == nullptr || g_job->Table().Bound('F' - 'A') == nullptr) Bind();
  return 0;
}
