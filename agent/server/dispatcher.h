// What happens with an admitted command: long commands get a detached
// command thread and an acknowledgement; short ones are answered on the
// connection, which is then released.
#pragma once

#include <openssl/ssl.h>

#include <string>
#include <vector>

#include "task_state.h"

// Body of a long command's thread. It owns and frees its parameter block
// and publishes its outcome in the record; it never touches the connection.
using CommandThread = int (*)(TaskThreadParam* param);

// Runs the keyword table: resets, task names, threads, inline answers. An
// inline answer releases `ssl`; for every other keyword the caller keeps it.
// Returns true when a command thread was started.
bool creatThreadForCmd(const char* keyword, const char* paramText, SSL* ssl, CommonData* record);

// The acknowledgement "Data receive" for every keyword not answered inline.
void sendreceivedata(const char* keyword, SSL* ssl);

// True for the keywords answered on the connection (which they release).
bool isInlineKeyword(const char* keyword);

// Publishes "fail" for a command whose handler is not part of this build.
int unavailableCommandThread(TaskThreadParam* param);

// Every file below `dir` whose path ends in ".log", depth first; symbolic
// links are not followed. A file whose name holds a comma, which the
// transfer header cannot carry, is left out (logged).
void collectLogFiles(const std::string& dir, std::vector<std::string>& out);

// Sends at most eight of `paths`. False when the list is empty or a file
// could not be read or sent; `aborted` (when given) is set when a write
// failed, after which the connection is useless.
bool sendFiles(SSL* ssl, const std::vector<std::string>& paths, bool continueOnError, bool* aborted = nullptr);

enum class SendFileResult { kSent, kUnreadable, kWriteFailed };
SendFileResult sendFile(SSL* ssl, const char* path);
