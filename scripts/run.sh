#!/usr/bin/env bash
# The system's main job on a default that needs nothing else.
# The clone does not run end to end yet. This installs what is missing, builds
# every deliverable, and runs what exists: the target agent Korvast, started
# on generated certificates and a generated machine, answering the migration
# service's commands sent with tools/migration-client.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh" "$top/build/release"
"$top/tools/demo-agent.sh" "$top/build/release"
cat <<'MSG'

The agent above answered over TLS. Not yet built: the receiver program and
most of the agent's disk, boot and registry commands, so no migration runs
end to end yet (see README.md, "What it does not do yet").
MSG
