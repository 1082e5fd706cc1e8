#!/usr/bin/env bash
# Rebuilds the workspaces of a node of the multi-workspace service (run mode 0) from its copies
# in the object store: the register BUCKET/pools-NODE.txt becomes DIR/user/pools.txt and the
# current ("hot") copy of each workspace n it names, BUCKET/n/hot/..., becomes DIR/user/n/.
#
#   deploy/rebuild-node.sh [-c CLIENT] [-e ENDPOINT_URL] BUCKET NODE DIR
#
#   -c CLIENT        the AWS command-line client (default aws; Debian's is /usr/bin/aws)
#   -e ENDPOINT_URL  the store's endpoint, as "s3endpoint" in config.yaml (default: the
#                    client's own)
#
# The client takes its region and keys from its own configuration or from the environment
# (AWS_DEFAULT_REGION, AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY); this script never sees them.
# DIR is the new node's folder (beside its executable); a folder that already has a register
# is refused, so a running node is never overwritten. The node's config.yaml is not in the
# store: write it as README.md says before starting the node.
set -euo pipefail

client="aws"
endpoint=()
while getopts "c:e:" opt; do
  case $opt in
    c) client=$OPTARG ;;
    e) endpoint=("--endpoint-url=$OPTARG") ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
if [ $# -ne 3 ]; then
  echo "usage: $0 [-c CLIENT] [-e ENDPOINT_URL] BUCKET NODE DIR" >&2
  exit 2
fi
bucket=$1
node=$2
dir=$3
case $node in
  '' | *[!0-9]*)
    echo "$0: NODE must be a number (\"node\" in config.yaml)" >&2
    exit 2
    ;;
esac
user="$dir/user"
if [ -e "$user/pools.txt" ]; then
  echo "$0: $user/pools.txt exists: not overwriting a node" >&2
  exit 1
fi

s3() { "$client" s3 "${endpoint[@]}" "$@"; }

mkdir -p "$user"
# Fetched beside and renamed last: a rebuild that stops part of the way leaves no register,
# so it can simply be run again.
s3 cp --no-progress "s3://$bucket/pools-$node.txt" "$user/pools.txt.part" >/dev/null
count=0
missing=()
while read -r ws _; do
  case $ws in
    '' | *[!0-9]*) continue ;;
  esac
  s3 cp --no-progress --recursive "s3://$bucket/$ws/hot/" "$user/$ws/" >/dev/null
  # Empty folders have no objects: the folder of attached files is made again.
  mkdir -p "$user/$ws/storage"
  [ -f "$user/$ws/app.db" ] || missing+=("$ws")
  count=$((count + 1))
done <"$user/pools.txt.part"
mv "$user/pools.txt.part" "$user/pools.txt"
echo "rebuilt $count workspaces of node $node in $user"
if [ ${#missing[@]} -gt 0 ]; then
  echo "$0: the store has no database of workspace(s) ${missing[*]} (never copied?)" >&2
  exit 1
fi
