// The bcdedit stand-in:
//   bcdedit [/store PATH] /enum [all]
//   bcdedit [/store PATH] /set {id} NAME VALUE
// PATH is a store file on a drive letter; without /store the machine
// description's "bootStore" is used. The listing has bcdedit's layout: a
// blank line, a heading per object and a line of dashes, "identifier" first,
// then one element per line in element-type order, names in a 24-column
// field. Identifiers print by their well-known names ({bootmgr},
// {memdiag}, ...) and the boot manager's default loader as {default}.
// /set prints "The operation completed successfully." or an error, with a
// non-zero exit.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace petools {

int RunBcdedit(const std::vector<std::string>& args, std::ostream& out);

}  // namespace petools
