#!/usr/bin/env bash
# Private networks with real NATs for the UDP/IPv4 traversal tests.
#   nat_netns.sh up PREFIX KIND...   builds them; on any failure removes what it built
#   nat_netns.sh down PREFIX         removes every namespace whose name starts with PREFIX
# The outside is namespace PREFIXw, a router with 198.18.0.1, .11 and .12 for the
# server and two nodes without NAT. NAT k (1, 2, ...) of kind KIND is namespace
# PREFIXrk with the public address 198.19.k.1 and inside 10.k.0.1/24, reached from
# the outside through two more routers (PREFIXtk1, PREFIXtk2), so that a datagram
# sent with time-to-live 4 dies between two NATs as it would on the way through
# the internet. Its clients are PREFIXck1 (10.k.0.2) and, for pr2, PREFIXck2 (10.k.0.3):
#   fc   full cone: source NAT to the public address, anything arriving there goes to the client
#   pr   port-restricted cone: masquerade (the port is kept, only answers come in)
#   pr2  the same with two clients behind it
#   sym  symmetric: masquerade with a random port for every destination
#   rb   port-restricted cone whose mappings can be made anew while in use (rebind below)
set -Eeu
cmd="$1"
P="$2"
shift 2
[ -n "$P" ] || exit 2

down() {
  for ns in $(ip netns list | awk '{print $1}'); do
    case "$ns" in "$P"*) ip netns del "$ns" 2>/dev/null || true ;; esac
  done
}

if [ "$cmd" = down ]; then
  down
  exit 0
fi

# The flows of a rebinding NAT live in conntrack zones: a flow put in a new zone (with a
# new port range) becomes a new mapping, while in use too. ZONE is the zone of every flow,
# or, with PEER and PEERZONE, the zone of the flows to and from PEER alone.
rbrules() {
  local zone="$1" ports="$2" peer="${3:-}" peerzone="${4:-}"
  local pick="ct zone set $zone;"
  # The first zone set on a packet is the one it keeps.
  [ -n "$peer" ] && pick="iifname \"brin\" ip daddr $peer ct zone set $peerzone; iifname \"out\" ip saddr $peer ct zone set $peerzone; ct zone set $zone;"
  printf 'table ip nat {
chain raw { type filter hook prerouting priority -300; %s }
chain post { type nat hook postrouting priority 100; oifname "out" meta l4proto { tcp, udp } masquerade to :%s; oifname "out" masquerade; }
}\n' "$pick" "$ports"
}
#   nat_netns.sh rebind PREFIX K [PEER]   every flow through NAT K (or only those with PEER) gets a new public port
if [ "$cmd" = rebind ]; then
  R="${P}r$1"
  peer="${2:-}"
  n=$(ip netns exec "$R" nft list table ip nat | grep -o 'ct zone set [0-9]*' | awk '{print $4}' | sort -n | tail -1)
  n=$((n + 1))
  ports="$((20000 + 5000 * (n % 8)))-$((24999 + 5000 * (n % 8)))"
  ip netns exec "$R" nft delete table ip nat
  if [ -n "$peer" ]; then
    rbrules 1 "$ports" "$peer" "$n" | ip netns exec "$R" nft -f -
  else
    rbrules "$n" "$ports" | ip netns exec "$R" nft -f -
  fi
  exit 0
fi

W="${P}w"
newns() {
  ip netns add "$1"
  ip -n "$1" link set lo up
  ip netns exec "$1" sysctl -qw net.ipv4.ip_forward=1
}
# link NS1 IF1 ADDR1 NS2 IF2 ADDR2: a veth pair with a /30 on each end
link() {
  ip -n "$1" link add "$2" type veth peer name "$5" netns "$4"
  ip -n "$1" addr add "$3/30" dev "$2"
  ip -n "$4" addr add "$6/30" dev "$5"
  ip -n "$1" link set "$2" up
  ip -n "$4" link set "$5" up
}
newns "$W"
for a in 198.18.0.1 198.18.0.11 198.18.0.12; do ip -n "$W" addr add "$a/32" dev lo; done

k=0
for kind in "$@"; do
  k=$((k + 1))
  R="${P}r$k"
  T1="${P}t${k}1"
  T2="${P}t${k}2"
  newns "$R"
  newns "$T1"
  newns "$T2"
  link "$R" out "198.19.$k.1" "$T1" lnkin "198.19.$k.2"
  link "$T1" lnkout "198.19.$k.5" "$T2" lnkin "198.19.$k.6"
  link "$T2" lnkout "198.19.$k.9" "$W" "lnk$k" "198.19.$k.10"
  ip -n "$R" route add default via "198.19.$k.2"
  ip -n "$T1" route add default via "198.19.$k.6"
  ip -n "$T2" route add default via "198.19.$k.10"
  ip -n "$T2" route add "198.19.$k.0/30" via "198.19.$k.5"
  ip -n "$W" route add "198.19.$k.0/29" via "198.19.$k.9"
  ip -n "$R" link add brin type bridge
  ip -n "$R" addr add "10.$k.0.1/24" dev brin
  ip -n "$R" link set brin up
  n=1
  [ "$kind" = pr2 ] && n=2
  for c in $(seq 1 "$n"); do
    C="${P}c$k$c"
    ip netns add "$C"
    ip -n "$C" link set lo up
    ip -n "$R" link add "c$c" type veth peer name eth0 netns "$C"
    ip -n "$R" link set "c$c" master brin up
    ip -n "$C" addr add "10.$k.0.$((c + 1))/24" dev eth0
    ip -n "$C" link set eth0 up
    ip -n "$C" route add default via "10.$k.0.1"
  done
  case "$kind" in
    fc)
      rules="chain post { type nat hook postrouting priority 100; oifname \"out\" ip saddr 10.$k.0.0/24 snat to 198.19.$k.1; }
             chain pre { type nat hook prerouting priority -100; iifname \"out\" ip daddr 198.19.$k.1 udp dport 1024-65535 dnat to 10.$k.0.2; }"
      ;;
    pr | pr2) rules="chain post { type nat hook postrouting priority 100; oifname \"out\" masquerade; }" ;;
    sym) rules="chain post { type nat hook postrouting priority 100; oifname \"out\" masquerade random; }" ;;
    rb) rbrules 1 25000-29999 | ip netns exec "$R" nft -f -; continue ;;
    *) echo "nat_netns.sh: unknown kind $kind" >&2; false ;;
  esac
  printf 'table ip nat {\n%s\n}\n' "$rules" | ip netns exec "$R" nft -f -
done
