// The layout of a volume the write monitor records: where its extents lie on
// the disks, as Windows reports them, and for a volume of several extents (a
// dynamic volume) its type, stripe and columns from the disks' databases.
// It fills in a slot's layout and bitmap size; the slot's bitmaps are its
// monitor's.
#pragma once

#include "dynamic_disk_enumerator.h"
#include "volume_slot.h"

// Fills in the layout of `slot` (its volName and clusterSize set): one
// extent is a basic volume, several are looked up in `enumerator`, whose
// disks were parsed. False, logged, when the volume cannot be opened or
// queried, or for a layout the mapping cannot serve (a striped or RAID-5
// stripe of 0 or larger than a column, columns whose indexes are missing,
// repeated or out of range, a volume larger than its disk extents, an
// unknown volume type).
bool ZqReadVolumeLayout(ZqVolumeSlot& slot, const DynamicDiskEnumerator& enumerator);
