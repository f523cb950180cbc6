// The migration service's side of the agent's command protocol: one framed
// command per TLS connection (client certificate required), replies ended by
// the end flag, and the COLLECTLOGS file transfers.
#pragma once

#include <string>
#include <vector>

namespace migration {

struct ClientConfig {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string caFile;    // the agent's certificate must chain to it
  std::string certFile;  // client certificate; empty: none is offered
  std::string keyFile;
  std::string passPhrase;  // of the client key
  int timeoutSeconds = 30;
};

// "CONNHEAD\nCMD\n<keyword>\n<param lines>\nENDFLAG\n". False (with the
// reason) for a keyword or parameter that would break the frame.
bool BuildCommandFrame(const std::string& keyword, const std::vector<std::string>& params, std::string* frame,
                       std::string* error);

// Connects, sends `bytes` in one write and reads until the agent closes the
// connection. False with a readable reason: connection refused, handshake
// refused, closed before any reply, time-out.
// *closeNotify (when given) tells whether the agent ended with a TLS
// close-notify rather than a bare close.
bool Exchange(const ClientConfig& config, const std::string& bytes, std::string* reply, std::string* error,
              bool* closeNotify = nullptr);

// The text of a reply without its end flag; false for a reply that does not
// end in exactly one end flag.
bool ParseTextReply(const std::string& raw, std::string* text, std::string* error);

struct LogFile {
  std::string name;
  std::string bytes;
};
// The file transfers of a COLLECTLOGS reply followed by the end flag.
bool ParseCollectLogs(const std::string& raw, std::vector<LogFile>* files, std::string* error);

// A file name that can be written into a folder as it is (no separators,
// not "." or "..", no control characters).
bool IsPlainFileName(const std::string& name);

struct TaskStatus {
  std::string name;
  std::string info;  // "ok" or "fail"
  int progress = 0;  // -1 when the answer carries none ("fail", or "ok" after a rejected frame)
  std::string rest;  // error code and detail, or the result text
};
// Splits a QUERY answer. False for a text that is not one.
bool ParseQueryAnswer(const std::string& text, TaskStatus* status);
// What a QUERY answer means to a client that waits for a task: "ok" with
// progress 100 is success, "fail" is failure, "ok" with progress 0 to 99
// is still running, and anything else (such as "ok" without progress, which
// a refused frame leaves) ends the wait without success.
enum class TaskOutcome { kRunning, kSucceeded, kFailed, kEnded };
TaskOutcome TaskOutcomeOf(const TaskStatus& status);

}  // namespace migration
