// What tests may change in the write-monitor driver stand-in
// (rurazoduv.h): faults and stalls of its controls. Only tests include this
// header.
#pragma once

#include <cstddef>
#include <cstdint>

#include "win_types.h"

namespace platform {

// The version VERSION answers.
void SetRuRazoDuvVersion(uint32_t version);
// A control code that fails (with ERROR_GEN_FAILURE) from now on, or 0 for
// none.
void SetRuRazoDuvFailingControl(DWORD code);
// While stalled, GETSTATS waits before it answers (at most
// kRuRazoDuvStallBoundMs); RuRazoDuvStalledCalls counts the calls waiting.
constexpr uint32_t kRuRazoDuvStallBoundMs = 20000;
void SetRuRazoDuvStalled(bool stalled);
size_t RuRazoDuvStalledCalls();

}  // namespace platform
