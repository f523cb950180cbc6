// How volumes come back when a hidden disk gets its boot signature again, as
// the machine description's test switches ask (machine.h). Without switches
// nothing here acts: a disk's volumes are simply those of its partition
// table, read afresh on every query.
//
// With switches, a rescan (IOCTL_DISK_UPDATE_PROPERTIES) that finds a disk
// without volumes marks it as returning. From then on its volumes are held
// back from every listing until a rescan lets them return: a volume returns
// on the first rescan that shows the table again, or `rescans` rescans later
// when a delayed return names it. With automountLetters a volume that
// returns without a drive letter gets the first free one from C: on, as the
// system's automatic mounting does. The state lives in the layer's state
// (layer_state.h), so every process sees the same returns.
#pragma once

#include "disk_device.h"
#include "layer_state.h"

namespace platform {

// Called on a rescan of disk `number`. False (last error set) when the state
// cannot be written or a returning volume cannot get its letter.
bool NoteDiskRescan(unsigned number);

// Whether `volume` is held back: the switches are on and its disk is
// returning without it.
bool IsVolumeHeldBack(const VolumeRef& volume, const LayerState& state);

}  // namespace platform
