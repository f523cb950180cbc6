/*
 * Entry point of the agent: a lone --help argument prints the usage text, which lists the files it
 * needs and the pass phrase files it waits for at start, and exits 0. Any other invocation runs
 * agentMain.
 */
#include <cstring>
#include <iostream>

#include "agent_server.h"

namespace {

// The agent takes no arguments; --help alone prints this and ends.
constexpr const char* kUsage =
    "usage: Korvast\n"
    "The target agent: serves the migration's TLS commands (CONNECT, QUERY, DISKPART, FORMAT,\n"
    "GET_VOLUME_INFO, VELKORD, REG, BCDEDIT, ...) on the port of conf.ini.\n"
    "Needs, beside the program:\n"
    "  conf.ini                      serverPort=PORT and ipv6=True|False (both required)\n"
    "  config/ca_v2.pem              the CA that signed the clients' certificates\n"
    "  config/cert_mgmt_v2.pem       the agent's certificate\n"
    "  config/prikey_mgmt_v2.pem     its private key (PEM, under a pass phrase)\n"
    "and the machine description named by CLONE_MACHINE, whose C: drive holds the\n"
    "configuration folder C:\\qevWindowesAgent\\bin\\Korvast\\config\\. At start it waits\n"
    "there for passwd_mgmt.row (the key's pass phrase), passwd_data.row (the receiver's)\n"
    "and last passwd.done, reads and deletes them, then listens. Korvast_log.conf in that\n"
    "folder may set level=, maxFileSize=, maxFiles=.\n"
    "Log: Logs/Korvast.log beside the program. It runs until it is ended (kill).\n";

}  // namespace

int main(int argc, char** argv) {
  // Only exactly one argument equal to "--help" prints the usage; any other arguments are ignored
  // and the agent starts.
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::cout << kUsage;
    return 0;
  }
  // The exit status is whatever agentMain returns.
  return agentMain();
}
