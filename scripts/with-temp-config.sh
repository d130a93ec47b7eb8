#!/usr/bin/env bash
# Runs a command against a throwaway view of the machine's /etc, so that the
# fixed configuration path /etc/morrik-tavel-connect.json can hold a sample
# configuration without touching the real one. Needs root.
#
# Usage: with-temp-config.sh STATE [--config FILE | --no-config] [--keep-state] [--overlay DIR]... -- COMMAND [ARG...]
#
#   STATE        directory that keeps the view's changes; created when missing
#                and reused by later runs with the same STATE. The caller
#                removes it when done.
#   --config F   install F as /etc/morrik-tavel-connect.json (mode 0600)
#   --no-config  make sure /etc/morrik-tavel-connect.json does not exist
#   --overlay D  cover directory D too (for example /usr/local/bin); /etc
#                and /var/lib (where the daemon keeps its state) always are
#   --keep-state a new view starts with the machine's /var/lib/tavel-connect
#                (the daemon's state) instead of none
#
# How: in a private mount namespace each covered directory gets a writable
# overlay on top of the real one. The command sees the machine's files, and
# what it writes, deletes or renames there lands in STATE/<name>/upper
# (<name> is the directory with "/" turned into "_": STATE/etc/upper,
# STATE/usr_local_bin/upper). Nothing is mounted outside the namespace, and
# the mounts vanish with its last process, so the machine stays untouched
# even when the command or its caller dies.
#
# The command replaces this script's process: it keeps the pid, and signals
# sent to that pid reach it directly. If the view cannot be set up, the
# command does not run and the exit status is 125.
set -euo pipefail

readonly config_path=/etc/morrik-tavel-connect.json

die() {
  echo "with-temp-config: $*" >&2
  exit 125
}

usage() {
  die "usage: with-temp-config.sh STATE [--config FILE | --no-config] [--keep-state] [--overlay DIR]... -- COMMAND [ARG...]"
}

inside=0
if [[ "${1:-}" == --inside ]]; then
  inside=1
  shift
fi
original=("$@")

(($# >= 1)) || usage
state=$1
shift
config_mode=keep
config_file=
keep_state=0
overlays=(/etc /var/lib)
while (($#)); do
  case "$1" in
    --config)
      (($# >= 2)) || usage
      config_mode=file config_file=$2
      shift 2
      ;;
    --no-config)
      config_mode=none
      shift
      ;;
    --keep-state)
      keep_state=1
      shift
      ;;
    --overlay)
      (($# >= 2)) || usage
      [[ "$2" == /?* && -d "$2" ]] || die "--overlay needs an existing absolute directory, not '$2'"
      [[ " ${overlays[*]} " == *" ${2%/} "* ]] || overlays+=("${2%/}")
      shift 2
      ;;
    --)
      shift
      break
      ;;
    *) usage ;;
  esac
done
(($# >= 1)) || usage

if ((!inside)); then
  ((EUID == 0)) || die "needs root (it mounts in a private namespace)"
  mkdir -p -- "$state"
  if [[ $(stat -f -c %T -- "$state") == overlayfs ]]; then
    die "STATE must not lie on an overlay file system: $state"
  fi
  # Overlay mount options separate paths with "," and ":".
  for path in "$(realpath -- "$state")" "${overlays[@]}"; do
    [[ $path != *[,:]* ]] || die "cannot use a path that contains ',' or ':': $path"
  done
  unshare --mount true 2>/dev/null || die "cannot create a mount namespace here (needs CAP_SYS_ADMIN)"
  if [[ $config_mode == file ]]; then
    [[ -f "$config_file" ]] || die "no such configuration file: $config_file"
  fi
  # "private" keeps the mounts below from propagating back to the machine.
  exec unshare --mount --propagation private -- "$BASH" "$0" --inside "${original[@]}"
fi

state=$(realpath -- "$state")
# A view starts without the daemon's state of the machine it runs on (a
# test would otherwise begin with whatever that machine's daemon recorded);
# later runs in the same STATE keep what the view's own daemon made.
fresh_view=0
[[ -d "$state/var_lib/upper" ]] || fresh_view=1
for dir in "${overlays[@]}"; do
  name=${dir#/}
  name=${name//\//_}
  mkdir -p -- "$state/$name/upper" "$state/$name/work"
  mount -t overlay overlay \
    -o "lowerdir=$dir,upperdir=$state/$name/upper,workdir=$state/$name/work" -- "$dir" ||
    die "cannot cover $dir with an overlay"
done

if ((fresh_view && !keep_state)); then
  rm -rf -- /var/lib/tavel-connect || die "cannot empty /var/lib/tavel-connect in the view"
fi

case $config_mode in
  file) install -m 0600 -- "$config_file" "$config_path" || die "cannot install $config_file" ;;
  none) rm -f -- "$config_path" || die "cannot remove $config_path in the view" ;;
  keep) ;;
esac

exec "$@"
