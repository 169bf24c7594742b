#!/bin/sh
# The live watch's soak: SCANS scans (default 100,000) from the simulated
# scanner at 60,000 rpm over TCP, the scanner restarted every RESTART seconds
# on the same port, the room's walker reported in the benchmark's zone. Passes
# when the watch connected again after every restart, its resident memory
# besides the occupancy matrix grew by less than 1 MB between the first
# sample after warm-up and the last, and its open descriptors did not grow.
#   tests/soak/watch-soak.sh BUILD [SCANS]
set -eu
build=$1
scans=${2:-100000}
restart=${RESTART:-15}
tmp=$(mktemp -d)
sim=
watch=
trap '[ -z "$sim" ] || kill "$sim" 2>/dev/null; [ -z "$watch" ] || kill "$watch" 2>/dev/null; rm -rf "$tmp"' EXIT
echo '{"corners": [[1000, -3000], [3000, -3300], [4500, -2000], [4600, 0], [4500, 2000], [3000, 2500], [1000, 2500], [500, 1000], [500, -1000]]}' >"$tmp/zone.json"

n=0
startsim() {
    n=$((n + 1))
    "$build/simscanner" --tcp "$1" -r 60000 -v >"$tmp/sim.$n" 2>&1 &
    sim=$!
    while ! head -1 "$tmp/sim.$n" 2>/dev/null | grep -q :; do sleep 0.05; done
}
served() { cat "$tmp"/sim.* | grep -c '^scan '; }
# Resident memory besides the matrix (the one mapping of 250,000 kB and more),
# in kB, and the open descriptors.
sample() {
    awk '/^[0-9a-f]+-[0-9a-f]+ / { big = 0 } /^Size:/ { big = $2 >= 250000 } /^Rss:/ { if (big) m += $2; else o += $2 }
         END { print o + 0, m + 0 }' "/proc/$watch/smaps"
}
fds() { ls "/proc/$watch/fd" | wc -l; }

startsim 0
address=$(head -1 "$tmp/sim.1")
"$build/vardello-rec" watch "$tmp/zone.json" --rule viewer --live --tcp "$address" --events "$tmp/events" 2>"$tmp/watch.err" &
watch=$!
start=$(date +%s)
first= firstfds= restarts=0
while [ "$(served)" -lt "$scans" ]; do
    sleep "$restart"
    kill -0 "$watch" || { echo "the watch ended:"; cat "$tmp/watch.err"; exit 1; }
    # Sampled while connected, just before the restart.
    set -- $(sample)
    if [ -z "$first" ]; then first=$1 firstmatrix=$2 firstfds=$(fds); fi
    last=$1 lastmatrix=$2 lastfds=$(fds)
    [ "$(served)" -ge "$scans" ] && break
    kill "$sim"; wait "$sim" || true
    sleep 0.5
    startsim "$address"
    restarts=$((restarts + 1))
done
kill -TERM "$watch"
status=0; wait "$watch" || status=$?
watch=
again=$(grep -c 'connected to the scanner on .* again' "$tmp/watch.err" || true)
echo "watch soak: $(served) scans in $(( $(date +%s) - start )) s, $restarts restarts ($again connections again)," \
     "$(wc -l <"$tmp/events") events, status $status"
echo "  resident besides the matrix: $first kB first, $last kB last; the matrix: $firstmatrix kB to $lastmatrix kB;" \
     "descriptors: $firstfds first, $lastfds last"
[ "$status" -eq 3 ] || { echo "status $status, not 3"; cat "$tmp/watch.err"; exit 1; }
[ "$again" -eq "$restarts" ] || { echo "connected again $again times after $restarts restarts"; exit 1; }
[ $((last - first)) -lt 1024 ] || { echo "resident memory grew by $((last - first)) kB"; exit 1; }
[ "$lastfds" -le "$firstfds" ] || { echo "descriptors grew from $firstfds to $lastfds"; exit 1; }
echo "watch soak passed"
