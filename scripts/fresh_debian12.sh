#!/usr/bin/env bash
# Runs a command in this repository's committed HEAD inside a pristine, minimal Debian 12
# (bookworm) root, so that a header, library or tool the project gets from anywhere but its own
# pinned installs and Debian's packages makes the command fail.
#
#   bash scripts/fresh_debian12.sh [--repo DIR] [--keep] -- COMMAND...
#   bash scripts/fresh_debian12.sh -- bash scripts/test.sh
#
# The command runs as root in /work/project, a clone of DIR's HEAD (default: this repository),
# so uncommitted files never count. Its output streams through; the exit status is the
# command's. Needs root (debootstrap, chroot, private mount and PID namespaces).
#
# The base root (debootstrap --variant=minbase, from the Debian mirror this machine's apt
# sources name) is made once and kept in $FRESH_DEBIAN12_DIR/base (default
# /var/tmp/volta-fresh-debian12), remade when over 30 days old; every run copies it afresh into
# its own run.* folder beside it, removed at the end unless --keep.
#
# Nothing of this machine goes in but /dev, /proc of the new PID namespace, a tmpfs /tmp, its
# DNS settings and its CA bundle (as /etc/host-ca.crt, kept apart from the root's own bundle).
# The environment is built from scratch (env -i): HOME, PATH, LANG, the CA variables pointing at
# that bundle, and only CI and the PIP_ variables that say how to reach the package index.
set -euo pipefail

repo=$(pwd)
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --repo) repo=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    --) shift; break ;;
    -*) echo "fresh_debian12: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { echo "usage: fresh_debian12.sh [--repo DIR] [--keep] -- COMMAND..." >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "fresh_debian12: needs root" >&2; exit 2; }
repo=$(git -C "$repo" rev-parse --show-toplevel)

state=${FRESH_DEBIAN12_DIR:-/var/tmp/volta-fresh-debian12}
base=$state/base
mkdir -p "$state"

t0=$SECONDS
phase_start=$SECONDS
phase() {  # phase NAME: reports the time since the previous phase ended
  echo "fresh_debian12: $1 took $((SECONDS - phase_start)) s" >&2
  phase_start=$SECONDS
}

# Anything mounted at or under a path: such a folder is never removed (rm would follow a bind
# mount of /dev into the host's devices).
mounted_under() {
  awk -v p="$1" '{ gsub(/\\040/, " ", $5); if ($5 == p || index($5, p "/") == 1) { print $5; found = 1 } }
                 END { exit !found }' /proc/self/mountinfo
}
remove_tree() {
  if mounted_under "$1" >&2; then
    echo "fresh_debian12: not removing $1: something is mounted there (above)" >&2
    return 1
  fi
  rm -rf --one-file-system "$1"
}

# --- the base root, made once (one maker at a time) ---
mirrors() {  # the Debian and Debian-security mirrors this machine's apt uses
  local uris
  uris=$( { grep -hs '^URIs:' /etc/apt/sources.list.d/*.sources | awk '{print $2}'
            grep -hs '^deb ' /etc/apt/sources.list | awk '$2 !~ /^\[/ {print $2} $2 ~ /^\[/ {print $3}'
          } | grep -E '/debian(-security)?/?$' || true)
  debian=$(grep -v -- '-security' <<<"$uris" | head -1 || true)
  security=$(grep -- '-security' <<<"$uris" | head -1 || true)
  debian=${debian:-http://deb.debian.org/debian}
  security=${security:-http://deb.debian.org/debian-security}
}
# One run at a time makes the base, clears what earlier runs left, and takes its copy.
exec 9>>"$state/base.lock"
flock 9
# Run folders of earlier runs that died before cleaning up; a live run holds its lock.
for old in "$state"/run.*.lock; do
  [ -f "$old" ] || continue
  exec 8>>"$old"
  if flock -n 8; then remove_tree "${old%.lock}" && rm -f "$old"; fi
  exec 8>&-
done
if [ -f "$base/.complete" ] && [ -n "$(find "$base/.complete" -mtime +30)" ]; then
  echo "fresh_debian12: the base root is over 30 days old: making it again" >&2
  remove_tree "$base"
fi
if [ ! -f "$base/.complete" ]; then
  if ! command -v debootstrap >/dev/null; then
    echo "fresh_debian12: installing debootstrap" >&2
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      debootstrap debian-archive-keyring >/dev/null
  fi
  mirrors
  echo "fresh_debian12: making the base root (once) in $base from $debian" >&2
  remove_tree "$base.new"
  if ! debootstrap --variant=minbase bookworm "$base.new" "$debian" >"$state/debootstrap.log" 2>&1; then
    tail -n 30 "$state/debootstrap.log" >&2
    echo "fresh_debian12: debootstrap failed (log: $state/debootstrap.log)" >&2
    exit 2
  fi
  # What a Debian 12 machine's apt reads: the release, its updates and its security fixes.
  cat > "$base.new/etc/apt/sources.list" <<EOF
deb $debian bookworm main
deb $debian bookworm-updates main
deb $security bookworm-security main
EOF
  rm -rf "$base.new/var/cache/apt/archives/"*.deb "$base.new/var/lib/apt/lists/"*_Packages
  date -u +%FT%TZ > "$base.new/.complete"
  remove_tree "$base"
  mv "$base.new" "$base"
  phase debootstrap
else
  echo "fresh_debian12: using the base root made $(cat "$base/.complete") in $base" >&2
fi

# --- this run's root: a fresh copy, the project's HEAD, DNS and the CA bundle ---
run=$(mktemp -d "$state/run.XXXXXX")
exec 7>>"$run.lock"
flock 7
cleanup() {  # shellcheck disable=SC2317  # (called by the EXIT trap)
  if [ "$keep" = 1 ]; then
    echo "fresh_debian12: kept the root in $run" >&2
  else
    remove_tree "$run" && rm -f "$run.lock"
  fi
}
trap cleanup EXIT
cp -a "$base/." "$run/"
rm -f "$run/.complete"
flock -u 9
exec 9>&-
cp -L /etc/resolv.conf "$run/etc/resolv.conf" 2>/dev/null || true
ca=${SSL_CERT_FILE:-/etc/ssl/certs/ca-certificates.crt}
[ -f "$ca" ] && cp -L "$ca" "$run/etc/host-ca.crt"
mkdir -p "$run/work"
env -u GIT_DIR -u GIT_WORK_TREE -u GIT_INDEX_FILE -u GIT_OBJECT_DIRECTORY \
  git clone -q --no-hardlinks "$repo" "$run/work/project"
echo "fresh_debian12: $(git -C "$run/work/project" log -1 --format='%h %s') in $run" >&2
phase "copy and clone"

envs=(HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8)
[ -f "$run/etc/host-ca.crt" ] && envs+=(SSL_CERT_FILE=/etc/host-ca.crt PIP_CERT=/etc/host-ca.crt
                                        REQUESTS_CA_BUNDLE=/etc/host-ca.crt)
for v in CI PIP_INDEX_URL PIP_EXTRA_INDEX_URL PIP_TRUSTED_HOST PIP_DEFAULT_TIMEOUT; do
  [ -n "${!v:-}" ] && envs+=("$v=${!v}")
done

# A private mount namespace (its mounts vanish with it, whatever happens) and a PID namespace
# (whatever the command leaves running ends with it). /proc is the new namespace's. It runs in
# the background (with stdin, and INT and QUIT not ignored) so that a signal to this script ends
# it at once: killing unshare kills the namespace's first process (--kill-child), and with it
# every other.
cmd=$(printf '%q ' "$@")
set +e
# shellcheck disable=SC2016  # (expanded by the inner bash)
env --default-signal=INT,QUIT unshare --mount --propagation private --pid --fork --kill-child bash -c '
  set -e
  root=$1; shift
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
  exec chroot "$root" /usr/bin/env -i "$@"
' fresh_debian12 "$run" "${envs[@]}" /bin/bash -c "cd /work/project && $cmd" <&0 &
child=$!
for sig in HUP INT TERM; do
  # shellcheck disable=SC2064
  trap "echo 'fresh_debian12: $sig: ending the command' >&2; kill -KILL $child 2>/dev/null; wait $child 2>/dev/null; exit \$((128 + \$(kill -l $sig)))" "$sig"
done
wait "$child"
rc=$?
set -e
phase "the command"
echo "fresh_debian12: '$*' exited $rc in a fresh Debian 12 root after $((SECONDS - t0)) s" >&2
exit $rc
