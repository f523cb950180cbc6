// The backup components of Volume Shadow Copy live in the layer's vss.h;
// system code includes vss.h and vsbackup.h, as on Windows.
#pragma once

#include "vss.h"
