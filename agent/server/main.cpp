#include "agent_server.h"

int main() { return agentMain(); }
