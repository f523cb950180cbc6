// Whole small files on the machine's drive letters ("C:\install.bat"),
// read and written through the layer's file interface.
#pragma once

#include <cstdint>
#include <string>

// Reads the whole file into `bytes`. False when it cannot be opened or read,
// or is larger than `maxBytes`.
bool readLayerFile(const std::string& path, uint64_t maxBytes, std::string* bytes);

// Creates or replaces the file with `bytes`. False when it cannot be
// created or the write is short.
bool writeLayerFile(const std::string& path, const std::string& bytes);
