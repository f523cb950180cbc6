// reg: the registry tool of the preinstallation environment, on the layer.
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "reg_tool.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);
  const int code = regtool::RunReg(args, std::cin, std::cout);
  std::cout.flush();
  return code;
}
