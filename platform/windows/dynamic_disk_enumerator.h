// The dynamic volumes of the machine, read by the dynamic-disk database
// reader; it calls only Windows functions and serves both sides.
#pragma once

#include "../devices/dynamic_disk_enumerator.h"
