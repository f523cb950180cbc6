// The agent's process-wide values that command handlers read, set by the
// start-up (agent_server.cpp) before the first command is accepted.
#pragma once

#include "win_types.h"

extern char g_exeDir[MAX_PATH];  // program folder, with its trailing separator
extern char* g_mgmtKeyPasswd;
extern char* g_receiverKeyPasswd;  // kMaxPassphraseLength + 1 bytes, or null
extern unsigned char g_ipv6Flag;
