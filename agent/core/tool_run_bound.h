// The bound of the calling thread's tool runs, and whether one of them was
// ended at its bound. A command thread runs its command's tool runs one
// after another: the thread that starts it sets the command's bound
// (toolRunBoundFor), the runner reads it and notes a run ended at it, and
// publishTaskFail puts that note into the command's failure detail. Both
// are the calling thread's own; a new thread starts with the default bound
// and no note.
#pragma once

#include <cstdint>
#include <string>

// Sets the bound of the calling thread's tool runs.
void setToolRunBound(uint32_t ms);
// The calling thread's bound: the one set, else AgentTimings().toolRunMs.
uint32_t toolRunBound();

// A tool run of the calling thread was ended at `boundMs`.
void noteToolRunTimedOut(uint32_t boundMs);
// "timed out after N ms" once a run of the calling thread was ended at its
// bound, else empty.
std::string toolRunTimeoutText();
