// migration-client: sends one command to a Korvast agent over TLS and prints
// the reply. See --help.
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "agent_codes.h"
#include "command_client.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitError = 1;      // usage, connection, handshake, malformed reply; --poll: ended without success
constexpr int kExitTaskFailed = 2;  // --poll: the task ended in "fail"
constexpr int kExitDeadline = 3;    // --poll: the deadline passed while the task still ran
// The --poll deadline when --deadline is not given: 3600 s, one hour.
constexpr int kDefaultDeadlineSeconds = 3600;

// Prints the help text to the given stream: standard output for --help, standard error after a
// usage fault.
void Usage(std::ostream& out) {
  out <<
      "usage: migration-client --port N --ca CA.pem --cert CERT.pem --key KEY.pem\n"
      "                        [--host H] [--pass-file FILE | --pass-stdin] [--timeout S]\n"
      "                        [--poll [--interval MS] [--deadline S]] [--logs-dir DIR]\n"
      "                        KEYWORD [key=value ...]\n"
      "Sends one command and prints the reply without its end flag.\n"
      "  --port N          the agent's port (serverPort of its conf.ini)\n"
      "  --ca CA.pem       the CA that signed the agent's certificate\n"
      "  --cert CERT.pem   this client's certificate, --key KEY.pem its private key (PEM)\n"
      "  --host H          the agent's address, dialled and checked against its certificate\n"
      "                    (default 127.0.0.1; ::1 for an agent with ipv6=True)\n"
      "  --timeout S       seconds to wait for the connection and for each read and write of\n"
      "                    the exchange (default 30)\n"
      "  --pass-file FILE  the key's pass phrase is the first line of FILE\n"
      "  --pass-stdin      the key's pass phrase is the first line of standard input\n"
      "  --poll            after a long command, QUERY until the task ends: exit 0 when it\n"
      "                    reports ok with progress 100, 2 on fail, 1 when it ends otherwise,\n"
      "                    3 when it still runs after --deadline seconds (default 3600; a full\n"
      "                    FORMAT of a large volume may need more). VELKORD and a successful\n"
      "                    DISKPART remove publish nothing (QUERY keeps showing progress 0):\n"
      "                    do not poll them\n"
      "  --interval MS     with --poll: milliseconds between two QUERYs (default 1000)\n"
      "  --logs-dir DIR    COLLECTLOGS: write the received log files into DIR\n"
      "A failed task is explained on standard error (its code in words, the agent's detail)\n"
      "under the name of the command sent. Exit status 1 also when the agent refuses the\n"
      "command (\"the string format is not right\": an unknown keyword or a malformed parameter).\n";
}

// Reads one line into *line and drops a trailing carriage return, so a pass phrase file with CRLF
// endings yields the bare phrase. An empty or unreadable input leaves *line empty, and the result
// is true either way.
bool ReadFirstLine(std::istream& in, std::string* line) {
  if (!std::getline(in, *line)) line->clear();
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return true;
}

std::string UniquePath(const std::string& dir, const std::string& name) {
  std::string path = dir + "/" + name;
  for (int i = 1; access(path.c_str(), F_OK) == 0; ++i) path = dir + "/" + name + "." + std::to_string(i);
  return path;
}

// Parses a COLLECTLOGS reply and writes each file into dir, printing its path and byte count, then
// the number of files. It returns kExitError on a parse failure or on the first file that cannot
// be written, and files already written stay in place.
int SaveLogs(const std::string& raw, const std::string& dir) {
  std::vector<migration::LogFile> files;
  std::string error;
  if (!migration::ParseCollectLogs(raw, &files, &error)) {
    std::cerr << "migration-client: " << error << "\n";
    return kExitError;
  }
  // The result is ignored: an existing directory is fine, and a missing one shows up as a failed
  // write below.
  mkdir(dir.c_str(), 0755);
  for (const auto& f : files) {
    // A name that is not a plain file name is never joined to dir. It is skipped but still counts
    // in the total printed at the end.
    if (!migration::IsPlainFileName(f.name)) {
      std::cerr << "migration-client: skipped a file with an unusable name\n";
      continue;
    }
    const std::string path = UniquePath(dir, f.name);
    std::ofstream out(path, std::ios::binary);
    if (!out.write(f.bytes.data(), static_cast<std::streamsize>(f.bytes.size()))) {
      std::cerr << "migration-client: cannot write " << path << "\n";
      return kExitError;
    }
    std::cout << path << " " << f.bytes.size() << "\n";
  }
  std::cout << files.size() << " log file(s) received\n";
  return kExitOk;
}

// Builds the frame, exchanges it and parses the text reply. The first step that fails supplies the
// error printed, and *text is only meaningful on true.
bool SendText(const migration::ClientConfig& config, const std::string& keyword, const std::vector<std::string>& params,
              std::string* text) {
  std::string frame, raw, error;
  if (!migration::BuildCommandFrame(keyword, params, &frame, &error) ||
      !migration::Exchange(config, frame, &raw, &error) || !migration::ParseTextReply(raw, text, &error)) {
    std::cerr << "migration-client: " << error << "\n";
    return false;
  }
  return true;
}

// A failed task's code in words and the detail the agent published with it,
// under the name of the command that was sent (the agent publishes some
// commands under another task name, DISKPART's partition work under FORMAT's
// "DISK_FDISKANDMKFS").
void ExplainFailure(const std::string& command, const migration::TaskStatus& status) {
  // status.rest holds the code, then optionally a comma and the detail. For a rest of 12,abc the
  // code is 12 and the detail is the readable form of abc; without a comma the whole rest is the
  // code and there is no detail.
  const size_t comma = status.rest.find(',');
  const std::string code = status.rest.substr(0, comma);
  const std::string detail = comma == std::string::npos ? "" : migration::ReadableDetail(status.rest.substr(comma + 1));
  std::cerr << "migration-client: " << command << " failed: " << migration::DescribeAgentError(code) << " (" << code
            << ")";
  if (!detail.empty()) std::cerr << "; the agent's detail: " << detail;
  // The task name is added only when the agent published the status under a name other than the
  // command sent.
  if (!status.name.empty() && status.name != command) std::cerr << " [published as task " << status.name << "]";
  std::cerr << "\n";
}

// Sends QUERY once per interval, each through its own Exchange call with the same config, until
// the outcome is no longer running. It maps that outcome to the exit codes above.
int Poll(const migration::ClientConfig& config, const std::string& command, int intervalMs, int deadlineSeconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(deadlineSeconds);
  for (;;) {
    // The deadline is checked before each sleep, so the first QUERY waits one interval, and a
    // query begun just before the deadline still decides the outcome. With --deadline 5 and
    // --interval 1000, roughly five QUERYs are sent.
    if (std::chrono::steady_clock::now() >= deadline) {
      std::cerr << "migration-client: the task still runs after " << deadlineSeconds << " s; polling ends\n";
      return kExitDeadline;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
    std::string text;
    if (!SendText(config, "QUERY", {}, &text)) return kExitError;
    migration::TaskStatus status;
    if (!migration::ParseQueryAnswer(text, &status)) {
      std::cerr << "migration-client: unexpected QUERY answer: " << text << "\n";
      return kExitError;
    }
    // Each answer is echoed as it arrives, flushed so progress shows while the task runs.
    std::cout << text << "\n" << std::flush;
    switch (migration::TaskOutcomeOf(status)) {
      case migration::TaskOutcome::kRunning:
        continue;
      case migration::TaskOutcome::kSucceeded:
        std::cout << command << " completed\n";
        return kExitOk;
      case migration::TaskOutcome::kFailed:
        ExplainFailure(command, status);
        return kExitTaskFailed;
      case migration::TaskOutcome::kEnded:
        std::cerr << "migration-client: " << command << " ended without success: " << text << "\n";
        return kExitError;
    }
  }
}

}  // namespace

// Options may come in any order. The first word without a dash is the keyword and every later one
// is a parameter; a repeated option keeps its last value.
int main(int argc, char** argv) {
  migration::ClientConfig config;
  std::string passFile, logsDir, keyword;
  bool passStdin = false, poll = false;
  int intervalMs = 1000;
  int deadlineSeconds = kDefaultDeadlineSeconds;
  std::vector<std::string> params;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument as the option's value, or ends the process with kExitError when none
    // follows. The argument after an option is consumed even if it starts with a dash.
    auto value = [&](const char* name) -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "migration-client: " << name << " needs a value\n";
        std::exit(kExitError);
      }
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      Usage(std::cout);
      return kExitOk;
    } else if (arg == "--host") {
      config.host = value("--host");
    } else if (arg == "--port") {
      // atoi yields 0 for a non-number, which the checks below reject; --timeout, --interval and
      // --deadline are caught the same way.
      config.port = std::atoi(value("--port").c_str());
    } else if (arg == "--ca") {
      config.caFile = value("--ca");
    } else if (arg == "--cert") {
      config.certFile = value("--cert");
    } else if (arg == "--key") {
      config.keyFile = value("--key");
    } else if (arg == "--pass-file") {
      passFile = value("--pass-file");
    } else if (arg == "--pass-stdin") {
      passStdin = true;
    } else if (arg == "--timeout") {
      config.timeoutSeconds = std::atoi(value("--timeout").c_str());
    } else if (arg == "--poll") {
      poll = true;
    } else if (arg == "--interval") {
      intervalMs = std::atoi(value("--interval").c_str());
    } else if (arg == "--deadline") {
      deadlineSeconds = std::atoi(value("--deadline").c_str());
    } else if (arg == "--logs-dir") {
      logsDir = value("--logs-dir");
    } else if (!arg.empty() && arg[0] == '-') {
      std::cerr << "migration-client: unknown option " << arg << "\n";
      Usage(std::cerr);
      return kExitError;
    } else if (keyword.empty()) {
      keyword = arg;
    } else {
      params.push_back(arg);
    }
  }
  std::string fault;
  // Only the first fault in this order is reported. --cert and --key must both be given or both be
  // left out.
  if (keyword.empty()) fault = "no command keyword";
  else if (config.port <= 0 || config.port > 65535) fault = "--port needs a port number from 1 to 65535";
  else if (config.caFile.empty()) fault = "--ca is missing";
  else if (config.certFile.empty() != config.keyFile.empty()) fault = "--cert and --key go together";
  else if (intervalMs <= 0) fault = "--interval must be at least 1 ms";
  else if (deadlineSeconds <= 0) fault = "--deadline must be at least 1 s";
  else if (config.timeoutSeconds <= 0) fault = "--timeout must be at least 1 s";
  if (!fault.empty()) {
    std::cerr << "migration-client: " << fault << "\n";
    Usage(std::cerr);
    return kExitError;
  }
  // --pass-file wins when both it and --pass-stdin are given.
  if (!passFile.empty()) {
    std::ifstream in(passFile);
    if (!in) {
      std::cerr << "migration-client: the pass phrase file " << passFile << " cannot be opened: " << std::strerror(errno)
                << "\n";
      return kExitError;
    }
    ReadFirstLine(in, &config.passPhrase);
  } else if (passStdin) {
    ReadFirstLine(std::cin, &config.passPhrase);
  }

  std::string frame, raw, error;
  int rc = kExitOk;
  // The command's own reply: with --logs-dir it is parsed as log files whatever the keyword,
  // otherwise as text.
  if (!migration::BuildCommandFrame(keyword, params, &frame, &error) ||
      !migration::Exchange(config, frame, &raw, &error)) {
    std::cerr << "migration-client: " << error << "\n";
    rc = kExitError;
  } else if (!logsDir.empty()) {
    rc = SaveLogs(raw, logsDir);
  } else {
    std::string text;
    migration::TaskStatus status;
    if (!migration::ParseTextReply(raw, &text, &error)) {
      std::cerr << "migration-client: " << error << "\n";
      rc = kExitError;
    } else if (text == migration::kFrameRefused) {
      std::cout << text << "\n";
      std::cerr << "migration-client: the agent refused " << keyword << ": "
                << (migration::IsAgentCommand(keyword) ? "a parameter line is malformed or too long"
                                                       : "it is not one of the agent's commands")
                << "\n";
      rc = kExitError;
    } else {
      std::cout << text << "\n" << std::flush;
      // A QUERY sent directly that reports fail is explained under the published task name, or as
      // "the task" when the answer names none.
      if (keyword == "QUERY" && migration::ParseQueryAnswer(text, &status) && status.info == "fail") {
        ExplainFailure(status.name.empty() ? "the task" : status.name, status);
      }
      // Polling starts only after the first reply is printed, and its result replaces the exit
      // status.
      if (poll) rc = Poll(config, keyword, intervalMs, deadlineSeconds);
    }
  }
  // The pass phrase is wiped from memory here; every earlier return happens before it is read.
  OPENSSL_cleanse(config.passPhrase.data(), config.passPhrase.size());
  return rc;
}
