#!/usr/bin/env bash
# demo-agent.sh [build-dir]: starts the Korvast agent on generated
# certificates and a machine description in a temporary folder, talks to it
# with migration-client (CONNECT, GET_VERSION, QUERY, a long command and
# QUERY polling, COLLECTLOGS) and stops it again.
set -euo pipefail
[[ ${1:-} == --help || ${1:-} == -h ]] && { sed -n '2,/^set -/s/^# \{0,1\}//p' "$0"; exit 0; }
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/release}
korvast=$build/agent/Korvast
client=$build/tools/migration-client
[[ -x $korvast && -x $client ]] || { echo "build first: scripts/build.sh $build" >&2; exit 1; }

work=$(mktemp -d)
agent_pid=
cleanup() {
  [[ -n $agent_pid ]] && kill "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Certificates: a CA, the agent's server certificate and a client certificate.
source "$top/tools/demo-lib.sh"
pki=$work/pki
pass=demo-pass-phrase
make_pki "$pki" "$pass"

# The machine: drive C: is a folder holding the fixed configuration folder.
mkdir -p "$work/c/qevWindowesAgent/bin/Korvast/config"
printf '{ "drives": { "C": "c" }, "stateFolder": "state" }\n' >"$work/machine.json"
export CLONE_MACHINE=$work/machine.json

# The agent's folder: the program, its conf.ini and its certificates.
bin=$work/bin
start_agent "$bin" "$work/c/qevWindowesAgent/bin/Korvast/config" "$korvast" "$pki" data-pass /dev/stdout

talk() {
  echo "\$ migration-client $*" >&2
  "$client" --port "$port" --ca "$pki/ca.pem" --cert "$pki/client.pem" --key "$pki/client.key" \
    --pass-file "$pki/pass" "$@"
}
talk QUERY
talk CONNECT
talk GET_VERSION
talk QUERY
talk --poll --interval 300 FORMAT disk=1 || true
talk SET_MIGRATE_SPEED_START
talk GET_MIGRATE_AVE_SPEED
talk --logs-dir "$work/logs" COLLECTLOGS
echo "agent log: $(wc -l <"$bin/Logs/Korvast.log") lines; stopping the agent"
