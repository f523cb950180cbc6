// The agent's start-up and command server: the program folder, the
// pass-phrase hand-over through files, the listening socket from conf.ini,
// the accept loop with one TLS 1.2 context per connection, peer-certificate
// checks and the connection thread that reads, checks and dispatches one
// command. Also small file helpers.
#pragma once

#include <openssl/ssl.h>

#include <string>

#include "agent_globals.h"
#include "cmd_lock.h"
#include "program_folder.h"
#include "task_state.h"
#include "tmp_configer.h"
#include "winsock.h"

// The agent's fixed configuration folder (resolved through the machine
// description's drive folders).
constexpr const char* kAgentConfigFolder = "C:\\qevWindowesAgent\\bin\\Korvast\\config\\";

extern SOCKET g_listenSocket;

// Full path of a file in the fixed configuration folder, as the C library
// opens it (GetFullPathNameA); empty when it cannot be had (here: the machine
// has no C: drive folder).
std::string agentConfigFile(const char* name);

// First line (at most `max` characters, carriage return dropped) into `buf`
// of max + 1 bytes. False only when the file cannot be opened.
bool fileRead(const std::string& path, char* buf, int max);
bool fileRemove(const std::string& path);
// Creates an empty file that only its owner may open (never through a
// symbolic link) unless something exists at `path`.
bool fileCreate(const std::string& path);

// 0 once both pass phrases are read and the four hand-over files deleted;
// -1 on failure (the buffers are then wiped and freed).
int waitPassword(int maxLen);
int iniSocket();
bool generateSSLContext(SSL_CTX* ctx, const char* keyPassphrase);
// The start-up check of the files every connection's context loads: the CA
// file, the certificate and the key (opened with keyPassphrase), and that
// key and certificate match. False with *failure naming the file and the
// reason.
bool checkTlsFiles(const char* keyPassphrase, std::string* failure);
int verify_callback(int preverifyOk, X509_STORE_CTX* storeCtx);
// Starts the connection thread, which runs the handshake, reads one command
// and owns `ssl` from then on. False (nothing started) on failure.
bool creatThreadForOneClient(SSL* ssl, CommonData* record);
int processOneClientThread(TaskThreadParam* param);

// The whole program: start-up, accept loop, shutdown. Returns the exit code.
int agentMain();
