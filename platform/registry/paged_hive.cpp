#include "paged_hive.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace platform {

PagedHive::PagedHive(uint64_t size, Source source)
    : size_(size), sourceSize_(size), sourceLimit_(size), source_(std::move(source)) {}

PagedHive::Page* PagedHive::Load(uint64_t offset) {
  const auto found = pages_.find(offset);
  if (found != pages_.end()) return &found->second;
  Page page;
  page.bytes.assign(kPageSize, '\0');
  if (offset < sourceSize_) {
    page.before.resize(static_cast<size_t>(std::min<uint64_t>(kPageSize, sourceSize_ - offset)));
    if (!source_(offset, page.before.data(), page.before.size())) {
      failed_ = true;
      return nullptr;
    }
    if (offset < sourceLimit_)
      std::memcpy(page.bytes.data(), page.before.data(),
                  static_cast<size_t>(std::min<uint64_t>(page.before.size(), sourceLimit_ - offset)));
  }
  return &pages_.emplace(offset, std::move(page)).first->second;
}

void PagedHive::Read(uint64_t at, void* out, size_t n) {
  char* to = static_cast<char*>(out);
  std::memset(to, 0, n);
  if (at > size_ || n > size_ - at) {
    failed_ = true;
    return;
  }
  while (n > 0) {
    const uint64_t offset = at / kPageSize * kPageSize;
    const size_t within = static_cast<size_t>(at - offset);
    const size_t take = std::min(n, kPageSize - within);
    const Page* page = Load(offset);
    if (page == nullptr) return;
    std::memcpy(to, page->bytes.data() + within, take);
    to += take;
    at += take;
    n -= take;
  }
}

void PagedHive::Write(uint64_t at, const void* data, size_t n) {
  const char* from = static_cast<const char*>(data);
  if (at > size_ || n > size_ - at) {
    failed_ = true;
    return;
  }
  while (n > 0) {
    const uint64_t offset = at / kPageSize * kPageSize;
    const size_t within = static_cast<size_t>(at - offset);
    const size_t take = std::min(n, kPageSize - within);
    Page* page = Load(offset);
    if (page == nullptr) return;
    std::memcpy(page->bytes.data() + within, from, take);
    page->written = true;
    from += take;
    at += take;
    n -= take;
  }
}

void PagedHive::Resize(uint64_t n) {
  if (n < size_) {
    // The bytes cut off read as zeros should the hive grow again.
    for (auto& [offset, page] : pages_) {
      if (offset + kPageSize <= n) continue;
      const size_t from = offset >= n ? 0 : static_cast<size_t>(n - offset);
      std::fill(page.bytes.begin() + static_cast<std::ptrdiff_t>(from), page.bytes.end(), '\0');
    }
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
  size_ = n;
}

}  // namespace platform
