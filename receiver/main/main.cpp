// velkord.exe, the clone receiver: checks its command line and elevation,
// sets up logging and the crash report, runs one receive job and exits:
// 0 after a run, -1 for usage, pass-phrase, TLS file, object, elevation,
// initialisation and listening failures. The refusals a user can mend (the
// command line, the pass phrase, elevation, the TLS files, the port) are also
// written to standard error.

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "clone_dst.h"
#include "conf_items.h"
#include "crash_report.h"
#include "log_writer.h"
#include "module_folder.h"
#include "receiver_args.h"
#include "secure_memory.h"
#include "system_info.h"

namespace {

constexpr int kExitRun = 0;
constexpr int kExitFailure = -1;
constexpr int kDebugLogLevel = 5;
constexpr const char* kUsage = "USAGE:velkord.exe -e|p";
// Printed for --help alone; a wrong command line gets the short line above.
constexpr const char* kFullUsage =
    "USAGE:velkord.exe -e|p\n"
    "  velkord.exe -e [-v6] [PASS-PHRASE]   receive the clone stream over TLS\n"
    "  velkord.exe -p [-v6]                 receive it over plain TCP\n"
    "Listens on TCP port 8900 for one migration, writes what the clone engine sends to the\n"
    "target volumes named by the VOLUME_INFO_ lines of conf.ini, waits for\n"
    "SNAP_COMPLETE_NOTICE=yes there, restores the targets and appends\n"
    "RECONF_RESTORE_INFOR_NOTICE=yes or =no to conf.ini.\n"
    "  -e           TLS with config/cert_data_v2.pem, config/prikey_data_v2.pem and\n"
    "               config/ca_v2.pem beside the program; the key's PASS-PHRASE comes from\n"
    "               standard input (one line) when it is not given\n"
    "  -p           plain TCP; no pass phrase\n"
    "  -v6          only moves the pass phrase to the third place; IPv6 comes from the\n"
    "               ipv6 line of conf.ini\n"
    "Files beside the program: conf.ini, config.cfg (DEBUG_LEVEL=debug for debug lines),\n"
    "Logs/ (the log: YEAR_MONTH_DAY_HOUR_MINUTE_SECOND_vlkclog.log).\n"
    "Exit status: 0 after a run; 255 (-1) for usage and start-up failures.\n";
// Tests set this to "short" to run the receiver's waits in a fraction of
// their time.
constexpr const char* kTestTimingsVariable = "VELKORD_TEST_TIMINGS";

void ShortenTimingsForTests(ReceiverTimings& t) {
  const char* value = std::getenv(kTestTimingsVariable);
  if (value == nullptr || std::strcmp(value, "short") != 0) return;
  t.statusIntervalMs = 100;
  t.snapPollMs = 100;
  t.rescanPauseMs = 100;
  t.acceptRetryMs = 50;
}

// Refusals the caller must see even without a log folder.
int Refuse(const char* text) {
  LOG_ERROR("%s", text);
  std::cerr << "velkord.exe: " << text << "\n";
  return kExitFailure;
}

}  // namespace

// The layer serves a Windows of version 6 or later: the elevation test
// always applies.
bool IsOSVersionAfterVista() { return true; }

// A token whose elevation cannot be queried counts as not elevated.
bool IsRunInElevatedMode(HANDLE token) {
  TOKEN_ELEVATION elevation{};
  DWORD returned = 0;
  if (!GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &returned)) {
    LOG_ERROR("GetTokenInformation error %lu", static_cast<unsigned long>(GetLastError()));
    return false;
  }
  return elevation.TokenIsElevated != 0;
}

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::cout << kFullUsage;
    return kExitRun;
  }
  SetReceiverFolder(HostProgramFolder());
  const ReceiverPaths& paths = GetReceiverPaths();
  CLogWriter::SetLogFilePath(paths.logs.c_str(), true);

  ReceiverArgs args;
  if (!ParseReceiverArgs(std::vector<std::string>(argv + 1, argv + argc), &args)) return Refuse(kUsage);
  if (args.encrypted && !args.passPhraseGiven) {
    const PassPhraseRead read = ReadPassPhrase(stdin, &args.passPhrase);
    if (read == PassPhraseRead::kError) return Refuse("The key pass phrase cannot be read from standard input.");
    if (read == PassPhraseRead::kTooLong) return Refuse("The key pass phrase is longer than 99 characters; refused.");
  }
  if (args.passPhrase.size() > kMaxPassPhraseLength) {
    return Refuse("The key pass phrase is longer than 99 characters; refused.");
  }

  char level[kShortTextSize] = {};
  if (ReadConfItem(paths.config.c_str(), kDebugLevelItem, level, kConfItemShortText)) {
    LOG_INFO("Log level: %s", level);
    if (std::strcmp(level, "debug") == 0) CLogWriter::GetInstance()->SetLogLevel(kDebugLogLevel);
  }
  LOG_INFO("The migration is working under %s mode", args.encrypted ? "encryption" : "non-encrypted");
  LOG_INFO("BuildVersion Date:%s Times:%s", __DATE__, __TIME__);

  auto* job = new (std::nothrow) CNTFSCloneDst(paths.conf);
  if (job == nullptr) {
    LOG_ERROR("Failed to create a CNTFSCloneDst instance. Because of the insufficient memory.");
    return kExitFailure;
  }
  ShortenTimingsForTests(job->Timings());
  InstallCrashHandler(kCrashReportName);

  if (IsOSVersionAfterVista()) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
      LOG_ERROR("OpenProcessToken error");
      delete job;
      return kExitFailure;
    }
    const bool elevated = IsRunInElevatedMode(token);
    CloseHandle(token);
    if (!elevated) {
      delete job;
      return Refuse("This program must run in elevated mode");
    }
    LOG_INFO("This program run OK");
  }

  // TLS mode: files that cannot serve a connection are refused now, not at
  // the engine's first connection.
  if (args.encrypted) {
    std::string failure;
    if (!job->CheckStreamFiles(args.passPhrase.c_str(), &failure)) {
      delete job;
      return Refuse(("the TLS files cannot be used: " + failure).c_str());
    }
  }

  const int init = job->InitCloneDst();
  if (init != 0) {
    LOG_ERROR("InitCloneDst error[%d]", init);
    job->DestroyCloneDst();
    delete job;
    return kExitFailure;
  }
  job->StartCloneWork(args.encrypted, args.passPhrase.c_str());
  SecureZeroMemory(args.passPhrase.data(), args.passPhrase.size());
  // A receiver that could not listen has served nothing: that is a failure
  // to start, not a run.
  const std::string listenFailure = job->ListenFailure();
  job->DestroyCloneDst();
  delete job;
  if (!listenFailure.empty()) return Refuse(listenFailure.c_str());
  LOG_INFO("velkord.exe exits");
  CLogWriter::ReleaseInstance();
  return kExitRun;
}
