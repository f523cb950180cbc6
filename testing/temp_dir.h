// A temporary folder for one test, removed with everything in it when the
// object goes.
#pragma once

#include <string>

namespace clonetest {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string File(const std::string& name) const;

  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

 private:
  std::string path_;
};

// Whole file as bytes; empty when it cannot be read.
std::string ReadFileBytes(const std::string& path);
// Writes (replaces) a file; returns false on failure.
bool WriteFileBytes(const std::string& path, const std::string& bytes);

}  // namespace clonetest
