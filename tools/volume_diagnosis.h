// Why the engine could not prepare or open a source volume, for the driver's
// message: the volume looked up through the machine (CLONE_MACHINE) as the
// engine looks it up.
#pragma once

#include <string>

// The cause in words, naming the volume, when the source volume `path`
// (\\?\Volume{GUID}\ or \\?\HarddiskVolumeN\) does not exist on the machine,
// cannot be opened, or holds neither NTFS nor FAT32; empty when it opens
// and holds one of them.
std::string DiagnoseSourceVolume(const std::string& path);
