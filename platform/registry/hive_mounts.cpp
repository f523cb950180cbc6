#include "hive_mounts.h"

#include <fcntl.h>
#include <hivex.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "drive_files.h"
#include "hive_check.h"
#include "hive_format.h"
#include "hive_log.h"
#include "little_endian.h"
#include "hive_session.h"
#include "registry.h"
#include "layer_state.h"
#include "locked_file.h"
#include "machine.h"
#include "mapped_file.h"
#include "read_write_all.h"
#include "volume_naming.h"
#include "win_path.h"

namespace platform {
namespace {

using namespace hive_format;

namespace fs = std::filesystem;

constexpr const char* kSystemHiveName = "SYSTEM";
constexpr size_t kMaxMountNameLength = 255;
constexpr size_t kStartTimeField = 19;  // after the command name in /proc/<pid>/stat
constexpr DWORD kErrorBadHive = 1009;   // ERROR_BADDB
// A record of pages with more commits than this is not read: the whole
// file is written back instead.
constexpr size_t kMaxRecordedCommits = size_t{1} << 20;

// Why this thread's last LoadHive found its file damaged.
thread_local std::string g_loadProblem;
// Why this thread's last write-back (or unload) left a hive's file alone.
thread_local std::string g_writeBackProblem;

std::string Upper(const std::string& text) {
  std::string out = text;
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// A process's identity that survives pid reuse: "pid:start time", empty
// when the process is gone.
std::string ProcessTag(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::stringstream text;
  text << in.rdbuf();
  const std::string stat = text.str();
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (size_t i = 0; i <= kStartTimeField; ++i) {
    if (!(fields >> field)) return {};
  }
  return std::to_string(pid) + ":" + field;
}

bool TagAlive(const std::string& tag) {
  const size_t colon = tag.find(':');
  if (colon == std::string::npos) return false;
  const long pid = std::strtol(tag.c_str(), nullptr, 10);
  return pid > 0 && ProcessTag(static_cast<pid_t>(pid)) == tag;
}

std::string Canonical(const std::string& path) {
  std::error_code ec;
  const fs::path p = fs::weakly_canonical(path, ec);
  return ec ? path : p.string();
}

// A transaction log larger than this is not read (real logs stay far below).
constexpr uint64_t kMaxLogFileSize = 256ULL << 20;

// The size of a file through the file layer; UINT64_MAX when it is missing.
uint64_t LogFileSize(const std::string& path) {
  WIN32_FIND_DATAA data;
  HANDLE find = FindFirstFileA(path.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return UINT64_MAX;
  FindClose(find);
  return (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
}

bool HivexOpens(const std::string& file) {
  hive_h* hive = hivex_open(file.c_str(), 0);
  if (hive == nullptr) return false;
  hivex_close(hive);
  return true;
}

// Where a hive file is: on a lettered volume it is recorded by the volume's
// GUID path and the path below its root, so a new letter does not lose it;
// otherwise by its native path.
DWORD LocateSource(const std::string& file, HiveMount* mount) {
  if (IsDriveLetterPath(file)) {
    const char root[] = {file[0], ':', '\\', '\0'};
    char volume[MAX_PATH];
    if (GetVolumeNameForVolumeMountPointA(root, volume, sizeof(volume))) {
      std::string below;
      for (const auto& part : PathComponents(file.substr(2))) below += (below.empty() ? "" : "\\") + part;
      mount->volume = volume;
      mount->source = below;
      return ERROR_SUCCESS;
    }
  }
  std::string native;
  if (!ResolveWindowsPath(file, &native)) return ERROR_PATH_NOT_FOUND;
  mount->volume.clear();
  mount->source = Canonical(native);
  return ERROR_SUCCESS;
}

// The path the file layer reaches the source by now.
DWORD SourcePath(const HiveMount& mount, std::string* path) {
  if (mount.volume.empty()) {
    *path = mount.source;
    return ERROR_SUCCESS;
  }
  char names[1024];
  DWORD length = 0;
  if (!GetVolumePathNamesForVolumeNameA(mount.volume.c_str(), names, sizeof(names), &length) || names[0] == '\0')
    return ERROR_NOT_READY;  // the volume has no letter now
  *path = std::string(names) + mount.source;
  return ERROR_SUCCESS;
}

bool SameSource(const HiveMount& a, const HiveMount& b) {
  return strcasecmp(a.volume.c_str(), b.volume.c_str()) == 0 &&
         (a.volume.empty() ? a.source == b.source : strcasecmp(a.source.c_str(), b.source.c_str()) == 0);
}

// The record of pages a working copy changed since its last write-back
// (hive_session.h): `base` gets the copy's sequence number at that
// write-back and `offsets` the bins offsets of the pages of the commits
// since. Its commit lines are not synced, so it is trusted only when it
// holds a whole line for every commit up to `current` (the copy's sequence
// number now). False when it does not, or is missing or damaged: the whole
// file is written back then.
bool ReadPagesRecord(const std::string& working, uint32_t current, uint32_t* base, std::vector<uint32_t>* offsets) {
  std::ifstream in(working + kHivePagesSuffix);
  std::string line;
  unsigned long long value = 0;
  if (!std::getline(in, line) || in.eof()) return false;
  // The first line holds the number alone; a commit's line there means the
  // start was lost.
  std::istringstream start(line);
  if (!(start >> value) || value > UINT32_MAX || !(start >> std::ws).eof()) return false;
  *base = static_cast<uint32_t>(value);
  offsets->clear();
  std::vector<uint32_t> commits;
  while (std::getline(in, line)) {
    // A last line without its end was cut short.
    if (in.eof() || commits.size() >= kMaxRecordedCommits) return false;
    std::istringstream fields(line);
    char colon = 0;
    if (!(fields >> value) || value > UINT32_MAX || !(fields >> colon) || colon != ':') return false;
    commits.push_back(static_cast<uint32_t>(value));
    while (fields >> value) {
      if (value > UINT32_MAX || value % kHivePageSize != 0) return false;
      offsets->push_back(static_cast<uint32_t>(value));
    }
    if (!fields.eof()) return false;
  }
  if (in.bad()) return false;
  std::sort(commits.begin(), commits.end());
  const uint32_t count = current - *base;  // the commits since, across a wrap of the number
  if (count > commits.size()) return false;
  for (uint32_t k = 1; k <= count; ++k) {
    if (!std::binary_search(commits.begin(), commits.end(), static_cast<uint32_t>(*base + k))) return false;
  }
  std::sort(offsets->begin(), offsets->end());
  offsets->erase(std::unique(offsets->begin(), offsets->end()), offsets->end());
  return true;
}

// Starts the record anew: the hive file now holds the working copy, whose
// base block has `sequence`. The new record is renamed into place; with
// `durable` it is synced with its folder first (a load counts on that for
// the working copy's own rename). Without, a power cut may leave the old
// record, whose pages are then written again, or the new one empty: never
// a record that misses a page. Returns a Windows error.
DWORD ResetPagesRecord(const std::string& working, uint32_t sequence, bool durable) {
  const std::string path = working + kHivePagesSuffix;
  const std::string record = std::to_string(sequence) + "\n";
  if (durable) return WriteFileSynced(path, record);
  const std::string temp = path + ".new";
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int failed = fd < 0 ? errno : WriteAll(fd, record.data(), record.size());
  if (fd >= 0 && close(fd) != 0 && failed == 0) failed = errno;
  if (failed == 0 && std::rename(temp.c_str(), path.c_str()) != 0) failed = errno;
  if (failed == 0) return ERROR_SUCCESS;
  unlink(temp.c_str());
  return failed == kWroteNothing ? ERROR_DISK_FULL : ErrorFromErrno(failed);
}

// The folder of a loaded hive's handle records: an empty file per process
// that holds a key handle inside the hive, named by the process's tag. They
// are made and removed without syncs: a record matters only while its
// process lives, and an unload drops those of processes that are gone.
std::string HandleRecords(const std::string& working) { return working + ".handles"; }

// Drops the handle records of processes that have ended. Returns
// ERROR_ACCESS_DENIED when a live process holds a handle in the hive, the
// error of a folder that cannot be read, else ERROR_SUCCESS.
DWORD DropEndedHandles(const std::string& working) {
  std::error_code ec;
  fs::directory_iterator entry(HandleRecords(working), ec);
  if (ec == std::errc::no_such_file_or_directory) return ERROR_SUCCESS;
  bool live = false;
  for (; !ec && entry != fs::directory_iterator(); entry.increment(ec)) {
    if (TagAlive(entry->path().filename().string()))
      live = true;
    else
      unlink(entry->path().c_str());
  }
  if (ec) {
    errno = ec.value();
    SetLastErrorFromErrno();
    return GetLastError() == ERROR_SUCCESS ? ERROR_ACCESS_DENIED : GetLastError();
  }
  return live ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
}

// Beside a loaded hive's working copy: the record of its hive file as this
// system last saw it (SourceRecord).
constexpr const char* kHiveSourceSuffix = ".source";

void RemoveWorkingCopy(const std::string& working) {
  for (const char* suffix : {"", kHiveLogSuffix, kHivePagesSuffix, kHiveSourceSuffix})
    unlink((working + suffix).c_str());
  std::error_code ignored;
  fs::remove_all(HandleRecords(working), ignored);
}

uint32_t SecondarySequence(const std::string& hive) { return byteorder::GetLe32(hive.data() + kSecondarySequenceOffset); }

// Reads `size` bytes at `offset` of the open file `fd`.
bool ReadAt(int fd, uint64_t offset, size_t size, std::string* out) {
  out->resize(size);
  uint64_t got = 0;
  return ReadAllAt(fd, out->data(), size, offset, &got) == 0 && got == size;
}

// The first 4096 bytes of the file at `path` (a working copy); false with
// the last error set when they cannot be read.
bool ReadHeadOf(const std::string& path, std::string* head) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const bool read = fd >= 0 && ReadAt(fd, 0, kBaseBlockSize, head);
  if (!read) SetLastErrorFromErrno();
  if (fd >= 0) close(fd);
  return read;
}

// A hash of a hive file's base block (FNV-1a): it covers the sequence
// numbers, the time of the last write and the checksum.
uint64_t HeadHash(std::string_view head) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : head) hash = (hash ^ c) * 0x100000001b3ULL;
  return hash;
}

// The hive file a loaded hive came from, as this system last saw it: at the
// load and after each of its own write-backs. A write-back writes only into
// that file, never into one that another program rewrote or put in its
// place since. Kept beside the working copy, since every process works on
// the mount.
struct SourceRecord {
  FileIdentity identity;
  uint32_t primary = 0;  // the base block's sequence numbers
  uint32_t secondary = 0;
  uint64_t head = 0;     // HeadHash of its base block
  // A write-back under way (recorded, and synced, before it writes into the
  // file): the hashes of the base blocks it writes, the file marked as being
  // written and then the new one, so that after a cut the file is still
  // known as this system's own.
  bool writing = false;
  uint64_t marked = 0;
  uint64_t written = 0;
};

SourceRecord SourceOf(const FileIdentity& identity, std::string_view head) {
  SourceRecord record;
  record.identity = identity;
  if (head.size() >= kBaseBlockSize) {
    record.primary = byteorder::GetLe32(head.data() + kPrimarySequenceOffset);
    record.secondary = byteorder::GetLe32(head.data() + kSecondarySequenceOffset);
  }
  record.head = HeadHash(head.substr(0, kBaseBlockSize));
  return record;
}

// Reads the source record of the working copy `working`; false when it is
// missing or damaged.
bool ReadSourceRecord(const std::string& working, SourceRecord* record) {
  std::ifstream in(working + kHiveSourceSuffix);
  std::string word;
  FileIdentity& id = record->identity;
  if (!(in >> word) || word != "file" ||
      !(in >> id.device >> id.inode >> id.size >> id.modified >> id.changed >> record->primary >> record->secondary >>
        record->head))
    return false;
  record->writing = static_cast<bool>(in >> word);
  if (!record->writing) return in.eof();
  return word == "writing" && static_cast<bool>(in >> record->marked >> record->written);
}

// Records `record` beside `working`. `durable`: synced with its folder, as a
// write-back needs before it writes into the file; otherwise synced before
// its rename only, so a cut leaves this record or the one before it, never
// a damaged one. Returns a Windows error.
DWORD WriteSourceRecord(const std::string& working, const SourceRecord& record, bool durable) {
  const FileIdentity& id = record.identity;
  std::string text = "file " + std::to_string(id.device) + " " + std::to_string(id.inode) + " " +
                     std::to_string(id.size) + " " + std::to_string(id.modified) + " " + std::to_string(id.changed) +
                     " " + std::to_string(record.primary) + " " + std::to_string(record.secondary) + " " +
                     std::to_string(record.head) + "\n";
  if (record.writing) text += "writing " + std::to_string(record.marked) + " " + std::to_string(record.written) + "\n";
  const std::string path = working + kHiveSourceSuffix;
  if (durable) return WriteFileSynced(path, text);
  const std::string temp = path + ".new";
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int failed = fd < 0 ? errno : WriteAll(fd, text.data(), text.size());
  if (failed == 0 && fdatasync(fd) != 0) failed = errno;
  if (fd >= 0 && close(fd) != 0 && failed == 0) failed = errno;
  if (failed == 0 && std::rename(temp.c_str(), path.c_str()) != 0) failed = errno;
  if (failed == 0) return ERROR_SUCCESS;
  unlink(temp.c_str());
  return failed == kWroteNothing ? ERROR_DISK_FULL : ErrorFromErrno(failed);
}

// Refuses a write-back into `path`, no longer the file `mount` was loaded
// from: says why (LastHiveWriteBackProblem, the first of one call) and
// returns ERROR_FILE_INVALID.
DWORD SourceChanged(const HiveMount& mount, const std::string& path, const std::string& why) {
  const std::string problem = path + ": " + why + "; nothing was written into it, and " + mount.name +
                              " stays loaded with its changes in " + mount.working;
  std::fprintf(stderr, "layer: hive %s: %s\n", mount.name.c_str(), problem.c_str());
  if (g_writeBackProblem.empty()) g_writeBackProblem = problem;
  return ERROR_FILE_INVALID;
}

constexpr const char* kRewritten = "another program rewrote or replaced this hive file after it was loaded";

// Checks that the hive file at `path` is still the one `mount` was loaded
// from, as last written back by this system (or a write-back of its own cut
// short); `now` gets the file as it is. Returns a Windows error:
// ERROR_FILE_INVALID (SourceChanged) for another file, or a missing one.
DWORD CheckSource(const HiveMount& mount, const std::string& path, SourceRecord* now) {
  SourceRecord recorded;
  if (!ReadSourceRecord(mount.working, &recorded))
    return SourceChanged(mount, path,
                         "the record of the file loaded is missing or damaged, so it cannot be told from another");
  std::string head;
  FileIdentity identity;
  if (!ReadDriveFileHead(path, kBaseBlockSize, &head, &identity)) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
      return SourceChanged(mount, path, "the hive file is gone");
    return error == ERROR_SUCCESS ? ERROR_READ_FAULT : error;
  }
  *now = SourceOf(identity, head);
  const bool same = now->identity == recorded.identity && now->head == recorded.head;
  const bool ours = recorded.writing && (now->head == recorded.marked || now->head == recorded.written);
  if (same || ours) return ERROR_SUCCESS;
  return SourceChanged(mount, path, kRewritten);
}

// A failed write into the file: ERROR_FILE_INVALID means it was found
// changed in the write's own operation.
DWORD WriteFailed(const HiveMount& mount, const std::string& path) {
  const DWORD error = GetLastError();
  if (error == ERROR_FILE_INVALID) return SourceChanged(mount, path, kRewritten);
  return error == ERROR_SUCCESS ? ERROR_WRITE_FAULT : error;
}

// Writes the changed pages of the working copy (`baseBlock` and `pieces`,
// each a page at its place in the file, of a copy with `binsSize` bytes of
// bins) into the hive file at `path` (whose sequence number is `sequence`)
// in Windows' order, each step one operation of the file layer, which makes
// its writes durable when it ends: the pages to the log beside the file;
// the file's base block marked as being written; the pages; the working
// copy's base block. A file cut after the second step is replayed from the
// log when it is loaded again. `source` is the file as it is now (checked
// by CheckSource): it is recorded, with the base blocks to come, before the
// file is written, each write goes only into that file, and `source` then
// gets the file as written.
DWORD WritePages(const HiveMount& mount, const std::string& path, const std::string& baseBlock, uint32_t binsSize,
                 const std::vector<FilePiece>& pieces, uint32_t sequence, int stopAfter, SourceRecord* source) {
  std::vector<HivePage> pages;
  for (const FilePiece& piece : pieces)
    pages.push_back(HivePage{static_cast<uint32_t>(piece.offset - kBaseBlockSize), piece.data});
  std::string marked = baseBlock;
  byteorder::PutLe32(marked.data() + kPrimarySequenceOffset, sequence + 1);
  byteorder::PutLe32(marked.data() + kSecondarySequenceOffset, sequence);
  byteorder::PutLe32(marked.data() + kChecksumOffset,
                     HiveBaseBlockChecksum(reinterpret_cast<const uint8_t*>(marked.data())));
  const std::string log = HiveLogStart(baseBlock) + HiveLogEntry(sequence, binsSize, pages);
  SourceRecord writing = *source;
  writing.writing = true;
  writing.marked = HeadHash(marked);
  writing.written = HeadHash(baseBlock);
  const DWORD recorded = WriteSourceRecord(mount.working, writing, true);
  if (recorded != ERROR_SUCCESS) return recorded;
  FileIdentity identity = source->identity;
  const std::function<bool()> steps[] = {
      [&] { return WriteDriveFile(path + kHiveLogSuffix, log, true); },
      [&] { return WriteDriveFileAt(path, {FilePiece{0, marked}}, &identity); },
      [&] { return WriteDriveFileAt(path, pieces, &identity); },
      [&] { return WriteDriveFileAt(path, {FilePiece{0, baseBlock}}, &identity); },
  };
  for (int step = 0; step < 4; ++step) {
    if (step == stopAfter) return kWriteBackStopped;
    if (!steps[step]()) return WriteFailed(mount, path);
  }
  *source = SourceOf(identity, baseBlock);
  return ERROR_SUCCESS;
}

// The working copy's base block and size, and the pages at `offsets` (bins
// offsets) as pieces of the hive file; only those are read, not the whole
// copy. ERROR_BADDB for a page outside its bins (a hive never shrinks).
DWORD ReadWorkingPages(const std::string& working, const std::vector<uint32_t>& offsets, std::string* baseBlock,
                       uint64_t* size, std::vector<FilePiece>* pieces) {
  const int fd = open(working.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info;
  if (fd < 0 || fstat(fd, &info) != 0 || !ReadAt(fd, 0, kBaseBlockSize, baseBlock)) {
    SetLastErrorFromErrno();
    if (fd >= 0) close(fd);
    return GetLastError() == ERROR_SUCCESS ? ERROR_BADDB : GetLastError();
  }
  *size = static_cast<uint64_t>(info.st_size);
  DWORD error = ERROR_SUCCESS;
  for (uint32_t offset : offsets) {
    const uint64_t at = kBaseBlockSize + uint64_t{offset};
    if (at >= *size) {
      error = ERROR_BADDB;
      break;
    }
    FilePiece piece{at, {}};
    if (!ReadAt(fd, at, static_cast<size_t>(std::min<uint64_t>(kHivePageSize, *size - at)), &piece.data)) {
      SetLastErrorFromErrno();
      error = GetLastError() == ERROR_SUCCESS ? ERROR_READ_FAULT : GetLastError();
      break;
    }
    pieces->push_back(std::move(piece));
  }
  close(fd);
  return error;
}

// Writes a loaded hive's working copy back to its file: the pages changed
// since the last write-back where they are recorded (reading only those
// pages of the copy), else the whole file.
DWORD WriteBack(const HiveMount& mount, int stopAfter = -1) {
  std::string path;
  DWORD error = SourcePath(mount, &path);
  if (error != ERROR_SUCCESS) return error;
  // A copy whose own commit was cut short is completed from its log first.
  std::string head;
  if (!ReadHeadOf(mount.working, &head)) return GetLastError() == ERROR_SUCCESS ? ERROR_BADDB : GetLastError();
  if (!IsCleanHive(head) && (!RecoverHiveFile(mount.working) || !ReadHeadOf(mount.working, &head))) return ERROR_BADDB;
  SourceRecord source;
  error = CheckSource(mount, path, &source);
  if (error != ERROR_SUCCESS) return error;
  uint32_t sequence = 0;
  std::vector<uint32_t> offsets;
  if (ReadPagesRecord(mount.working, SecondarySequence(head), &sequence, &offsets) &&
      sequence != SecondarySequence(head)) {
    std::string baseBlock;
    uint64_t size = 0;
    std::vector<FilePiece> pieces;
    error = ReadWorkingPages(mount.working, offsets, &baseBlock, &size, &pieces);
    if (error == ERROR_SUCCESS)
      error = WritePages(mount, path, baseBlock, static_cast<uint32_t>(size - kBaseBlockSize), pieces, sequence,
                         stopAfter, &source);
    if (error == ERROR_SUCCESS) error = WriteSourceRecord(mount.working, source, false);
    if (error != ERROR_SUCCESS) return error;
    return ResetPagesRecord(mount.working, SecondarySequence(baseBlock), false);
  }
  std::string data;
  if (!ReadDriveFile(mount.working, &data)) return GetLastError();
  if (data.size() < kBaseBlockSize) return ERROR_BADDB;
  SourceRecord writing = source;
  writing.writing = true;
  writing.written = HeadHash(std::string_view(data).substr(0, kBaseBlockSize));
  writing.marked = writing.written;
  error = WriteSourceRecord(mount.working, writing, true);
  if (error != ERROR_SUCCESS) return error;
  FileIdentity identity = source.identity;
  if (!WriteDriveFile(path, data, true, &identity)) return WriteFailed(mount, path);
  error = WriteSourceRecord(mount.working, SourceOf(identity, data), false);
  if (error != ERROR_SUCCESS) return error;
  return ResetPagesRecord(mount.working, SecondarySequence(data), false);
}

// Whether a loaded hive's working copy holds changes its file lacks: the
// mount table says so (a hive replayed from its logs at load), the copy was
// cut in a commit, the record of pages cannot be trusted, or the copy's
// sequence number moved since the record was started at the last
// write-back.
// Commits are not counted in the mount table: each raises the copy's
// sequence number, synced before it is reported, so no power cut hides one.
// A copy that cannot be read counts as changed; the write-back tells why.
bool NeedsWriteBack(const HiveMount& mount) {
  if (mount.generation != mount.written) return true;
  std::string head;
  uint32_t sequence = 0;
  std::vector<uint32_t> offsets;
  return !ReadHeadOf(mount.working, &head) || !IsCleanHive(head) ||
         !ReadPagesRecord(mount.working, SecondarySequence(head), &sequence, &offsets) ||
         sequence != SecondarySequence(head);
}

// A hive file is copied into its working copy through one buffer of this
// size; the copy is then checked through a mapping of it.
constexpr size_t kCopyPieceBytes = size_t{1} << 20;
// The new working copy while it is made and checked, beside the working copy.
constexpr const char* kNewCopySuffix = ".load";

// The last error set from errno; `fallback` when errno tells none.
DWORD ErrnoError(DWORD fallback) {
  SetLastErrorFromErrno();
  return GetLastError() == ERROR_SUCCESS ? fallback : GetLastError();
}

// Creates (or empties) `path` for writing; -1 with the last error set.
int CreateCopy(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) SetLastErrorFromErrno();
  return fd;
}

// Closes the copy's `fd`; returns a Windows error.
DWORD CloseCopy(int fd) { return close(fd) == 0 ? ERROR_SUCCESS : ErrnoError(ERROR_WRITE_FAULT); }

// Waits until the file at `path` is on the disk; returns a Windows error.
DWORD SyncFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const DWORD error = fd >= 0 && fsync(fd) == 0 ? ERROR_SUCCESS : ErrnoError(ERROR_WRITE_FAULT);
  if (fd >= 0) close(fd);
  return error;
}

// The Windows error of a failed WriteAll (ERROR_DISK_FULL when it wrote nothing).
DWORD WriteError(int failed) { return failed == kWroteNothing ? ERROR_DISK_FULL : ErrorFromErrno(failed); }

// Copies the hive file at `path` (through the file layer) into `copy`
// piece by piece; `head` gets its first kBaseBlockSize bytes (fewer for a
// shorter file). The copy stops early when they show a hive that is not
// clean: such a hive is read whole and replayed instead (CopyReplayedHive).
// Each piece is sent to the disk as soon as it is written, so the sync that
// follows the checks (SyncFile) has little left to wait for. `identity`
// gets the file's, from the same operation. Returns a Windows error.
DWORD CopyCleanHive(const std::string& path, const std::string& copy, std::string* head, FileIdentity* identity) {
  head->clear();
  const int fd = CreateCopy(copy);
  if (fd < 0) return GetLastError();
  int failed = 0;
  uint64_t written = 0;
  const bool read = ReadDriveFilePieces(path, kCopyPieceBytes, [&](std::string_view piece) {
    if (head->size() < kBaseBlockSize) {
      head->append(piece.substr(0, kBaseBlockSize - head->size()));
      if (head->size() == kBaseBlockSize && !IsCleanHive(*head)) return false;
    }
    failed = WriteAll(fd, piece.data(), piece.size());
    if (failed != 0) return false;
    // Only starts the write-out; SyncFile reports what fails.
    sync_file_range(fd, static_cast<off_t>(written), static_cast<off_t>(piece.size()), SYNC_FILE_RANGE_WRITE);
    written += piece.size();
    return true;
  }, identity);
  DWORD error = ERROR_SUCCESS;
  if (!read) {
    error = GetLastError() == ERROR_SUCCESS ? ERROR_READ_FAULT : GetLastError();
  } else if (failed != 0) {
    error = WriteError(failed);
  }
  const DWORD closed = CloseCopy(fd);
  return error != ERROR_SUCCESS ? error : closed;
}

// Checks the hive copied to `copy` (loaded from `file`) through a
// read-only mapping. kErrorBadHive with g_loadProblem set for a damaged
// hive; another Windows error when the copy cannot be mapped.
DWORD CheckHiveCopy(const std::string& copy, const std::string& file) {
  MappedFile mapped;
  if (!mapped.Open(copy, kMaxDriveFileBytes)) return ErrnoError(ERROR_READ_FAULT);
  if (CheckHiveImage(mapped.bytes(), &g_loadProblem)) return ERROR_SUCCESS;
  g_loadProblem = file + ": " + g_loadProblem;
  return kErrorBadHive;
}

// A hive not written completely (rare): read whole, its last changes
// replayed from the logs beside it, checked and written to `copy`. `head`
// and `identity` get the file's base block and identity as read.
// Returns a Windows error; kErrorBadHive with g_loadProblem set when it is
// damaged.
DWORD CopyReplayedHive(const std::string& path, const std::string& file, const std::string& copy, std::string* head,
                       FileIdentity* identity) {
  std::string data;
  const bool read = ReadDriveFilePieces(path, kCopyPieceBytes, [&](std::string_view piece) {
    data.append(piece);
    return true;
  }, identity);
  if (!read) return GetLastError() == ERROR_SUCCESS ? ERROR_READ_FAULT : GetLastError();
  *head = data.substr(0, kBaseBlockSize);
  std::vector<std::string> logs;
  for (const char* suffix : {".LOG1", ".LOG2"}) {
    std::string log;
    if (LogFileSize(path + suffix) <= kMaxLogFileSize && ReadDriveFile(path + suffix, &log))
      logs.push_back(std::move(log));
  }
  if (!ReplayHiveLogs(&data, logs)) return kErrorBadHive;
  // A damaged hive is refused whole rather than shown in part.
  if (!CheckHiveImage(data, &g_loadProblem)) {
    g_loadProblem = file + ": " + g_loadProblem;
    return kErrorBadHive;
  }
  const int fd = CreateCopy(copy);
  if (fd < 0) return GetLastError();
  const int failed = WriteAll(fd, data.data(), data.size());
  const DWORD closed = CloseCopy(fd);
  return failed != 0 ? WriteError(failed) : closed;
}

std::string EnvironmentHive() {
  auto machine = CurrentMachine();
  return machine ? machine->systemHive : std::string();
}

}  // namespace

std::optional<HiveLocation> FindHive(const std::string& name) {
  if (strcasecmp(name.c_str(), kSystemHiveName) == 0) {
    const std::string file = EnvironmentHive();
    if (file.empty()) return std::nullopt;
    return HiveLocation{kSystemHiveName, file, HiveLockName(kSystemHiveName), true};
  }
  const LayerState state = ReadLayerState();
  const auto it = state.hives.find(Upper(name));
  if (it == state.hives.end()) return std::nullopt;
  return HiveLocation{it->second.name, it->second.working, HiveLockName(it->second.name), false,
                      it->second.generation};
}

std::vector<std::string> LoadedHiveNames() {
  std::vector<std::string> names;
  for (const auto& [key, mount] : ReadLayerState().hives) names.push_back(mount.name);
  return names;
}

void NoteHandle(const std::string& hive, int delta) {
  if (strcasecmp(hive.c_str(), kSystemHiveName) == 0) return;
  // The count lives in this process; the hive's handle records tell only
  // whether the process holds any handle in it, so opening and closing keys
  // below one that stays open touches no file.
  static std::mutex mutex;
  static auto* counts = new std::map<std::string, unsigned>();   // upper-case hive -> open handles
  static auto* folders = new std::map<std::string, std::string>();  // upper-case hive -> its records' folder
  const std::string key = Upper(hive);
  std::lock_guard<std::mutex> guard(mutex);
  unsigned& count = (*counts)[key];
  if (delta < 0 && count > 0) --count;
  if (delta > 0) ++count;
  if (count > 1 || (count == 1 && delta < 0)) return;
  if (count == 0) {
    counts->erase(key);
    const auto folder = folders->find(key);
    if (folder == folders->end()) return;
    unlink((folder->second + "/" + ProcessTag(getpid())).c_str());
    folders->erase(folder);
    return;
  }
  // Recorded under the hive's shared lock: an unload holds it exclusively
  // from its look at the records to the hive's removal, so it either sees
  // this record or the hive is gone here.
  HiveLock lock(HiveLockName(hive), false);
  if (!lock.held()) return;
  const auto location = FindHive(hive);
  if (!location || location->environment) return;
  const std::string folder = HandleRecords(location->file);
  if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return;
  const int fd = open((folder + "/" + ProcessTag(getpid())).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  close(fd);
  (*folders)[key] = folder;
}

std::string LastHiveLoadProblem() { return g_loadProblem; }

std::string LastHiveWriteBackProblem() { return g_writeBackProblem; }

DWORD LoadHive(const std::string& name, const std::string& file) {
  g_loadProblem.clear();
  if (name.empty() || name.size() > kMaxMountNameLength || name.find('\\') != std::string::npos)
    return ERROR_INVALID_PARAMETER;
  const std::string key = Upper(name);
  if (key == kSystemHiveName || ReadLayerState().hives.count(key) != 0) return ERROR_ALREADY_EXISTS;
  auto machine = CurrentMachine();
  if (!machine || machine->stateFolder.empty()) return ERROR_PATH_NOT_FOUND;
  HiveMount mount;
  mount.name = name;
  mount.working = machine->stateFolder + "/hives/" + key + ".hive";
  DWORD error = LocateSource(file, &mount);
  if (error != ERROR_SUCCESS) return error;
  std::string path;
  error = SourcePath(mount, &path);
  if (error != ERROR_SUCCESS) return error;
  // The hive's lock keeps another load of the same name off the new copy.
  HiveLock lock(HiveLockName(name), true);
  if (!lock.held()) return GetLastError();
  std::error_code made;
  fs::create_directories(machine->stateFolder + "/hives", made);
  const std::string copy = mount.working + kNewCopySuffix;
  std::string head;
  FileIdentity identity;
  error = CopyCleanHive(path, copy, &head, &identity);
  const bool clean = error == ERROR_SUCCESS && IsCleanHive(head);
  if (error == ERROR_SUCCESS && clean) {
    error = CheckHiveCopy(copy, file);
  } else if (error == ERROR_SUCCESS) {
    error = CopyReplayedHive(path, file, copy, &head, &identity);
    // The recovered hive goes back to the file whole on the first write-back.
    mount.generation = mount.written + 1;
  }
  if (error == ERROR_SUCCESS && !HivexOpens(copy)) error = kErrorBadHive;
  if (error == ERROR_SUCCESS) error = SyncFile(copy);
  if (error != ERROR_SUCCESS) {
    unlink(copy.c_str());
    return error;
  }
  HiveMount environment;
  environment.source = Canonical(EnvironmentHive());
  const bool updated = UpdateLayerState([&](LayerState& state) {
    if (state.hives.count(key) != 0) {
      error = ERROR_ALREADY_EXISTS;
      return false;
    }
    bool inUse = !environment.source.empty() && SameSource(environment, mount);
    for (const auto& [k, other] : state.hives) inUse = inUse || SameSource(other, mount);
    if (inUse) {
      error = ERROR_SHARING_VIOLATION;
      return false;
    }
    RemoveWorkingCopy(mount.working);
    // An empty log beside the copy, its name synced with the folder below:
    // the commits of the clean copy write their log in place
    // (hive_session.cpp), the first one too.
    const int log = open((mount.working + kHiveLogSuffix).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (log >= 0) close(log);
    // The copy and its name are on the disk before the mount is recorded:
    // the page record's write syncs the folder after the rename (and the
    // source record's, itself synced, before it).
    if (std::rename(copy.c_str(), mount.working.c_str()) != 0) {
      error = ErrnoError(ERROR_WRITE_FAULT);
    } else {
      error = WriteSourceRecord(mount.working, SourceOf(identity, head), true);
      if (error == ERROR_SUCCESS && clean) error = ResetPagesRecord(mount.working, SecondarySequence(head), true);
    }
    if (error != ERROR_SUCCESS) {
      RemoveWorkingCopy(mount.working);
      return false;
    }
    state.hives[key] = mount;
    return true;
  });
  if (!updated && error == ERROR_SUCCESS) error = GetLastError();
  if (error != ERROR_SUCCESS) unlink(copy.c_str());
  return error;
}

namespace {

// WriteBackHive without clearing the last problem.
DWORD WriteBackOne(const std::string& name, int stopAfter) {
  const std::string key = Upper(name);
  HiveLock lock(HiveLockName(name), true);
  if (!lock.held()) return GetLastError();
  const LayerState state = ReadLayerState();
  const auto it = state.hives.find(key);
  if (it == state.hives.end()) return ERROR_INVALID_PARAMETER;
  const HiveMount mount = it->second;
  if (!NeedsWriteBack(mount)) return ERROR_SUCCESS;
  const DWORD error = WriteBack(mount, stopAfter);
  if (error != ERROR_SUCCESS || mount.generation == mount.written) return error;
  UpdateLayerState([&](LayerState& s) {
    const auto m = s.hives.find(key);
    if (m == s.hives.end()) return false;
    m->second.written = mount.generation;
    return true;
  });
  return ERROR_SUCCESS;
}

}  // namespace

DWORD WriteBackHive(const std::string& name, int stopAfter) {
  g_writeBackProblem.clear();
  return WriteBackOne(name, stopAfter);
}

DWORD UnloadHive(const std::string& name) {
  g_writeBackProblem.clear();
  if (strcasecmp(name.c_str(), kSystemHiveName) == 0) return ERROR_ACCESS_DENIED;
  const std::string key = Upper(name);
  // The exclusive hive lock keeps every other process's changes and new
  // handle records out until the hive is gone; the layer state's lock is
  // taken only for the table (the write-back itself reads the layer state
  // for the volume's letter).
  HiveLock lock(HiveLockName(name), true);
  if (!lock.held()) return GetLastError();
  const LayerState state = ReadLayerState();
  const auto it = state.hives.find(key);
  if (it == state.hives.end()) return ERROR_INVALID_PARAMETER;
  const HiveMount mount = it->second;
  DWORD error = DropEndedHandles(mount.working);
  if (error != ERROR_SUCCESS) return error;
  if (NeedsWriteBack(mount)) {
    error = WriteBack(mount);
    if (error != ERROR_SUCCESS) return error;
  }
  bool erased = false;
  if (!UpdateLayerState([&](LayerState& s) { return erased = s.hives.erase(key) != 0; }))
    return erased ? GetLastError() : ERROR_INVALID_PARAMETER;
  RemoveWorkingCopy(mount.working);
  return ERROR_SUCCESS;
}

namespace {
constexpr const char* kDeferredWriteBack = "CLONE_HIVE_WRITE_BACK";
constexpr const char* kByCaller = "caller";
}  // namespace

void DeferHiveWriteBack() { setenv(kDeferredWriteBack, kByCaller, 1); }

bool HiveWriteBackDeferred() {
  const char* value = std::getenv(kDeferredWriteBack);
  return value != nullptr && std::strcmp(value, kByCaller) == 0;
}

DWORD WriteBackHives() {
  g_writeBackProblem.clear();
  DWORD first = ERROR_SUCCESS;
  for (const auto& [key, mount] : ReadLayerState().hives) {
    const DWORD error = WriteBackOne(mount.name, -1);
    if (error != ERROR_SUCCESS && first == ERROR_SUCCESS) first = error;
  }
  return first;
}

}  // namespace platform
