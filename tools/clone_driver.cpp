// clone-driver: the source side of a migration for people and tests. It
// loads the engine library as an outside agent does, runs migration, rerun
// and synchronisation passes against a receiver, shows their progress and
// ends with the outcome. See --help.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "clone_codes.h"
#include "clone_records.h"
#include "protocol.h"
#include "tls_diagnosis.h"
#include "volume_diagnosis.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // a pass did not complete
constexpr int kExitUsage = 2;   // usage, library or pass phrase
// Characters in the terminal bar, so each one stands for 2.5 percent.
constexpr int kBarWidth = 40;
// Longest first line accepted as a pass phrase, in characters; a longer line is refused, not cut.
constexpr size_t kMaxPassPhrase = 1024;
constexpr const char* kLibraryName = "libVelkasp.so";
// Time bound for each of the driver's own diagnostic handshakes after a connection failure.
constexpr int kDiagnosisTimeoutMs = 5000;

// Printed to standard output for --help and to standard error after a refused command line.
void Usage(std::ostream& out) {
  out <<
      "usage: clone-driver --receiver ADDRESS --volume PATH=LETTER [--volume PATH=LETTER ...]\n"
      "                    [--pass migrate|rerun|sync ...] [--snapshot] [--compress] [--encrypt]\n"
      "                    [--monitor] [--no-internal-sync] [--pass-file FILE | --pass-stdin]\n"
      "                    [--between-ms MS] [--interval-ms MS] [--library FILE] [--log-path REL]\n"
      "Runs the passes in order on one job and prints their progress and outcome.\n"
      "  --volume PATH=LETTER  a source volume (\\\\?\\Volume{GUID}\\ or \\\\?\\HarddiskVolumeN\\) and the\n"
      "                        target letter it goes to; at most 26\n"
      "  --pass KIND           migrate (default), rerun (resume after a failed pass) or sync;\n"
      "                        each later pass needs a freshly started receiver\n"
      "  --monitor             migration: start write monitoring for later sync passes\n"
      "  --pass-file FILE      the client key's pass phrase is the first line of FILE\n"
      "  --pass-stdin          the client key's pass phrase is the first line of standard input\n"
      "  --between-ms MS       pause before each later pass (time to restart the receiver)\n"
      "  --library FILE        the engine library (default: libVelkasp.so beside this program)\n"
      "  --log-path REL        the engine's log folder: REL is appended to this program's folder\n"
      "                        as it stands, so start and end it with '/' (e.g. /Logs/)\n"
      "  --help                this text\n"
      "Exit status: 0 when every pass completed (or for --help), 1 when one did not, 2 for usage\n"
      "errors and for a library or pass phrase that cannot be loaded or read.\n";
}

// The engine's exports this program uses.
struct Engine {
  // LoadEngine sets each pointer from the nt_* export of the same role, and main calls none of
  // them until all have resolved.
  int (*jobNew)(void**, bool);
  int (*connect)(const char*, const char*, bool, void*);
  int (*start)(tagstCloneVolInfo*, int, bool, bool, bool, bool, void*);
  int (*sync)(tagstCloneVolInfo*, int, bool, bool, bool, void*);
  int (*getStatus)(stCloneStatus*, void*);
  int (*jobFree)(bool, bool, void*);
  uint64_t (*totalSize)(void*);
  uint64_t (*replicateSize)(void*);
  int (*setLogPath)(const char*);
};

// Looks up one exported name and casts it to the pointer type. A missing export is named on
// standard error, and the result says whether it was found.
template <class F>
bool Resolve(void* library, const char* name, F* out) {
  *out = reinterpret_cast<F>(dlsym(library, name));
  if (*out == nullptr) std::cerr << "clone-driver: the library has no " << name << "\n";
  return *out != nullptr;
}

bool LoadEngine(const std::string& path, Engine* engine) {
  // RTLD_NOW binds every symbol at load time, so an unresolved dependency fails here rather than
  // during a pass. The handle is kept open, so the resolved pointers stay valid for the whole run.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::cerr << "clone-driver: cannot load " << path << ": " << dlerror() << "\n";
    return false;
  }
  // The && chain stops at the first missing export, after Resolve has named it.
  return Resolve(library, "nt_clone_job_new", &engine->jobNew) && Resolve(library, "nt_clone_connect", &engine->connect) &&
         Resolve(library, "nt_clone_start", &engine->start) && Resolve(library, "nt_clone_sync", &engine->sync) &&
         Resolve(library, "nt_clone_get_status", &engine->getStatus) &&
         Resolve(library, "nt_clone_job_free", &engine->jobFree) &&
         Resolve(library, "nt_get_total_size", &engine->totalSize) &&
         Resolve(library, "nt_get_replicate_size", &engine->replicateSize) &&
         Resolve(library, "nt_set_log_path", &engine->setLogPath);
}

// Finds this executable's folder through /proc/self/exe; it is used for the default library, the
// log folder and the TLS config. The length readlink returns is used because it adds no
// terminating zero, and "." is the fallback when the link cannot be read.
std::string ProgramDir() {
  char path[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return ".";
  std::string dir(path, static_cast<size_t>(n));
  return dir.substr(0, dir.rfind('/'));
}

// The first line of `in`, without a trailing carriage return.
bool ReadPassPhrase(std::istream& in, std::string* out) {
  std::string line;
  // False only when the stream ends before any character of a first line; a last line without a
  // newline is still accepted.
  if (!std::getline(in, line) && line.empty()) return false;
  // Removes the carriage return that a CRLF-terminated pass file leaves on the line.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > kMaxPassPhrase) return false;
  out->swap(line);
  // After the swap, line holds what *out held before, and that is overwritten with zeros before
  // the string is destroyed.
  std::fill(line.begin(), line.end(), '\0');
  return true;
}

bool ParseVolume(const std::string& text, tagstCloneVolInfo* out) {
  // Splitting at the last '=' lets the path itself contain '='. Exactly one character must follow
  // it, so "P=E" is accepted while "P=EF" and "=E" are refused.
  const size_t equals = text.rfind('=');
  if (equals == std::string::npos || equals == 0 || equals + 2 != text.size()) return false;
  const std::string path = text.substr(0, equals);
  // The path must be shorter than srcVolName so that the zeroed struct still ends in a terminating
  // zero after the memcpy. The letter is checked later, in ParseOptions.
  if (path.size() >= sizeof(out->srcVolName)) return false;
  *out = tagstCloneVolInfo{};
  std::memcpy(out->srcVolName, path.c_str(), path.size());
  out->dstPathName = text[equals + 1];
  return true;
}

// The engine's size figures count every unit of the pass (an NTFS cluster or
// a FAT32 sector) as 4096 bytes whatever its real size, so they are shown as
// units, not as bytes.
constexpr uint64_t kBytesPerEngineUnit = 4096;

unsigned long long Units(uint64_t engineFigure) {
  // Integer division drops the remainder, so a figure of 10000 shows as 2 units.
  return static_cast<unsigned long long>(engineFigure / kBytesPerEngineUnit);
}

// Shows one progress figure: a bar on a terminal, a line otherwise.
void PrintProgress(bool terminal, int percent, uint64_t sent, uint64_t total) {
  // Clamping to 0..100 keeps both bar segments at a non-negative length.
  if (percent < 0) percent = 0;
  if (percent > 100) percent = 100;
  if (terminal) {
    // For example, 37 percent fills 40*37/100 = 14 characters with '#' and the other 26 with '.'.
    // The leading carriage return redraws the same line.
    const int filled = kBarWidth * percent / 100;
    std::printf("\r[%s%s] %3d%%  %llu / %llu units", std::string(filled, '#').c_str(),
                std::string(kBarWidth - filled, '.').c_str(), percent, Units(sent), Units(total));
  } else {
    std::printf("progress %d%% %llu/%llu units\n", percent, Units(sent), Units(total));
  }
  std::fflush(stdout);
}

// Prints the progress of the running pass until `done` is set, a line per
// change, then once more the pass's final figure (100 % when it completed).
void ShowProgress(const Engine& engine, void* job, const std::atomic<bool>& done, int intervalMs) {
  // Decided once per pass: piped output gets one line per change instead of a redrawn bar.
  const bool terminal = isatty(STDOUT_FILENO) != 0;
  int lastPercent = -1;
  for (;;) {
    // done is read before polling, so after the pass ends one last status is still fetched and
    // printed if it changed.
    const bool last = done.load();
    stCloneStatus status{};
    // A failed status call prints nothing and leaves lastPercent unchanged, so the next poll tries
    // again.
    if (engine.getStatus(&status, job) == 0 && status.Percent != lastPercent) {
      lastPercent = status.Percent;
      PrintProgress(terminal, status.Percent, engine.replicateSize(job), engine.totalSize(job));
    }
    if (last) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
  }
  // Ends the redrawn bar line so that the pass summary starts on a new line.
  if (terminal) std::printf("\n");
}

struct Options {
  std::string receiver;
  std::vector<tagstCloneVolInfo> volumes;
  std::vector<std::string> passes;
  // internalSync is true unless --no-internal-sync is given; the other flags start off.
  bool snapshot = false, compress = false, encrypt = false, monitor = false, internalSync = true;
  std::string passFile;
  bool passStdin = false;
  int betweenMs = 0;
  int intervalMs = 200;
  std::string library;
  std::string logPath;
};

// Why the command line is refused, printed before the usage text.
bool Refuse(const std::string& why) {
  std::cerr << "clone-driver: " << why << "\n";
  // Always false, so a caller can write return Refuse(...).
  return false;
}

// False (after naming the fault) for a command line that cannot run.
bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string text;
    // Takes the argument after arg and advances i past it, so a value is never read as an option.
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return Refuse(arg + " needs a value");
      *out = argv[++i];
      return true;
    };
    if (arg == "--receiver") {
      if (!value(&o->receiver)) return false;
    } else if (arg == "--volume") {
      tagstCloneVolInfo volume;
      if (!value(&text)) return false;
      if (!ParseVolume(text, &volume)) return Refuse("--volume takes PATH=LETTER (a path of at most 260 characters): " + text);
      o->volumes.push_back(volume);
    } else if (arg == "--pass") {
      if (!value(&text)) return false;
      if (text != "migrate" && text != "rerun" && text != "sync") {
        return Refuse("unknown pass " + text + " (migrate, rerun or sync)");
      }
      o->passes.push_back(text);
    } else if (arg == "--snapshot") {
      o->snapshot = true;
    } else if (arg == "--compress") {
      o->compress = true;
    } else if (arg == "--encrypt") {
      o->encrypt = true;
    } else if (arg == "--monitor") {
      o->monitor = true;
    } else if (arg == "--no-internal-sync") {
      o->internalSync = false;
    } else if (arg == "--pass-file") {
      if (!value(&o->passFile)) return false;
    } else if (arg == "--pass-stdin") {
      o->passStdin = true;
    } else if (arg == "--between-ms" || arg == "--interval-ms") {
      if (!value(&text)) return false;
      // Only digits, at most 7 of them, so std::stoi cannot overflow or throw. For example,
      // 10000000 has 8 digits and is refused.
      if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 7) {
        return Refuse(arg + " takes a number of milliseconds below 10000000: " + text);
      }
      (arg == "--between-ms" ? o->betweenMs : o->intervalMs) = std::stoi(text);
    } else if (arg == "--library") {
      if (!value(&o->library)) return false;
    } else if (arg == "--log-path") {
      if (!value(&o->logPath)) return false;
    } else {
      return Refuse("unknown argument " + arg);
    }
  }
  // Target letters are compared case-insensitively, so e and E count as the same letter given
  // twice.
  bool seen[26] = {};
  for (const auto& volume : o->volumes) {
    // Passing the letter through unsigned char keeps bytes above 127 from reaching toupper as
    // negative values.
    const int letter = std::toupper(static_cast<unsigned char>(volume.dstPathName));
    if (letter < 'A' || letter > 'Z') {
      return Refuse(std::string("target letter ") + volume.dstPathName + " is not a drive letter");
    }
    if (seen[letter - 'A']) return Refuse(std::string("target letter ") + static_cast<char>(letter) + " is given twice");
    seen[letter - 'A'] = true;
  }
  // A command line without --pass runs a single migration pass.
  if (o->passes.empty()) o->passes.push_back("migrate");
  if (o->receiver.empty()) return Refuse("no receiver address (--receiver)");
  if (o->volumes.empty()) return Refuse("no source volume (--volume)");
  if (o->passStdin && !o->passFile.empty()) return Refuse("--pass-file and --pass-stdin exclude each other");
  // --between-ms may be 0, but the polling interval may not: a zero sleep would make the progress
  // thread poll without pause.
  if (o->intervalMs <= 0) return Refuse("--interval-ms must be at least 1");
  return true;
}

// The target letters of the pass, in the order given ("E, F").
std::string TargetLetters(const Options& o) {
  std::string letters;
  for (const auto& volume : o.volumes) {
    if (!letters.empty()) letters += ", ";
    letters += static_cast<char>(std::toupper(static_cast<unsigned char>(volume.dstPathName)));
  }
  return letters;
}

// After a failed pass: the volume or letter concerned, where the code tells
// which kind of thing failed.
void PrintPassCause(const Options& o, int code) {
  // These two codes concern a source volume, so every volume given is diagnosed and each non-empty
  // cause is printed.
  if (code == VLKC_SRC_PREPARE_ERROR || code == VLKC_SRC_OPEN_VOLUME_ERROR) {
    for (const auto& volume : o.volumes) {
      const std::string cause = DiagnoseSourceVolume(volume.srcVolName);
      if (!cause.empty()) std::printf("cause: %s\n", cause.c_str());
    }
  } else if (code == VLKC_DST_VOLUME_NULL_ERROR) {
    // The receiver answers the letters in the order given and stops at the
    // first it has no target volume for; the engine does not say which.
    if (o.volumes.size() == 1) {
      std::printf("cause: the receiver has no target volume for letter %s (its volume table comes from the "
                  "agent's GET_VOLUME_INFO)\n",
                  TargetLetters(o).c_str());
    } else {
      std::printf("cause: the receiver has no target volume for one of the letters %s (the first of them, in this "
                  "order, that its volume table lacks; the table comes from the agent's GET_VOLUME_INFO)\n",
                  TargetLetters(o).c_str());
    }
  }
}

// Runs one pass on the job and reports it; true when the receiver confirmed it.
bool RunPass(const Engine& engine, void* job, const Options& o, const std::string& kind) {
  std::atomic<bool> done{false};
  // The progress thread polls the same job while start or sync blocks this thread. done stops it,
  // and it is joined before the final status is read.
  std::thread progress(ShowProgress, std::cref(engine), job, std::cref(done), o.intervalMs);
  // const_cast is needed because the engine's entry points take a non-const array pointer.
  auto* volumes = const_cast<tagstCloneVolInfo*>(o.volumes.data());
  const int count = static_cast<int>(o.volumes.size());
  int result = 0;
  if (kind == "sync") {
    // sync and start take their flags in different orders. sync gets internalSync, compress and
    // snapshot; start gets monitor, snapshot, compress and whether this is a rerun.
    result = engine.sync(volumes, count, o.internalSync, o.compress, o.snapshot, job);
  } else {
    result = engine.start(volumes, count, o.monitor, o.snapshot, o.compress, kind == "rerun", job);
  }
  done = true;
  progress.join();
  stCloneStatus status{};
  engine.getStatus(&status, job);
  // Both conditions must hold: a zero return with a status other than completed still counts as a
  // failure.
  const bool completed = result == 0 && status.ProcType == VLKC_STATUS_COMPLETED;
  std::printf("%s pass: %s, %d%%, %llu of %llu units read (NTFS clusters, FAT32 sectors)\n", kind.c_str(),
              completed ? "completed" : "failed", status.Percent, Units(engine.replicateSize(job)),
              Units(engine.totalSize(job)));
  if (!completed) {
    // The status's own error code is preferred; the return value is used only when the status
    // carries none.
    const int code = status.ErrCode != 0 ? status.ErrCode : result;
    // For example, 8192 of 8192 gives true. A total of 0 never counts as all sent, so an empty
    // pass is not reported as a vanished receiver.
    const bool allDataSent = engine.totalSize(job) != 0 && engine.replicateSize(job) == engine.totalSize(job);
    std::printf("error %d: %s\n", code, DescribeFailedPass(code, allDataSent));
    PrintPassCause(o, code);
  }
  return completed;
}

// After a failed connection or control message: a handshake of the driver's
// own tells whether the receiver's mode (TLS or plain TCP) differs from the
// pass's, or, in TLS mode, whether a certificate is the cause.
void PrintTlsCause(const Options& o, const std::string& dir, const std::string& passPhrase, int code) {
  // Only a failed connection or send gets a handshake of the driver's own; every other code
  // returns at once.
  if (code != VLKC_SRC_SOCKET_ERROR && code != VLKC_SRC_SEND_CTRL_ERROR && code != VLKC_SRC_SEND_DATA_ERROR) return;
  // The TLS check uses the config folder beside this program and the same pass phrase the engine
  // was given.
  const std::string cause =
      o.encrypt ? DiagnoseReceiverTls(o.receiver, CLONE_PORT, dir + "/config", passPhrase, kDiagnosisTimeoutMs)
                : DiagnoseReceiverPlain(o.receiver, CLONE_PORT, kDiagnosisTimeoutMs);
  if (!cause.empty()) std::printf("cause: %s\n", cause.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // --help or -h anywhere on the line is handled before parsing, so it prints usage and exits 0
  // even beside invalid arguments.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      Usage(std::cout);
      return kExitOk;
    }
  }
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    Usage(std::cerr);
    return kExitUsage;
  }
  std::string passPhrase;
  // ParseOptions has already refused both sources together, so at most one is read. With neither,
  // the pass phrase stays empty.
  if (!options.passFile.empty()) {
    std::ifstream in(options.passFile);
    if (!in) {
      std::cerr << "clone-driver: the pass phrase file " << options.passFile << " cannot be opened: "
                << std::strerror(errno) << "\n";
      return kExitUsage;
    }
    if (!ReadPassPhrase(in, &passPhrase)) {
      std::cerr << "clone-driver: the pass phrase file " << options.passFile << " is empty or its first line is longer than "
                << kMaxPassPhrase << " characters\n";
      return kExitUsage;
    }
  } else if (options.passStdin && !ReadPassPhrase(std::cin, &passPhrase)) {
    std::cerr << "clone-driver: no pass phrase on standard input (or its first line is longer than " << kMaxPassPhrase
              << " characters)\n";
    return kExitUsage;
  }
  const std::string dir = ProgramDir();
  Engine engine{};
  // Without --library, the engine is loaded from a full path beside this program, not found
  // through the loader's search path.
  if (!LoadEngine(options.library.empty() ? dir + "/" + kLibraryName : options.library, &engine)) return kExitUsage;
  if (!options.logPath.empty()) {
    // The folder is this program's folder with REL appended as it stands, which is why REL must
    // start with '/'. mkdir creates only the last folder, and the engine is given REL itself.
    mkdir((dir + options.logPath).c_str(), 0755);
    engine.setLogPath(options.logPath.c_str());
  }

  void* job = nullptr;
  bool allCompleted = true;
  // Each pass gets its own job and its own connection. The pause before each later pass leaves
  // time to restart the receiver.
  for (size_t i = 0; i < options.passes.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(options.betweenMs));
    // The second argument is false only for the first pass.
    const int created = engine.jobNew(&job, i > 0);
    if (created != 0) {
      std::printf("error %d: %s\n", created, DescribeCloneCode(created));
      allCompleted = false;
      break;
    }
    // The pass phrase is passed even in plain mode. A failed connection ends the loop, so no later
    // pass runs.
    const int connected = engine.connect(options.receiver.c_str(), passPhrase.c_str(), options.encrypt, job);
    if (connected != 0) {
      std::printf("error %d: %s\n", connected, DescribeCloneCode(connected));
      PrintTlsCause(options, dir, passPhrase, connected);
      allCompleted = false;
      break;
    }
    const bool completed = RunPass(engine, job, options, options.passes[i]);
    // RunPass has already printed the code. Here only the status's error code decides whether the
    // connection is diagnosed, so a status code of 0 skips the diagnosis.
    if (!completed) {
      stCloneStatus status{};
      engine.getStatus(&status, job);
      PrintTlsCause(options, dir, passPhrase, status.ErrCode);
    }
    // Once one pass fails the run counts as failed, but the remaining passes still run.
    allCompleted = allCompleted && completed;
    engine.jobFree(false, false, job);
  }
  // Runs whenever a job pointer was set, including after a break that skipped the per-pass release
  // above.
  if (job != nullptr) engine.jobFree(true, true, job);
  // Zeroes the pass phrase on this, the normal exit path.
  std::fill(passPhrase.begin(), passPhrase.end(), '\0');
  std::printf("%s\n", allCompleted ? "all passes completed" : "migration not completed");
  // 0 only when every pass completed; job creation and connection failures also give 1.
  return allCompleted ? kExitOk : kExitFailed;
}
