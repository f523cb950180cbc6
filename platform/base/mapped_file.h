// A file mapped read-only whole: its bytes are read from the page cache as
// they are touched, without a copy of the file in the process's memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

class MappedFile {
 public:
  MappedFile() = default;
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // Maps the file at `path` (an empty file gives no bytes). False with
  // errno set when it cannot be opened or mapped, or when it is larger
  // than `maxBytes` (EFBIG).
  bool Open(const std::string& path, uint64_t maxBytes);
  // The mapped bytes; valid until this object goes.
  std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace platform
