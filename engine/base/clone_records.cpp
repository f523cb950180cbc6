/*
 * Validates a caller's volume array before any export uses it, logging the first reason for
 * refusal and returning false at once.
 */
#include "clone_records.h"

#include <cctype>
#include <cstring>

#include "log_writer.h"

bool CheckCloneVolInfo(const tagstCloneVolInfo* volbs, int count) {
  if (volbs == nullptr) {
    LOG_ERROR("cloneVolInfo is NULL");
    return false;
  }
  // A negative or zero count fails here too, since the bound is compared as a signed int.
  if (count < 1 || count > static_cast<int>(kMaxCloneVolumes)) {
    LOG_ERROR("Volume numbers exceed limits: %d", count);
    return false;
  }
  // One flag per letter; 'c' upper-cases to 'C' and marks index 2.
  bool seen[26] = {};
  for (int i = 0; i < count; ++i) {
    // strnlen never reads past the field, so a result of 261 means no terminator inside it.
    const size_t length = strnlen(volbs[i].srcVolName, kVolNameSize);
    if (length == 0 || length == kVolNameSize) {
      LOG_ERROR("volume %d: path empty or not terminated", i);
      return false;
    }
    // The cast keeps a negative char valid for toupper, and 'c' and 'C' then count as one letter.
    const int letter = std::toupper(static_cast<unsigned char>(volbs[i].dstPathName));
    if (letter < 'A' || letter > 'Z') {
      LOG_ERROR("volume %d: target letter %d is not a drive letter", i, volbs[i].dstPathName);
      return false;
    }
    if (seen[letter - 'A']) {
      LOG_ERROR("volume %d: target letter %c given twice", i, letter);
      return false;
    }
    seen[letter - 'A'] = true;
  }
  return true;
}
