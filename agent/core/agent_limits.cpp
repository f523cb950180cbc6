#include "agent_limits.h"

Timings& AgentTimings() {
  static Timings timings;
  return timings;
}
