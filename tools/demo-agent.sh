#!/usr/bin/env bash
# demo-agent.sh [build-dir]: starts the Korvast agent on generated
# certificates and a machine description in a temporary folder, talks to it
# with migration-client (CONNECT, GET_VERSION, QUERY, a long command and
# QUERY polling, COLLECTLOGS) and stops it again.
set -euo pipefail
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

# The agent's folder: the program, its conf.ini and its certificates.
bin=$work/bin
mkdir -p "$bin/config"
cp "$korvast" "$bin/Korvast"
cp "$pki/ca.pem" "$bin/config/ca_v2.pem"
cp "$pki/server.pem" "$bin/config/cert_mgmt_v2.pem"
cp "$pki/server.key" "$bin/config/prikey_mgmt_v2.pem"
# A port nobody answers on.
for _ in $(seq 20); do
  port=$(shuf -i 20000-60000 -n 1)
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || break
done
printf 'ipv6=False\nserverPort=%s\n' "$port" >"$bin/conf.ini"

# The machine: drive C: is a folder holding the fixed configuration folder.
mkdir -p "$work/c/qevWindowesAgent/bin/Korvast/config"
printf '{ "drives": { "C": "c" }, "stateFolder": "state" }\n' >"$work/machine.json"
export CLONE_MACHINE=$work/machine.json

"$bin/Korvast" &
agent_pid=$!
config=$work/c/qevWindowesAgent/bin/Korvast/config
# Hand over the two pass phrases the way the deployment does.
(umask 077 && printf '%s\n' "$pass" >"$config/passwd_mgmt.row" && printf 'data-pass\n' >"$config/passwd_data.row")
touch "$config/passwd.done"
for _ in $(seq 50); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.2
done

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
