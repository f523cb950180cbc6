// A boot configuration data store for tests: a registry hive in the store's
// layout (Description, then Objects\{id}\Description\Type and
// Objects\{id}\Elements\<type in hex>\Element), built on the empty-hive
// writer with hivex. It holds what a copied Windows Server 2008 R2 has: the
// boot manager, a default loader with a recovery sequence, the recovery
// environment's loader, the resume application, the memory diagnostic and
// the recovery ramdisk's device options.
//
// Strings are REG_SZ, booleans one byte and integers eight bytes of
// REG_BINARY, object lists REG_MULTI_SZ, as Windows stores them. Devices are
// REG_BINARY holding the device's text in UTF-8 ("partition=C:",
// "ramdisk=[C:]\Recovery\{id}\Winre.wim,{id}"): the layer's own form, not
// Windows' binary device layout.
#pragma once

#include <string>

namespace clonetest {

struct BcdStoreIds {
  std::string loader;    // the default loader
  std::string recovery;  // the recovery environment's loader
  std::string resume;
  std::string ramdisk;   // the ramdisk's device options
};

struct BcdStoreOptions {
  std::string partition = "C:";  // where every device points first
  std::string loaderDescription = "Windows Server 2008 R2";
  bool resume = true;   // with a resume application
  bool ramdisk = true;  // with the recovery ramdisk's device options
};

// Writes the store to a native file; throws std::runtime_error on failure.
BcdStoreIds WriteBcdStore(const std::string& path, const BcdStoreOptions& options = {});

}  // namespace clonetest
