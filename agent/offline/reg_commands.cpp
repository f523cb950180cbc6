#include "reg_commands.h"

#include <cstring>
#include <string>

#include "agent_limits.h"
#include "cmd_runner.h"
#include "logger.h"
#include "tool_line.h"

namespace {

constexpr size_t kMaxCommandLength = 499;  // the 500-byte command buffer
constexpr const char* kSuccessText = "successfully";
constexpr const char* kP2vKey = "HKEY_LOCAL_MACHINE\\p2v";
constexpr const char* kMountedDevicesKey = "HKEY_LOCAL_MACHINE\\p2v\\MountedDevices";

// A key or path that can go on a command line as one quoted argument: cmd
// expands '%' even inside quotes, a quote or line break would end the
// argument or the line, and a final backslash would escape the closing quote.
bool Quotable(const char* text) {
  if (text == nullptr || text[0] == '\0') return false;
  if (std::strpbrk(text, "\"%\r\n") != nullptr) return false;
  return text[std::strlen(text) - 1] != '\\';
}

std::string Quoted(const char* text) { return std::string("\"") + text + "\""; }

// Runs `command` unless it is too long; false (logged) when it did not run.
bool RunReg(const std::string& command, char* out, int outLen) {
  out[0] = '\0';
  if (command.size() > kMaxCommandLength) {
    KLOG_ERROR("command too long, not run: %s", command.c_str());
    return false;
  }
  return runCmdAndGetResult(0, command.c_str(), out, outLen, nullptr) == 1;
}

// Logs a refused argument; nothing runs and `out` is left empty.
void Refuse(const char* what, const char* text, char* out) {
  out[0] = '\0';
  KLOG_ERROR("%s refused for a reg command line: %s", what, text ? text : "(null)");
}

// Runs an export or import line; true only when the tool's output says
// "successfully". `failedFormat` is the log line for a run that did not start.
bool RunForSuccess(const std::string& command, const char* failedFormat) {
  char out[kCmdOutputSize] = {};
  if (!RunReg(command, out, sizeof(out))) {
    KLOG_ERROR(failedFormat, command.c_str());
    return false;
  }
  if (std::strstr(out, kSuccessText) == nullptr) {
    KLOG_ERROR("runCmdAndGetResult:%s \n", out);
    return false;
  }
  KLOG_INFO("runCmdAndGetResult:%s \n", out);
  return true;
}

}  // namespace

bool regExport(const char* keyPath, const char* file) {
  if (!Quotable(keyPath) || !Quotable(file)) {
    char out[kCmdOutputSize] = {};
    Refuse("key or file", Quotable(keyPath) ? file : keyPath, out);
    return false;
  }
  return RunForSuccess(toolLine("reg export " + Quoted(keyPath) + " " + Quoted(file) + " /y"),
                       "runCmdAndGetResult:[%s] failed.");
}

bool regImport(const char* file) {
  if (!Quotable(file)) {
    char out[kCmdOutputSize] = {};
    Refuse("file", file, out);
    return false;
  }
  return RunForSuccess(toolLine("reg import " + Quoted(file)), "runCmdAndGetResult:[%s] failed.\n");
}

int loadP2vHive(const char* hivePath, char* out, int outLen) {
  if (!Quotable(hivePath)) {
    Refuse("hive path", hivePath, out);
    return 0;
  }
  return RunReg(toolLine(std::string("reg load ") + kP2vKey + " " + Quoted(hivePath)), out, outLen) ? 1 : 0;
}

int unloadP2vHive(char* out, int outLen) {
  return RunReg(toolLine(std::string("reg unload ") + kP2vKey), out, outLen) ? 1 : 0;
}

int queryP2vMountedDevices(char* out, int outLen) {
  return RunReg(toolLine(std::string("reg query ") + kMountedDevicesKey), out, outLen) ? 1 : 0;
}
