# The quick start on a fresh machine: a new Debian 12 root made with
# mmdebstrap (the apt variant, plus git and sudo, as a newcomer's machine
# has them), apt set up as on this machine so that it reaches the same
# Debian mirror; the committed tree cloned into it, and ./scripts/quickstart
# run there through chroot inside a private mount namespace (unshare -m,
# with /dev, /dev/pts and /proc bound in). The quick start must install
# what it needs itself, build velkar and velkar-sim and dump the simulated
# card. The root lives in build/fresh-machine/ only while the step runs:
# every run starts from nothing, and nothing is kept outside the build tree.
#
# Early among the steps: it needs no build of this machine, and a package
# missing from the quick start's list fails here in a few minutes.
set -euo pipefail
. scripts/lib.sh
need_pkgs "${VELKAR_PKGS_FRESH[@]}"

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
suite=bookworm
dir=$PWD/build/fresh-machine
root=$dir/root
log=$dir/mmdebstrap.log
out=$dir/quickstart.log

# The root is removed on every way out. Its mounts live in the namespace of
# the unshare below and end with it; a mount still seen here would mean
# that the namespace leaked one, and then nothing below it is removed.
remove_root() {
  [ -d "$root" ] || return 0
  if findmnt -rn -o TARGET | grep -qF -- "$root"; then
    echo "!! mounts below $root are still there; not removing it:" >&2
    findmnt -rn -o TARGET | grep -F -- "$root" >&2
    return 1
  fi
  $sudo rm -rf --one-file-system "$root"
}
mkdir -p "$dir"
remove_root
trap remove_root EXIT

# apt as on this machine: its sources, and the settings of how it reaches
# them (a proxy or a mirror's rewrite; the files that set Acquire options).
sources=()
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] && [ -s "$f" ] && sources+=("$f")
done
[ ${#sources[@]} -gt 0 ] || { echo "!! this machine has no apt sources to copy"; exit 1; }
aptopts=()
for f in /etc/apt/apt.conf /etc/apt/apt.conf.d/*; do
  [ -f "$f" ] && grep -qiE '^[[:space:]]*acquire' "$f" && aptopts+=(--aptopt="$f")
done

step "a fresh Debian 12 root ($suite, the apt variant with git and sudo)"
t0=$(date +%s)
if ! $sudo mmdebstrap --variant=apt --include=git,sudo "${aptopts[@]}" \
    "$suite" "$root" "${sources[@]}" >"$log" 2>&1; then
  echo "!! could not make the fresh root: mmdebstrap failed; its last lines:"
  tail -n 25 "$log"
  echo "!! (whole log: $log; this step needs root or sudo, and Debian's packages reachable)"
  exit 1
fi
echo "root made in $(( $(date +%s) - t0 )) s"
$sudo cp /etc/resolv.conf "$root/etc/resolv.conf"
[ -f /etc/hosts ] && $sudo cp /etc/hosts "$root/etc/hosts"

# The committed tree, as a newcomer clones it.
clone=/root/velkar
$sudo git clone -q --no-hardlinks "$PWD" "$root$clone"
echo "cloned $(git rev-parse --short HEAD) into $clone"

step "./scripts/quickstart in the fresh root"
t0=$(date +%s)
status=0
# The mounts are made inside the new namespace and die with it, whichever
# way the quick start ends. A bound against a hang.
$sudo timeout --kill-after=10 1200 unshare --mount --propagation private sh -euc '
  root=$1 clone=$2
  mount --bind /dev "$root/dev"
  mount --bind /dev/pts "$root/dev/pts"
  mount --bind /proc "$root/proc"
  exec chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    sh -c "cd $clone && ./scripts/quickstart" </dev/null
' fresh "$root" "$clone" >"$out" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  echo "!! the quick start failed on the fresh root (exit $status); its last lines:"
  tail -n 40 "$out"
  exit 1
fi
tail -n 6 "$out"
# What the quick start promises: both programs, and the card's image.
for f in build/quickstart/cli/velkar build/quickstart/sim/velkar-sim build/quickstart/card.bin; do
  [ -s "$root$clone/$f" ] || { echo "!! the quick start passed but made no $f"; exit 1; }
done
echo "the quick start passed on the fresh root in $(( $(date +%s) - t0 )) s"
