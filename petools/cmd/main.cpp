/*
 * Program entry point: passes the arguments to cmdtool::CmdMain and returns its result as the exit
 * code.
 */
#include "cmd_interpreter.h"

int main(int argc, char** argv) { return cmdtool::CmdMain(argc, argv); }
