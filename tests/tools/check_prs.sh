#!/bin/sh
# Writes domain and IP-CIDR rule sets with the project's writer and checks
# them with the zstd tool: a valid stream holding the "PRS" 0x01 magic.
set -eu
writer="$1"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
printf '+.example.com\nexact.org\n*.wild.net\n' | "$writer" domain "$dir/d.prs"
printf '10.0.0.0/8\n2001:db8::/32\n' | "$writer" ipcidr "$dir/i.prs"
for f in "$dir/d.prs" "$dir/i.prs"; do
  zstd -q -t "$f"
  magic=$(zstd -q -dc "$f" | head -c 4 | od -An -tx1 | tr -d ' \n')
  [ "$magic" = "50525301" ] || { echo "bad magic in $f: $magic"; exit 1; }
done
[ "$(zstd -q -dc "$dir/d.prs" | head -c 5 | tail -c 1 | od -An -tu1 | tr -d ' ')" = 0 ]
[ "$(zstd -q -dc "$dir/i.prs" | head -c 5 | tail -c 1 | od -An -tu1 | tr -d ' ')" = 1 ]
echo ok
