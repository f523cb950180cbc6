// Windows side of the layer header: the registry.
#pragma once

#include <winsock2.h>
#include <windows.h>

namespace platform {

// Our own: makes writing loaded hives back to their files the caller's (the
// layer keeps working copies of them). Windows writes loaded hives itself: a
// Windows build does nothing.
void DeferHiveWriteBack();

}  // namespace platform
