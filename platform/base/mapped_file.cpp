/*
 * Maps a whole file read-only on Open and unmaps it on destruction or the next Open.
 */
#include "mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

MappedFile::~MappedFile() {
  if (data_ != nullptr) munmap(data_, size_);
}

bool MappedFile::Open(const std::string& path, uint64_t maxBytes) {
  // A reopen drops the earlier mapping first, so a failed Open leaves bytes() empty.
  if (data_ != nullptr) munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  bool mapped = fstat(fd, &info) == 0;
  if (mapped && static_cast<uint64_t>(info.st_size) > maxBytes) {
    errno = EFBIG;
    mapped = false;
  }
  // An empty file is not mapped but still succeeds, with no bytes.
  if (mapped && info.st_size > 0) {
    void* data = mmap(nullptr, static_cast<size_t>(info.st_size), PROT_READ, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) {
      mapped = false;
    } else {
      data_ = data;
      size_ = static_cast<size_t>(info.st_size);
    }
  }
  // close can overwrite errno, so this keeps the failing call's value.
  const int saved = errno;
  close(fd);
  errno = saved;
  return mapped;
}

}  // namespace platform
