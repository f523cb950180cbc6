// A stand-in tool's request for its usage: "/?" or "--help" as its only
// argument. The tool then prints its usage to standard output and ends with 0.
#pragma once

#include <string>
#include <vector>

namespace petools {

inline bool IsHelpRequest(const std::vector<std::string>& args) {
  return args.size() == 1 && (args[0] == "/?" || args[0] == "--help");
}

}  // namespace petools
