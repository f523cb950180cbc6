#include "reg_commands.h"

#include <cstring>
#include <string>

#include "agent_limits.h"
#include "cmd_runner.h"
#include "logger.h"
#include "tool_argument.h"
#include "tool_line.h"

namespace {

constexpr size_t kMaxCommandLength = 499;  // the 500-byte command buffer
constexpr const char* kSuccessText = "successfully";
constexpr const char* kP2vKey = "HKEY_LOCAL_MACHINE\\p2v";
constexpr const char* kMountedDevicesKey = "HKEY_LOCAL_MACHINE\\p2v\\MountedDevices";

// `text` as one quoted argument; false for an empty text, one ending in a
// backslash (it names no key and no file) or one the quoting refuses.
bool Quote(const char* text, std::string* out) {
  if (text == nullptr || text[0] == '\0' || text[std::strlen(text) - 1] == '\\') return false;
  return quoteToolArgument(text, out);
}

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
  std::string key, target;
  if (!Quote(keyPath, &key) || !Quote(file, &target)) {
    char out[kCmdOutputSize] = {};
    Refuse("key or file", Quote(keyPath, &key) ? file : keyPath, out);
    return false;
  }
  return RunForSuccess(toolLine("reg export " + key + " " + target + " /y"), "runCmdAndGetResult:[%s] failed.");
}

bool regImport(const char* file) {
  std::string source;
  if (!Quote(file, &source)) {
    char out[kCmdOutputSize] = {};
    Refuse("file", file, out);
    return false;
  }
  return RunForSuccess(toolLine("reg import " + source), "runCmdAndGetResult:[%s] failed.\n");
}

int loadP2vHive(const char* hivePath, char* out, int outLen) {
  std::string hive;
  if (!Quote(hivePath, &hive)) {
    Refuse("hive path", hivePath, out);
    return 0;
  }
  return RunReg(toolLine(std::string("reg load ") + kP2vKey + " " + hive), out, outLen) ? 1 : 0;
}

int unloadP2vHive(char* out, int outLen) {
  return RunReg(toolLine(std::string("reg unload ") + kP2vKey), out, outLen) ? 1 : 0;
}

int queryP2vMountedDevices(char* out, int outLen) {
  return RunReg(toolLine(std::string("reg query ") + kMountedDevicesKey), out, outLen) ? 1 : 0;
}
