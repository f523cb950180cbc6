/*
 * Reads or writes a whole file with one Win32 call each, so either side is capped at UINT32_MAX
 * bytes because ReadFile and WriteFile take a DWORD count. Both close the handle on every path
 * after a successful open and treat a short transfer as failure.
 */
#include "layer_file.h"

#include "file_api.h"
#include "handle.h"

bool readLayerFile(const std::string& path, uint64_t maxBytes, std::string* bytes) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size{};
  // The size must fit both maxBytes and a DWORD count; a 0-byte file passes and yields an empty
  // string without calling ReadFile.
  bool ok = GetFileSizeEx(file, &size) && size.QuadPart >= 0 && static_cast<uint64_t>(size.QuadPart) <= maxBytes &&
            static_cast<uint64_t>(size.QuadPart) <= UINT32_MAX;
  if (ok) {
    bytes->assign(static_cast<size_t>(size.QuadPart), '\0');
    DWORD read = 0;
    ok = bytes->empty() ||
         (ReadFile(file, bytes->data(), static_cast<DWORD>(bytes->size()), &read, nullptr) && read == bytes->size());
  }
  CloseHandle(file);
  return ok;
}

bool writeLayerFile(const std::string& path, const std::string& bytes) {
  if (bytes.size() > UINT32_MAX) return false;
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok = bytes.empty() ||
                  (WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                   written == bytes.size());
  CloseHandle(file);
  return ok;
}
