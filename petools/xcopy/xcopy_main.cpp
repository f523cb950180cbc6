/*
 * Passes the arguments after the program name to RunXcopy and returns its code.
 */
#include <iostream>

#include "xcopy.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const int code = petools::RunXcopy(args, std::cin, std::cout);
  std::cout.flush();
  return code;
}
