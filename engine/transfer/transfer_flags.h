// TransferFlags: the switches a data phase's threads poll. `reading`: the
// reader runs; `sending`: the send side runs (the sender thread, or the
// pass's thread writing control messages), and nothing is written without
// it; `readDone`: the reader has queued its last block. Any thread may clear
// reading and sending to end the phase (a stop, an error status, a failed
// write); the pass's thread sets them.
#pragma once

#include <atomic>

struct TransferFlags {
  std::atomic<int> reading{0};
  std::atomic<int> sending{0};
  std::atomic<int> readDone{0};
};
