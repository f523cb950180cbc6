/*
 * Passes the arguments after the program name to RunBcdedit on standard output and returns its
 * exit code.
 */
#include <iostream>

#include "bcdedit.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const int code = petools::RunBcdedit(args, std::cout);
  std::cout.flush();
  return code;
}
