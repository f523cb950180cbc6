#include "device_open.h"

#include <fcntl.h>
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "disk_device.h"
#include "dynamic_volume.h"
#include "file_object.h"
#include "handle.h"
#include "vss.h"
#include "win_path.h"

namespace platform {
namespace {

bool StartsWithCi(const std::string& text, const char* prefix) {
  return strncasecmp(text.c_str(), prefix, strlen(prefix)) == 0;
}

// A snapshot's read-only view: a window onto its copy that answers like the
// volume it was taken of.
HANDLE OpenShadow(const ShadowCopyView& view, bool write) {
  auto object = std::make_shared<FileObject>();
  object->fd = view.fd;
  if (write) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;  // the object closes the descriptor
  }
  const DeviceTarget original = ResolveDeviceName(view.originalVolume);
  if (original.kind == DeviceTarget::Kind::DynamicVolume) {
    DynamicLayout dynamic;
    std::string why;
    if (!ReadDynamicLayout(*original.dynamicVolume, &dynamic, &why) ||
        !ReadDiskLayout(*dynamic.disks.begin(), &object->layout)) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
    object->kind = FileObject::Kind::DynamicVolume;
    object->dynamicVolume = original.dynamicVolume;
    object->dynamicLayout = dynamic;
    object->length = view.length;
    return RegisterHandle(object);
  }
  if (original.kind != DeviceTarget::Kind::Volume || !ReadDiskLayout(original.diskNumber, &object->layout)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  object->kind = FileObject::Kind::Volume;
  object->volume = original.volume;
  object->length = view.length;
  return RegisterHandle(object);
}

// FILE_FLAG_NO_BUFFERING on a disk or volume: transfers bypass the page
// cache (O_DIRECT), so buffers, offsets and lengths must be aligned as the
// device requires (a misaligned transfer fails with ERROR_INVALID_PARAMETER,
// as on Windows). Where the file system behind an image refuses O_DIRECT the
// handle is cached: the flag only concerns speed, and a flush makes writes
// durable either way.
int OpenDeviceFile(const std::string& path, bool write, bool unbuffered) {
  const int flags = (write ? O_RDWR : O_RDONLY) | O_CLOEXEC;
  if (unbuffered) {
    const int fd = open(path.c_str(), flags | O_DIRECT);
    if (fd >= 0 || errno != EINVAL) return fd;
  }
  return open(path.c_str(), flags);
}

// A dynamic volume opens as on Windows; when its layout cannot be served
// whole, the handle still answers the volume's disk extents, and its data
// and other controls fail with ERROR_UNRECOGNIZED_VOLUME (the reason is on
// standard error).
HANDLE OpenDynamicVolume(const DynamicVolume& described, bool write) {
  auto object = std::make_shared<FileObject>();
  object->kind = FileObject::Kind::DynamicVolume;
  object->dynamicVolume = described;
  object->writable = write;
  DynamicLayout dynamic;
  std::string why;
  if (!ReadDynamicLayout(described, &dynamic, &why)) {
    std::fprintf(stderr, "layer: dynamic volume %s cannot be served: %s\n", described.guid.c_str(), why.c_str());
    return RegisterHandle(object);
  }
  auto io = std::make_shared<DynamicVolumeIo>();
  if (!io->Open(dynamic, write) || !ReadDiskLayout(*dynamic.disks.begin(), &object->layout)) return INVALID_HANDLE_VALUE;
  object->dynamicLayout = dynamic;
  object->dynamicIo = io;
  object->length = dynamic.sizeBytes;
  return RegisterHandle(object);
}

}  // namespace

bool IsDeviceName(const std::string& name) {
  std::string rest;
  if (StartsWithCi(name, "\\\\.\\") || StartsWithCi(name, "\\\\?\\") || StartsWithCi(name, "\\??\\")) {
    rest = name.substr(4);
  } else if (StartsWithCi(name, "\\Device\\")) {
    return true;
  } else {
    return false;
  }
  // "\\?\C:\dir\file" is a file path in long form; "\\.\C:" is the volume.
  if (IsDriveLetterPath(rest)) return rest.size() == 2;
  return true;
}

HANDLE OpenDevice(const std::string& name, bool write, DWORD creation, DWORD flags) {
  if (creation != OPEN_EXISTING && creation != OPEN_ALWAYS) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (ShadowCopyView view; OpenShadowCopy(name, &view)) return OpenShadow(view, write);
  const DeviceTarget target = ResolveDeviceName(name);
  if (target.kind == DeviceTarget::Kind::DynamicVolume) return OpenDynamicVolume(*target.dynamicVolume, write);
  if (target.kind != DeviceTarget::Kind::Disk && target.kind != DeviceTarget::Kind::Volume) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  auto object = std::make_shared<FileObject>();
  if (!ReadDiskLayout(target.diskNumber, &object->layout)) return INVALID_HANDLE_VALUE;
  object->fd = OpenDeviceFile(object->layout.path, write, (flags & FILE_FLAG_NO_BUFFERING) != 0);
  if (object->fd < 0) {
    SetLastError(errno == EACCES || errno == EROFS ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  object->writable = write;
  object->blockDevice = object->layout.blockDevice;
  if (target.kind == DeviceTarget::Kind::Disk) {
    object->kind = FileObject::Kind::Disk;
    object->length = object->layout.sizeBytes;
  } else {
    object->kind = FileObject::Kind::Volume;
    object->volume = target.volume;
    object->base = target.volume->partition.startByte;
    object->length = target.volume->partition.lengthBytes;
  }
  return RegisterHandle(object);
}

}  // namespace platform
