#!/usr/bin/env bash
# Writes to standard output an HAProxy configuration (HAProxy 2.6, Debian 12's package) for
# K nodes of the multi-workspace service, one address per node in node order: the node of
# "node: k" in its config.yaml comes k-th. The shipped deploy/haproxy.cfg is
#
#   deploy/make-haproxy-cfg.sh 10.0.0.10:4976 10.0.0.11:4976
#
#   -b ADDR:PORT  where HAProxy listens (default :80)
#   -m FILE       the digit map, a copy of deploy/avto-digits.map
#                 (default /etc/haproxy/avto-digits.map)
#   -l TARGET     where HAProxy logs (default /dev/log; "stderr" for a foreground run)
set -euo pipefail

bind=":80"
map="/etc/haproxy/avto-digits.map"
logto="/dev/log"
while getopts "b:m:l:" opt; do
  case $opt in
    b) bind=$OPTARG ;;
    m) map=$OPTARG ;;
    l) logto=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
if [ $# -lt 1 ]; then
  echo "usage: $0 [-b ADDR:PORT] [-m MAPFILE] [-l LOG] NODE0_ADDR:PORT [NODE1_ADDR:PORT ...]" >&2
  exit 2
fi
nodes=("$@")
k=${#nodes[@]}
log="log $logto local0"
[ "$logto" = "stderr" ] && log="log stderr format raw local0"

cat <<EOF
# HAProxy in front of $k nodes of the multi-workspace service (run mode 0); written by
# deploy/make-haproxy-cfg.sh. Node k signs up only the workspaces whose number n has
# n mod $k = k, so the workspace code in a request names its node.
global
  $log
  maxconn 4096

defaults
  mode http
  log global
  option httplog
  timeout connect 5s
  timeout client 60s
  timeout http-request 30s
  # Uploads (up to "maxupload" MiB) and spreadsheet exports may take a while.
  timeout server 300s

frontend avto
  bind $bind
  # The workspace a request belongs to: a page address "/ws<code>" names it; any other request
  # (API calls, downloads) goes by the cookie "ws" that the pages set, except a sign-up, which
  # any node takes. A code is 1 to 7 digits of base 32 over 1-9 and the Latin letters without
  # L, O and Q, in either case.
  acl ws_page path_reg -i ^/ws[1-9a-km-npr-z]{1,7}/*\$
  acl ws_cookie req.cook(ws) -m reg -i ^[1-9a-km-npr-z]{1,7}\$
  acl signup path /api/signup
  http-request set-var(txn.code) path,regsub(^/ws,),regsub(/+\$,),upper if ws_page
  http-request set-var(txn.code) req.cook(ws),upper if !ws_page ws_cookie !signup
  # The number modulo $k, one digit at a time from the first: r = (r * 32 + digit) mod $k.
  http-request set-var(txn.node) int(0) if { var(txn.code) -m found }
EOF
for i in 0 1 2 3 4 5 6; do
  echo "  http-request set-var(txn.d) var(txn.code),bytes($i,1),map($map) if { var(txn.code),length gt $i }"
  echo "  http-request set-var(txn.node) var(txn.node),mul(32),add(txn.d),mod($k) if { var(txn.code),length gt $i }"
done
for ((n = 0; n < k; n++)); do
  echo "  use_backend node$n if { var(txn.node) -m int $n }"
done
cat <<EOF
  # Sign-up and the pages that name no workspace: any node that is up.
  default_backend any
EOF
for ((n = 0; n < k; n++)); do
  printf '\nbackend node%d\n  server node%d %s check inter 2s\n' "$n" "$n" "${nodes[$n]}"
done
printf '\nbackend any\n  balance roundrobin\n'
for ((n = 0; n < k; n++)); do
  printf '  server node%d %s check inter 2s\n' "$n" "${nodes[$n]}"
done
