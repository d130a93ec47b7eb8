#!/usr/bin/env bash
# Installs the dependencies and builds (scripts/setup.sh), then shows the
# tool's job on a sample configuration kept in temporary paths. The machine's
# own /etc/morrik-tavel-connect.json is neither read nor changed: every run
# sees a throwaway view of /etc (scripts/with-temp-config.sh), and the sample
# directories live in a temporary folder that is removed at the end.
#
# Usage: scripts/demo.sh [--no-setup]   (--no-setup: use the existing build)
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ "${1:-}" != --no-setup ]]; then
  scripts/setup.sh
fi

as_root=()
[[ $(id -u) -ne 0 ]] && as_root=(sudo)

bin=$PWD/build/tavel-connect
work=$(mktemp -d /tmp/tavel-demo.XXXXXX)
trap '"${as_root[@]}" rm -rf -- "$work"' EXIT

# Prints the command line as typed, then runs it in the temporary view with
# the given configuration options (see with-temp-config.sh).
show() {
  local -a view=()
  while [[ $1 != -- ]]; do
    view+=("$1")
    shift
  done
  shift
  echo "\$ tavel-connect $*"
  local status=0
  "${as_root[@]}" scripts/with-temp-config.sh "$work/view" "${view[@]}" -- "$bin" "$@" || status=$?
  echo "(exit status $status)"
  echo
}

cat >"$work/sample.json" <<EOF
{
  "api_key": "demo-key",
  "api_url": "HTTP://192.0.2.10:8443/api/",
  "pdf_dir": "$work/alarm/pdf",
  "json_dir": "$work/alarm/json",
  "quarantine_dir": "$work/quarantine"
}
EOF
cat >"$work/incomplete.json" <<EOF
{
  "api_url": "https://192.0.2.10"
}
EOF

echo "== The build"
show -- version

echo "== No configuration yet"
show --no-config -- validate

echo "== A configuration that lacks the API key and the JSON directory"
sed 's/^/   /' "$work/incomplete.json"
echo
show --config "$work/incomplete.json" -- validate

echo "== The sample configuration ($work/sample.json)"
sed 's/^/   /' "$work/sample.json"
echo
show --config "$work/sample.json" -- validate
echo "Validation creates the configured directories and proves them writable:"
for dir in alarm/pdf alarm/json quarantine; do
  if [[ -d "$work/$dir" ]]; then echo "   $work/$dir exists"; else echo "   $work/$dir is missing"; fi
done

echo "== The daemon at work"
# A stand-in for the incident API on loopback: it answers 200 to every
# request and keeps what it received.
cat >"$work/receiver.py" <<'PY'
import json, sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

log = open(sys.argv[1], "a")

class Handler(BaseHTTPRequestHandler):
    def do_PUT(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        log.write(json.dumps({"method": self.command, "path": self.path,
                              "authorization": self.headers.get("Authorization"),
                              "content_type": self.headers.get("Content-Type"),
                              "body": body.decode("utf-8", "replace")}) + "\n")
        log.flush()
        self.send_response(200)
        self.end_headers()

    def log_message(self, *args):
        pass

server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(sys.argv[2], "w") as f:
    f.write(str(server.server_address[1]))
server.serve_forever()
PY
python3 "$work/receiver.py" "$work/received.jsonl" "$work/port" &
receiver=$!
daemon=
cleanup() {
  [[ -n $daemon ]] && "${as_root[@]}" kill -KILL "$daemon" 2>/dev/null
  kill "$receiver" 2>/dev/null
  "${as_root[@]}" rm -rf -- "$work"
}
trap cleanup EXIT
for _ in $(seq 100); do [[ -s $work/port ]] && break; sleep 0.1; done
port=$(cat "$work/port")

sed "s|\"api_url\": .*|\"api_url\": \"http://127.0.0.1:$port\",|" "$work/sample.json" >"$work/live.json"
echo "A receiver listens on http://127.0.0.1:$port; the configuration points there:"
sed 's/^/   /' "$work/live.json"
echo
echo "\$ tavel-connect daemon   (in the background; its records follow below)"
"${as_root[@]}" scripts/with-temp-config.sh "$work/view" --config "$work/live.json" -- \
  "$bin" daemon >"$work/daemon.log" 2>&1 &
daemon=$!
for _ in $(seq 100); do grep -q 'File watcher started' "$work/daemon.log" && break; sleep 0.1; done

echo "Dropping a sample alarm and a sample PDF into the watched directories..."
cat >"$work/alarm/json/alarm-4711.json" <<'ALARM'
{
  "casenumber": "F 2.1 240517 0815",
  "caseheadword": "B2 Wohnungsbrand",
  "casetime": "2024-05-17T08:15:30+02:00",
  "casecategory": "Brand",
  "caselocation": "Hauptstrasse 12, Musterstadt",
  "caselat": 48.137,
  "caselon": 11.575,
  "caseinfo": "Rauch aus Fenster im 2. OG",
  "caseDepartments": [
    {"viewName": "FF Musterstadt", "alarmedAt": "2024-05-17T08:15:45+02:00",
     "caseVehicles": [{"viewName": "HLF 20", "typ": "HLF"}, {"viewName": "DLK 23", "typ": "DLK"}]}
  ]
}
ALARM
printf '%%PDF-1.4\n%% sample print-out of alarm 4711\n%%%%EOF\n' >"$work/alarm/pdf/4711.pdf"

# Each file is sent once it has been quiet for 2 seconds.
for _ in $(seq 150); do
  [[ -f $work/received.jsonl ]] && (($(wc -l <"$work/received.jsonl") >= 2)) && break
  sleep 0.1
done
"${as_root[@]}" kill -TERM "$daemon" 2>/dev/null || true
wait "$daemon" && status=0 || status=$?
daemon=
echo
echo "The daemon's records (SIGTERM at the end; exit status $status):"
sed 's/^/   /' "$work/daemon.log"
echo
echo "What the receiver got:"
python3 - "$work/received.jsonl" <<'PY'
import json, sys
for line in open(sys.argv[1]):
    r = json.loads(line)
    print(f"   {r['method']} {r['path']}")
    print(f"   Authorization: {r['authorization']}")
    print(f"   Content-Type: {r['content_type']}")
    body = r["body"]
    if r["content_type"].startswith("application/json"):
        body = json.dumps(json.loads(body), indent=2, ensure_ascii=False)
    print("\n".join("      " + l for l in body.splitlines()))
    print()
PY
