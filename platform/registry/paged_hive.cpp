/*
 * Keeps a hive's bytes as a map of kPageSize pages, each loaded from the source callback the first
 * time it is touched. Read and Write both go through EachPiece, which checks the range against
 * size_ and splits it at page boundaries. Load keeps the source's own bytes in `before` and a
 * working copy in `bytes` that is zero at and past sourceLimit_. Resize lowers sourceLimit_ when
 * the hive shrinks and marks every page that gains bytes as written when it grows. Any failure
 * sets failed_, which nothing resets.
 */
#include "paged_hive.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace platform {

// All three sizes start equal; sourceSize_ never changes, and sourceLimit_ only goes down, in
// Resize.
PagedHive::PagedHive(uint64_t size, Source source)
    : size_(size), sourceSize_(size), sourceLimit_(size), source_(std::move(source)) {}

PagedHive::Page* PagedHive::Load(uint64_t offset) {
  const auto found = pages_.find(offset);
  if (found != pages_.end()) return &found->second;
  Page page;
  // Starting from zeros makes bytes past the source's end, or past sourceLimit_, read as zeros.
  page.bytes.assign(kPageSize, '\0');
  if (offset < sourceSize_) {
    // The source's last page is short: with a source of 3 * 4096 + 100 bytes, the page at 12288
    // gets a 100-byte `before`.
    page.before.resize(static_cast<size_t>(std::min<uint64_t>(kPageSize, sourceSize_ - offset)));
    if (!source_(offset, page.before.data(), page.before.size())) {
      // The page is not stored, so a later call asks the source again.
      failed_ = true;
      return nullptr;
    }
    // `before` keeps the bytes past a cut, but `bytes` takes them only up to sourceLimit_: with a
    // limit of 4106, the page at 4096 copies 10 bytes.
    if (offset < sourceLimit_)
      std::memcpy(page.bytes.data(), page.before.data(),
                  static_cast<size_t>(std::min<uint64_t>(page.before.size(), sourceLimit_ - offset)));
  }
  return &pages_.emplace(offset, std::move(page)).first->second;
}

template <class Copy>
void PagedHive::EachPiece(uint64_t at, size_t n, Copy copy) {
  // Testing n > size_ - at rather than at + n > size_ means a huge `at` such as UINT64_MAX - 1
  // cannot wrap around.
  if (at > size_ || n > size_ - at) {
    failed_ = true;
    return;
  }
  for (size_t done = 0; done < n;) {
    // For at = 4094 and n = 4, the first piece is page 0, within 4094, take 2; the second is page
    // 4096, within 0, take 2.
    const uint64_t offset = (at + done) / kPageSize * kPageSize;
    const size_t within = static_cast<size_t>(at + done - offset);
    const size_t take = std::min(n - done, kPageSize - within);
    Page* page = Load(offset);
    if (page == nullptr) return;
    copy(*page, within, done, take);
    done += take;
  }
}

void PagedHive::Read(uint64_t at, void* out, size_t n) {
  char* to = static_cast<char*>(out);
  // Zeroing first means a rejected range or a failed page leaves zeros in the caller's buffer.
  std::memset(to, 0, n);
  EachPiece(at, n, [to](Page& page, size_t within, size_t done, size_t take) {
    std::memcpy(to + done, page.bytes.data() + within, take);
  });
}

void PagedHive::Write(uint64_t at, const void* data, size_t n) {
  const char* from = static_cast<const char*>(data);
  EachPiece(at, n, [from](Page& page, size_t within, size_t done, size_t take) {
    std::memcpy(page.bytes.data() + within, from + done, take);
    page.written = true;
  });
}

void PagedHive::Resize(uint64_t n) {
  if (n < size_) {
    // The bytes cut off read as zeros should the hive grow again.
    for (auto& [offset, page] : pages_) {
      if (offset + kPageSize <= n) continue;
      const size_t from = offset >= n ? 0 : static_cast<size_t>(n - offset);
      // A page that straddles the new end is zeroed from n - offset (n = 4106 clears the page at
      // 4096 from byte 10); pages wholly past it are zeroed entirely.
      std::fill(page.bytes.begin() + static_cast<std::ptrdiff_t>(from), page.bytes.end(), '\0');
    }
    // Pages not loaded yet also read zeros for the cut range; the min keeps an earlier, lower cut.
    sourceLimit_ = std::min(sourceLimit_, n);
    size_ = n;
    return;
  }
  // The pages that gain bytes are written: they must reach the hive's file
  // even where they stay zero.
  for (uint64_t offset = size_ / kPageSize * kPageSize; offset < n; offset += kPageSize) {
    Page* page = Load(offset);
    if (page == nullptr) return;
    page->written = true;
  }
  // If a load fails, size_ keeps its old value.
  size_ = n;
}

}  // namespace platform
