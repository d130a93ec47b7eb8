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
