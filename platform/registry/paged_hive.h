// A hive's bytes for a small change: each page is read from its source when
// first needed, and the pages written are kept apart with their bytes as
// they were, so a change costs the pages it touches, not the whole hive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace platform {

class PagedHive {
 public:
  // Fills `size` bytes at `offset` of the source (never past its end);
  // false when they cannot be read.
  using Source = std::function<bool(uint64_t offset, char* out, size_t size)>;

  // The source's first `size` bytes.
  PagedHive(uint64_t size, Source source);

  uint64_t size() const { return size_; }

  // Copies `n` bytes at `at`; a range past the end or a page that cannot be
  // read gives zeros and marks the hive failed.
  void Read(uint64_t at, void* out, size_t n);
  // Writes `n` bytes at `at`; a range past the end marks the hive failed.
  void Write(uint64_t at, const void* data, size_t n);
  // Cuts the bytes at `n` and after, or adds zero bytes up to `n` (the
  // pages added count as written).
  void Resize(uint64_t n);
  // True once a read or write went wrong: the bytes are then not to be used.
  bool failed() const { return failed_; }

  struct Page {
    std::string bytes;     // a whole page; bytes at and past size() are not the hive's
    std::string before;    // the source's bytes here, as far as the source reached
    bool written = false;  // written since it was read
  };
  // The pages read or written, by offset (a multiple of kPageSize).
  const std::map<uint64_t, Page>& pages() const { return pages_; }

  static constexpr size_t kPageSize = 4096;

 private:
  // The page at `offset`; null (the hive failed) when it cannot be read.
  Page* Load(uint64_t offset);
  // Calls copy(page, offset in the page, bytes done, bytes to take) for each
  // page piece of [at, at + n); a range past the end marks the hive failed,
  // a page that cannot be read ends the walk (Load marks it).
  template <class Copy>
  void EachPiece(uint64_t at, size_t n, Copy copy);

  uint64_t size_;
  uint64_t sourceSize_;
  uint64_t sourceLimit_;  // the source's bytes at and past this were cut off: they read as zeros
  Source source_;
  std::map<uint64_t, Page> pages_;
  bool failed_ = false;
};

}  // namespace platform
