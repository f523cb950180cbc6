# Shell helpers shared by the demo and benchmark scripts; source it.

# make_pki <folder> <pass phrase>: a CA (ca.pem), a server certificate for
# 127.0.0.1, ::1 and localhost (server.pem) and a client certificate
# (client.pem), both keys (server.key, client.key) encrypted with the pass
# phrase, which is also written to <folder>/pass (mode 0600).
make_pki() {
  local pki=$1 pass=$2 who
  mkdir -p "$pki"
  (umask 077 && printf '%s\n' "$pass" >"$pki/pass")
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$pki/ca.key" -out "$pki/ca.pem" -days 2 -subj /CN=demo-ca \
    2>/dev/null
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\nextendedKeyUsage=serverAuth\n' >"$pki/server.ext"
  printf 'extendedKeyUsage=clientAuth\n' >"$pki/client.ext"
  for who in server client; do
    openssl req -newkey rsa:2048 -passout "file:$pki/pass" -keyout "$pki/$who.key" -out "$pki/$who.csr" \
      -subj "/CN=$who" 2>/dev/null
    openssl x509 -req -in "$pki/$who.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial -days 2 \
      -extfile "$pki/$who.ext" -out "$pki/$who.pem" 2>/dev/null
  done
}

# in_private_network <marker variable> <script> <args...>: unless the marker
# is set, runs the script again in a network namespace of its own with only
# the loopback interface, up (root), and does not return.
in_private_network() {
  local marker=$1; shift
  [[ -n ${!marker:-} ]] && return 0
  export "$marker=1"
  exec unshare --net -- bash -c 'ip link set lo up && exec "$0" "$@"' "$@"
}

# clone_port_open: true once something listens on the clone port 8900.
clone_port_open() { grep -q ':22C4 .* 0A ' /proc/net/tcp /proc/net/tcp6 2>/dev/null; }

# start_agent <agent folder> <handover folder> <Korvast> <pki folder> <data pass phrase> <output file>:
# puts Korvast, a conf.ini on a free port and the certificates of make_pki
# into the agent folder, starts it (CLONE_MACHINE must name the machine),
# hands over the two pass phrases (the key's, from <pki>/pass, and the
# receiver's) in the handover folder and waits until it listens. Sets
# `port` and `agent_pid`.
start_agent() {
  local bin=$1 handover=$2 korvast=$3 pki=$4 data_pass=$5 out=$6
  mkdir -p "$bin/config" "$handover"
  cp "$korvast" "$bin/Korvast"
  cp "$pki/ca.pem" "$bin/config/ca_v2.pem"
  cp "$pki/server.pem" "$bin/config/cert_mgmt_v2.pem"
  cp "$pki/server.key" "$bin/config/prikey_mgmt_v2.pem"
  for _ in $(seq 20); do  # a port nobody answers on
    port=$(shuf -i 20000-60000 -n 1)
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || break
  done
  printf 'ipv6=False\nserverPort=%s\n' "$port" >"$bin/conf.ini"
  "$bin/Korvast" >"$out" 2>&1 &
  agent_pid=$!
  # The deployment's hand-over: both pass phrases, then the marker.
  (umask 077 && cp "$pki/pass" "$handover/passwd_mgmt.row" && printf '%s\n' "$data_pass" >"$handover/passwd_data.row")
  touch "$handover/passwd.done"
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "the agent does not listen on port $port" >&2
  return 1
}
