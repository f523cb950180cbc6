/*
 * Keeps a per-thread tool-run bound and timeout note; only noteToolRunTimedOut assigns the note,
 * so once set it stays for the rest of the thread.
 */
#include "tool_run_bound.h"

#include "agent_limits.h"

namespace {

thread_local uint32_t t_boundMs = 0;  // 0: the default
thread_local std::string t_timeoutText;

}  // namespace

void setToolRunBound(uint32_t ms) { t_boundMs = ms; }

uint32_t toolRunBound() { return t_boundMs != 0 ? t_boundMs : AgentTimings().toolRunMs; }

void noteToolRunTimedOut(uint32_t boundMs) { t_timeoutText = "timed out after " + std::to_string(boundMs) + " ms"; }

std::string toolRunTimeoutText() { return t_timeoutText; }
