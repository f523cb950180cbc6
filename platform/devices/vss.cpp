/*
 * Emulates the Volume Shadow Copy backup components by copying whole volumes into unnamed files. A
 * BackupComponents object follows the call order InitializeForBackup, StartSnapshotSet,
 * AddToSnapshotSet, DoSnapshotSet. AddToSnapshotSet only records each volume's disk image paths.
 * DoSnapshotSet write-locks all of those disks and copies each volume into a file in the state
 * folder's shadow folder. Every copy is registered by number in a process-wide ShadowTable, where
 * OpenShadowCopy and ShadowCopyFilePath find it by its "...HarddiskVolumeShadowCopyN" name. A copy
 * lasts until DeleteSnapshots or the object's last Release. The fault table lets tests make any
 * step return a chosen HRESULT.
 */
#include "vss.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "code_page.h"
#include "disk_device.h"
#include "disk_write_lock.h"
#include "dynamic_volume.h"
#include "machine.h"
#include "vss_test_seam.h"

namespace platform {
namespace {

constexpr const char* kShadowFolder = "shadow";
// GetSnapshotProperties appends the shadow number to this prefix, giving for example
// "\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy3".
constexpr const char* kShadowDevicePrefix = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy";
constexpr size_t kCopyChunk = 1 << 20;  // bytes per copy_file_range call

std::mutex g_faultMutex;  // guards g_faults
// Holds the result each step is forced to return. A step that has no entry runs normally.
std::map<VssStep, HRESULT> g_faults;

// Returns S_OK when the step has no fault, and callers treat only a result other than S_OK as
// injected.
HRESULT Fault(VssStep step) {
  std::lock_guard<std::mutex> lock(g_faultMutex);
  auto it = g_faults.find(step);
  return it == g_faults.end() ? S_OK : it->second;
}

// Builds a random GUID. Data1 is bits 32 to 63 of a, and Data2 is bits 16 to 31. Data3 keeps the
// low 12 bits of a with 4 set as its top nibble, and Data4 is the 8 bytes of b, most significant
// first. The static mutex serialises use of the generator, which is shared by all threads.
VSS_ID NewId() {
  static std::mutex mutex;  // guards the generator
  static std::mt19937_64 generator{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mutex);
  const uint64_t a = generator();
  const uint64_t b = generator();
  VSS_ID id{};
  id.Data1 = static_cast<DWORD>(a >> 32);
  id.Data2 = static_cast<WORD>(a >> 16);
  id.Data3 = static_cast<WORD>((a & 0x0FFF) | 0x4000);
  for (int i = 0; i < 8; ++i) id.Data4[i] = static_cast<BYTE>(b >> (56 - 8 * i));
  return id;
}

bool SameId(const VSS_ID& a, const VSS_ID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// One snapshot: the unnamed copy file and what it was taken of.
struct Shadow {
  // The table owns this descriptor and closes it in Remove. The file has no name, so it goes away
  // once every descriptor on it is closed.
  int fd = -1;
  // The volume's size in bytes; the file was truncated to exactly this length.
  uint64_t length = 0;
  VSS_ID id{};
  VSS_ID setId{};
  std::string originalVolume;
};

// The snapshots of this process by their shadow-copy number.
class ShadowTable {
 public:
  // Numbers start at 1 and are never reused within the process, so 0 can stand for "no shadow" in
  // ShadowNumber.
  unsigned Add(const Shadow& shadow) {
    std::lock_guard<std::mutex> lock(mutex_);
    const unsigned number = ++next_;
    shadows_[number] = shadow;
    return number;
  }
  // An unknown number is ignored, so removing the same shadow twice does nothing.
  void Remove(unsigned number) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = shadows_.find(number);
    if (it == shadows_.end()) return;
    close(it->second.fd);
    shadows_.erase(it);
  }
  // Copies the record out, including the fd number. The descriptor stays owned by the table and is
  // closed if the shadow is removed.
  bool Find(unsigned number, Shadow* shadow) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = shadows_.find(number);
    if (it == shadows_.end()) return false;
    *shadow = it->second;
    return true;
  }
  int Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(shadows_.size());
  }

 private:
  std::mutex mutex_;  // guards both members
  unsigned next_ = 0;
  std::map<unsigned, Shadow> shadows_;
};

ShadowTable& Shadows() {
  static ShadowTable* table = new ShadowTable;  // lives until the process ends
  return *table;
}

// The number N of "...\Device\HarddiskVolumeShadowCopyN" (any of the usual
// prefixes, an optional trailing backslash); 0 when the name is none.
unsigned ShadowNumber(std::string name) {
  // "\\.\" variants are accepted alongside "\\?\". The empty prefix covers a bare
  // "\Device\HarddiskVolumeShadowCopyN".
  static const char* const kPrefixes[] = {"\\\\?\\GLOBALROOT", "\\\\.\\GLOBALROOT", "\\\\?\\", "\\\\.\\", ""};
  static const char* const kDevice = "\\Device\\HarddiskVolumeShadowCopy";
  if (!name.empty() && name.back() == '\\') name.pop_back();
  for (const char* prefix : kPrefixes) {
    const std::string full = std::string(prefix) + kDevice;
    // The match ignores case and needs at least one character after the device name, so
    // "...ShadowCopy" on its own matches no prefix.
    if (name.size() <= full.size() || strncasecmp(name.c_str(), full.c_str(), full.size()) != 0) continue;
    const std::string digits = name.substr(full.size());
    // At most 9 digits keeps the value below 2^32 before stoul runs. For example,
    // "\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy12\" gives 12, while "...ShadowCopy1x" gives
    // 0 and no other prefix is tried.
    if (digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return 0;
    return static_cast<unsigned>(std::stoul(digits));
  }
  return 0;
}

// An unnamed file in the state folder's shadow folder; -1 on failure.
int CreateCopyFile() {
  // Without a current machine or a state folder no copy can be made, so the caller's snapshot
  // fails.
  auto machine = CurrentMachine();
  if (!machine || machine->stateFolder.empty()) return -1;
  const std::string folder = machine->stateFolder + "/" + kShadowFolder;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return -1;
  // O_TMPFILE creates the file with no name at all. Where that is refused, mkostemp creates a
  // named file that is unlinked at once, with the same result.
  int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string pattern = folder + "/copy-XXXXXX";
  fd = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd >= 0) unlink(pattern.c_str());
  return fd;
}

// Copies [from, to) of `src` to `dst`, byte x to x - base + dest.
bool CopyRange(int src, uint64_t from, uint64_t to, int dst, uint64_t base, uint64_t dest) {
  // Copies in chunks of at most 1 MiB. An EINTR is retried. A zero return (the source ended early)
  // or any other error fails the whole copy. For example, with base 1 MiB and dest 0, source byte
  // 1 MiB + 4096 lands at byte 4096.
  while (from < to) {
    loff_t in = static_cast<loff_t>(from);
    loff_t out = static_cast<loff_t>(from - base + dest);
    const ssize_t n = copy_file_range(src, &in, dst, &out, std::min<uint64_t>(to - from, kCopyChunk), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    from += static_cast<uint64_t>(n);
  }
  return true;
}

// Copies [base, base + length) of `src` into `dst` at offset `to`, which is
// already that long: a reflink when the file system can, else the data
// ranges only, so holes stay holes.
bool CopyWindow(int src, uint64_t base, uint64_t length, int dst, uint64_t to) {
  // FICLONERANGE shares the source's extents instead of copying bytes. When it fails, the loop
  // below copies only the data extents.
  file_clone_range clone{};
  clone.src_fd = src;
  clone.src_offset = base;
  clone.src_length = length;
  clone.dest_offset = to;
  if (ioctl(dst, FICLONERANGE, &clone) == 0) return true;
  const uint64_t end = base + length;
  uint64_t at = base;
  while (at < end) {
    const off_t data = lseek(src, static_cast<off_t>(at), SEEK_DATA);
    // ENXIO means no data lies at or after `at`. The rest of the window stays a hole in dst, which
    // already has its full length, so it reads as zeros.
    if (data < 0) return errno == ENXIO;  // no data after `at`
    if (static_cast<uint64_t>(data) >= end) break;
    off_t hole = lseek(src, data, SEEK_HOLE);
    if (hole < 0) return false;
    const uint64_t stop = std::min<uint64_t>(static_cast<uint64_t>(hole), end);
    if (!CopyRange(src, static_cast<uint64_t>(data), stop, dst, base, to)) return false;
    at = stop;
  }
  return true;
}

// A finished operation: the wait succeeds, QueryStatus tells the outcome.
class FinishedAsync : public IVssAsync {
 public:
  // Every operation has already finished when it is handed out. Cancel reports that, Wait ignores
  // its timeout, and the caller holds the single starting reference.
  explicit FinishedAsync(HRESULT result) : result_(result) {}
  HRESULT Cancel() override { return VSS_S_ASYNC_FINISHED; }
  HRESULT Wait(DWORD) override { return S_OK; }
  HRESULT QueryStatus(HRESULT* result, INT*) override {
    if (result == nullptr) return E_INVALIDARG;
    *result = result_;
    return S_OK;
  }
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

 private:
  HRESULT result_;
  std::atomic<ULONG> references_{1};
};

// Hands out a finished operation, or the step's fault.
HRESULT Finish(VssStep call, VssStep async, HRESULT outcome, IVssAsync** out) {
  // A fault on `call` fails the call itself and leaves *out null. A fault on `async` lets the call
  // succeed and shows up only through QueryStatus.
  if (out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  if (HRESULT hr = Fault(call); hr != S_OK) return hr;
  if (HRESULT hr = Fault(async); hr != S_OK) outcome = hr;
  *out = new FinishedAsync(outcome);
  return S_OK;
}

// The copy is allocated with new[]; VssFreeSnapshotPropertiesInternal releases it with delete[].
WCHAR* CopyWide(const std::string& text) {
  const std::wstring wide = Widen(text);
  auto* out = new WCHAR[wide.size() + 1];
  std::copy(wide.begin(), wide.end(), out);
  out[wide.size()] = 0;
  return out;
}

// Keeps the state of one snapshot set. initialized_, started_ and taken_ are each set once, in
// that order, so a second InitializeForBackup, StartSnapshotSet or DoSnapshotSet on the same
// object fails.
class BackupComponents : public IVssBackupComponents {
 public:
  // The fault is checked before the state, so an injected result wins even on a second call.
  HRESULT InitializeForBackup(BSTR) override {
    if (HRESULT hr = Fault(VssStep::InitializeForBackup); hr != S_OK) return hr;
    if (initialized_) return VSS_E_BAD_STATE;
    initialized_ = true;
    return S_OK;
  }
  HRESULT SetContext(LONG) override {
    if (HRESULT hr = Fault(VssStep::SetContext); hr != S_OK) return hr;
    return initialized_ ? S_OK : VSS_E_BAD_STATE;
  }
  // Here the state is checked before the fault, so an uninitialised object returns VSS_E_BAD_STATE
  // even when a fault is set.
  HRESULT GatherWriterMetadata(IVssAsync** async) override {
    if (!initialized_) return VSS_E_BAD_STATE;
    return Finish(VssStep::GatherWriterMetadata, VssStep::GatherWriterMetadataAsync, VSS_S_ASYNC_FINISHED, async);
  }
  HRESULT FreeWriterMetadata() override { return S_OK; }
  HRESULT StartSnapshotSet(VSS_ID* setId) override {
    if (setId == nullptr) return E_INVALIDARG;
    if (HRESULT hr = Fault(VssStep::StartSnapshotSet); hr != S_OK) return hr;
    if (!initialized_) return VSS_E_BAD_STATE;
    if (started_) return VSS_E_SNAPSHOT_SET_IN_PROGRESS;
    started_ = true;
    setId_ = NewId();
    *setId = setId_;
    return S_OK;
  }
  // Accepted only between StartSnapshotSet and DoSnapshotSet, for up to 64 volumes. Nothing is
  // copied yet: the call records which disk images hold the volume and returns a new snapshot id.
  HRESULT AddToSnapshotSet(VSS_PWSZ volumeName, VSS_ID, VSS_ID* snapshotId) override {
    if (volumeName == nullptr || snapshotId == nullptr) return E_INVALIDARG;
    if (HRESULT hr = Fault(VssStep::AddToSnapshotSet); hr != S_OK) return hr;
    if (!started_ || taken_) return VSS_E_BAD_STATE;
    if (pending_.size() >= kMaxVolumes) return VSS_E_MAXIMUM_NUMBER_OF_VOLUMES_REACHED;
    const DeviceTarget target = ResolveDeviceName(Narrow(volumeName));
    Pending p;
    if (target.kind == DeviceTarget::Kind::DynamicVolume) {
      // Copied through its layout; its disks must all be images.
      DynamicLayout dynamic;
      std::string why;
      // A dynamic volume is taken only if its layout can be read and none of its disks is a block
      // device.
      if (!ReadDynamicLayout(*target.dynamicVolume, &dynamic, &why)) return VSS_E_VOLUME_NOT_SUPPORTED;
      for (unsigned disk : dynamic.disks) {
        DiskLayout layout;
        if (!ReadDiskLayout(disk, &layout)) return VSS_E_OBJECT_NOT_FOUND;
        if (layout.blockDevice) return VSS_E_VOLUME_NOT_SUPPORTED;
        p.diskPaths[disk] = layout.path;
      }
      p.dynamic = dynamic;
    } else {
      // A name that resolves to anything other than a basic or dynamic volume is reported as not
      // found.
      if (target.kind != DeviceTarget::Kind::Volume) return VSS_E_OBJECT_NOT_FOUND;
      DiskLayout layout;
      if (!ReadDiskLayout(target.diskNumber, &layout)) return VSS_E_OBJECT_NOT_FOUND;
      if (layout.blockDevice) return VSS_E_VOLUME_NOT_SUPPORTED;
      p.volume = *target.volume;
      p.diskPaths[target.diskNumber] = layout.path;
    }
    p.id = NewId();
    pending_.push_back(p);
    *snapshotId = p.id;
    return S_OK;
  }
  HRESULT SetBackupState(bool, bool, VSS_BACKUP_TYPE, bool) override {
    if (HRESULT hr = Fault(VssStep::SetBackupState); hr != S_OK) return hr;
    return initialized_ ? S_OK : VSS_E_BAD_STATE;
  }
  HRESULT PrepareForBackup(IVssAsync** async) override {
    if (!started_) return VSS_E_BAD_STATE;
    return Finish(VssStep::PrepareForBackup, VssStep::PrepareForBackupAsync, VSS_S_ASYNC_FINISHED, async);
  }
  // taken_ is set before copying, so a failed set cannot be taken again. A copy failure or an
  // injected async fault drops any copies already made. The call itself still returns S_OK, and
  // the outcome is read through QueryStatus.
  HRESULT DoSnapshotSet(IVssAsync** async) override {
    if (async == nullptr) return E_INVALIDARG;
    *async = nullptr;
    if (HRESULT hr = Fault(VssStep::DoSnapshotSet); hr != S_OK) return hr;
    if (!started_ || taken_) return VSS_E_BAD_STATE;
    taken_ = true;
    HRESULT outcome = Fault(VssStep::DoSnapshotSetAsync);
    if (outcome == S_OK) outcome = TakeAll() ? VSS_S_ASYNC_FINISHED : VSS_E_UNEXPECTED_PROVIDER_ERROR;
    if (outcome != VSS_S_ASYNC_FINISHED) DropAll();
    *async = new FinishedAsync(outcome);
    return S_OK;
  }
  // Looks the snapshot up among this object's copies. A number the shadow table no longer holds
  // counts as not found. m_lSnapshotsCount is the number of copies this object holds, and the two
  // strings must be freed with VssFreeSnapshotPropertiesInternal.
  HRESULT GetSnapshotProperties(VSS_ID snapshotId, VSS_SNAPSHOT_PROP* prop) override {
    if (prop == nullptr) return E_INVALIDARG;
    if (HRESULT hr = Fault(VssStep::GetSnapshotProperties); hr != S_OK) return hr;
    for (const auto& [number, id] : copies_)
      if (SameId(id, snapshotId)) {
        Shadow shadow;
        if (!Shadows().Find(number, &shadow)) break;
        *prop = VSS_SNAPSHOT_PROP{};
        prop->m_SnapshotId = shadow.id;
        prop->m_SnapshotSetId = shadow.setId;
        prop->m_lSnapshotsCount = static_cast<LONG>(copies_.size());
        prop->m_pwszSnapshotDeviceObject = CopyWide(kShadowDevicePrefix + std::to_string(number));
        prop->m_pwszOriginalVolumeName = CopyWide(shadow.originalVolume);
        prop->m_lSnapshotAttributes = VSS_VOLSNAP_ATTR_NO_AUTORECOVERY | VSS_VOLSNAP_ATTR_DIFFERENTIAL;
        prop->m_eStatus = VSS_SS_CREATED;
        return S_OK;
      }
    return VSS_E_OBJECT_NOT_FOUND;
  }
  // Deleting a set needs the id of this object's own set and succeeds even when no copies are
  // left. Deleting one snapshot succeeds only if its id matched. *nondeleted is always the zero
  // id.
  HRESULT DeleteSnapshots(VSS_ID sourceId, VSS_OBJECT_TYPE type, BOOL, LONG* deleted, VSS_ID* nondeleted) override {
    if (deleted == nullptr || nondeleted == nullptr) return E_INVALIDARG;
    *deleted = 0;
    *nondeleted = VSS_ID{};
    if (HRESULT hr = Fault(VssStep::DeleteSnapshots); hr != S_OK) return hr;
    if (type != VSS_OBJECT_SNAPSHOT_SET && type != VSS_OBJECT_SNAPSHOT) return E_INVALIDARG;
    const bool wholeSet = type == VSS_OBJECT_SNAPSHOT_SET;
    if (wholeSet && !(started_ && SameId(sourceId, setId_))) return VSS_E_OBJECT_NOT_FOUND;
    for (auto it = copies_.begin(); it != copies_.end();) {
      if (wholeSet || SameId(it->second, sourceId)) {
        Shadows().Remove(it->first);
        ++*deleted;
        it = copies_.erase(it);
      } else {
        ++it;
      }
    }
    return wholeSet || *deleted > 0 ? S_OK : VSS_E_OBJECT_NOT_FOUND;
  }
  ULONG AddRef() override { return ++references_; }
  // The last reference removes every copy this object made. A view opened through OpenShadowCopy
  // has its own descriptor on the unnamed file, so it can still be read afterwards.
  ULONG Release() override {
    const ULONG left = --references_;
    if (left == 0) {
      DropAll();  // non-persistent snapshots end with their creator
      delete this;
    }
    return left;
  }

 private:
  static constexpr size_t kMaxVolumes = 64;

  // One volume recorded by AddToSnapshotSet. Either `dynamic` is set, or `volume` names a basic
  // volume with exactly one entry in diskPaths.
  struct Pending {
    VSS_ID id{};
    VolumeRef volume;                     // a basic volume
    std::optional<DynamicLayout> dynamic;  // or a dynamic one
    std::map<unsigned, std::string> diskPaths;  // its disks' images
    uint64_t Length() const { return dynamic ? dynamic->sizeBytes : volume.partition.lengthBytes; }
    std::string GuidPath() const { return dynamic ? "\\\\?\\Volume" + dynamic->guid + "\\" : volume.GuidPath(); }
  };

  // Copies every volume of the set while all their disks are write-locked.
  bool TakeAll() {
    // Disks shared by several volumes are locked only once. The std::set keeps them in ascending
    // order.
    std::set<unsigned> disks;
    for (const auto& p : pending_)
      for (const auto& [disk, path] : p.diskPaths) disks.insert(disk);
    std::vector<std::unique_ptr<DiskWriteLock>> locks;  // in disk order, so two sets cannot deadlock
    for (unsigned disk : disks) {
      locks.push_back(std::make_unique<DiskWriteLock>(disk, DiskWriteLock::Mode::Exclusive));
      // If any lock cannot be taken, the whole set fails. Locks already taken are released when
      // `locks` goes out of scope.
      if (!locks.back()->held()) return false;
    }
    for (const auto& p : pending_) {
      Shadow shadow;
      if (!CopyVolume(p, &shadow)) return false;
      // Each copy is registered as soon as it is made, so DropAll in DoSnapshotSet can remove the
      // earlier ones when a later volume fails.
      copies_.emplace_back(Shadows().Add(shadow), p.id);
    }
    return true;
  }
  bool CopyVolume(const Pending& p, Shadow* shadow) {
    std::map<unsigned, int> sources;
    bool copied = true;
    for (const auto& [disk, path] : p.diskPaths) {
      // A failed open only marks the copy as failed, so the loop still opens the remaining images
      // and every one that opened is closed below.
      const int src = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (src < 0) copied = false;
      else sources[disk] = src;
    }
    const int dst = CreateCopyFile();
    // The file gets the volume's full length first, because CopyWindow writes into a file that
    // already has that length and leaves unwritten ranges as zero-filled holes.
    copied = copied && dst >= 0 && ftruncate(dst, static_cast<off_t>(p.Length())) == 0;
    if (copied && p.dynamic) {
      // The volume's bytes in volume order, each run from the disk it is on.
      copied = ForEachSegment(*p.dynamic, 0, p.dynamic->sizeBytes, [&](const DynamicSegment& segment) {
        const DiskPlace& place = segment.data[0];
        return CopyWindow(sources.at(place.disk), place.offset, place.length, dst, segment.volumeOffset);
      });
    } else if (copied) {
      // A basic volume has one disk. Its partition's bytes go to offset 0 of the copy.
      copied = CopyWindow(sources.begin()->second, p.volume.partition.startByte, p.volume.partition.lengthBytes, dst, 0);
    }
    for (const auto& [disk, src] : sources) close(src);
    if (!copied) {
      if (dst >= 0) close(dst);
      return false;
    }
    // From here the Shadow owns dst; until it is added to the table, nothing else will close it.
    shadow->fd = dst;
    shadow->length = p.Length();
    shadow->id = p.id;
    shadow->setId = setId_;
    shadow->originalVolume = p.GuidPath();
    return true;
  }
  // Closes each copy's descriptor through the table and forgets it. Views opened elsewhere keep
  // their own descriptors.
  void DropAll() {
    for (const auto& [number, id] : copies_) Shadows().Remove(number);
    copies_.clear();
  }

  // The three stages of the call order, each set once and never cleared.
  bool initialized_ = false;
  bool started_ = false;
  bool taken_ = false;
  VSS_ID setId_{};
  std::vector<Pending> pending_;
  std::vector<std::pair<unsigned, VSS_ID>> copies_;  // shadow number, snapshot id
  std::atomic<ULONG> references_{1};
};

}  // namespace

// Setting S_OK has the same effect as having no fault, since Fault results are compared with S_OK.
void SetVssFault(VssStep step, HRESULT result) {
  std::lock_guard<std::mutex> lock(g_faultMutex);
  g_faults[step] = result;
}

void ClearVssFaults() {
  std::lock_guard<std::mutex> lock(g_faultMutex);
  g_faults.clear();
}

// Counts the copies of every BackupComponents object in this process.
int LiveShadowCopyCount() { return Shadows().Count(); }

bool OpenShadowCopy(const std::string& name, ShadowCopyView* view) {
  const unsigned number = ShadowNumber(name);
  Shadow shadow;
  if (number == 0 || !Shadows().Find(number, &shadow)) return false;
  // A descriptor of its own, read-only, on the same unnamed file.
  const int fd = open(("/proc/self/fd/" + std::to_string(shadow.fd)).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  view->fd = fd;
  view->length = shadow.length;
  view->originalVolume = shadow.originalVolume;
  return true;
}

std::string ShadowCopyFilePath(const std::string& name) {
  const unsigned number = ShadowNumber(name);
  Shadow shadow;
  if (number == 0 || !Shadows().Find(number, &shadow)) return {};
  // Uses this process's pid rather than "self", so the path still names this descriptor when it is
  // opened from another process. It is valid only while the shadow exists.
  return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(shadow.fd);
}

}  // namespace platform

using platform::VssStep;

// Counts calls per thread: the thread's first call returns S_OK and every later one S_FALSE. An
// injected fault returns before the count changes.
HRESULT CoInitializeEx(void*, DWORD) {
  if (HRESULT hr = platform::Fault(VssStep::CoInitialize); hr != S_OK) return hr;
  thread_local int initialized = 0;
  return initialized++ == 0 ? S_OK : S_FALSE;
}

// Does nothing, so the per-thread count in CoInitializeEx never goes back down.
void CoUninitialize() {}

// The new object holds one reference, which the caller gives up with Release.
HRESULT CreateVssBackupComponentsInternal(IVssBackupComponents** components) {
  if (components == nullptr) return E_INVALIDARG;
  *components = nullptr;
  if (HRESULT hr = platform::Fault(VssStep::Create); hr != S_OK) return hr;
  *components = new platform::BackupComponents;
  return S_OK;
}

// Setting the pointers to null after deleting them makes a second call on the same prop harmless.
void VssFreeSnapshotPropertiesInternal(VSS_SNAPSHOT_PROP* prop) {
  if (prop == nullptr) return;
  delete[] prop->m_pwszSnapshotDeviceObject;
  delete[] prop->m_pwszOriginalVolumeName;
  prop->m_pwszSnapshotDeviceObject = nullptr;
  prop->m_pwszOriginalVolumeName = nullptr;
}
