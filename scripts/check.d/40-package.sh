# The Debian packages: built by packaging/debian/build-packages, checked by
# lintian (no error, no warning), their contents each in its package, then
# unpacked together into a scratch root and used from there: a C program
# built with pkg-config, the examples built with find_package, the Python
# binding's tests and the Python example, the tools, their man pages and
# bash completion, and the man pages of the C functions. Everything that
# talks to a reader talks to the packaged velkar-sim.
set -euo pipefail
# Failures inside $(...) count too.
shopt -s inherit_errexit
. scripts/lib.sh
need_base
# dpkg-dev assembles the packages; lintian checks them (and brings man-db,
# with which the man pages are looked up below).
need_pkgs "${VELKAR_PKGS_PACKAGING[@]}"
# pcsc-lite's headers for the PC/SC reader driver's package; pcscd and
# pyscard to use it.
need_pkgs libpcsclite-dev pcscd python3-pyscard

build=build/package
rm -rf "$build/dist"
# locked: scripts/check may be building it in the background.
locked package packaging/debian/build-packages "$build" "$build/dist"
packages=(libvelkar0 libvelkar-dev velkar python3-velkar libifd-velkar)
debs=()
for p in "${packages[@]}"; do
  found=("$build"/dist/"$p"_*.deb)
  [ ${#found[@]} -eq 1 ] && [ -f "${found[0]}" ] || { echo "expected one $p .deb, found: ${found[*]}"; exit 1; }
  debs+=("${found[0]}")
done
all=("$build"/dist/*.deb)
[ ${#all[@]} -eq ${#packages[@]} ] || { echo "unexpected packages: ${all[*]}"; exit 1; }
for deb in "${debs[@]}"; do
  echo "== $deb"
  dpkg-deb --field "$deb" Package Version Architecture Depends
done

step "lintian"
# No error and no warning; overrides carry their reasons in the packages.
if lintian --help 2>&1 | grep -q -- '--fail-on'; then
  lintian --fail-on error,warning "${debs[@]}" 2>&1 | tee "$build/dist/lintian.txt"
else
  lintian "${debs[@]}" 2>&1 | tee "$build/dist/lintian.txt"
fi
if grep -E '^[EW]: ' "$build/dist/lintian.txt" >/dev/null; then
  echo "lintian reports errors or warnings"; exit 1
fi
echo "lintian: no errors or warnings in ${#debs[@]} packages"

step "contents"
ma=$(gcc -print-multiarch)
version=$(dpkg-deb --field "${debs[0]}" Version)
upstream=${version%-*}
contents_of() { dpkg-deb --contents "$build/dist/$1"_*.deb | awk '{print $6}'; }
# Each file in the package it belongs to: the .so link only in -dev, the
# library itself only in the runtime package.
expect_in() {
  local pkg=$1 listing f
  shift
  listing=$(contents_of "$pkg")
  for f in "$@"; do
    grep -qxF -- "$f" <<<"$listing" || { echo "missing from $pkg: $f"; exit 1; }
  done
}
for p in "${packages[@]}"; do
  expect_in "$p" ./usr/share/doc/"$p"/copyright ./usr/share/doc/"$p"/changelog.Debian.gz
done
expect_in libvelkar0 ./usr/lib/$ma/libvelkar.so.0 ./usr/lib/$ma/libvelkar.so.$upstream
# The runtime package holds the library and its documents, nothing else.
extra=$(contents_of libvelkar0 | grep -v -e '/$' -e "^./usr/lib/$ma/libvelkar\.so\.0" \
  -e '^./usr/share/doc/libvelkar0/' -e '^./usr/share/lintian/overrides/libvelkar0$' || true)
[ -z "$extra" ] || { echo "libvelkar0 holds more than the library: $extra"; exit 1; }
# A manual page for every exported function and every function the header
# declares, and the overview.
functions=$( (awk '!/^#/ && NF == 2 {print $2}' api/exports.txt
  sed 's,/\*.*\*/,,' api/velkar.h | grep -oE 'VELKAR_CALL +[A-Za-z_0-9]+ *\(' | awk '{print $2}' | tr -d '(') | sort -u)
man3=()
for f in libvelkar $functions; do man3+=(./usr/share/man/man3/"$f".3.gz); done
expect_in libvelkar-dev ./usr/lib/$ma/libvelkar.so ./usr/lib/$ma/libvelkar.a ./usr/include/velkar.h \
  ./usr/lib/$ma/pkgconfig/velkar.pc ./usr/lib/$ma/cmake/velkar/velkarConfig.cmake \
  ./usr/lib/$ma/cmake/velkar/velkarConfigVersion.cmake "${man3[@]}"
# The C++ wrapper, where the tree has one.
expect_in libvelkar-dev ./usr/include/velkar.hpp
expect_in velkar ./usr/bin/velkar ./usr/bin/velkar-sim \
  ./usr/share/man/man1/velkar.1.gz ./usr/share/man/man1/velkar-sim.1.gz \
  ./usr/share/bash-completion/completions/velkar \
  ./usr/share/doc/velkar/examples/60-velkar.rules ./usr/share/doc/velkar/README.Debian
expect_in python3-velkar ./usr/lib/python3/dist-packages/velkar/__init__.py \
  ./usr/lib/python3/dist-packages/velkar/_installed.py ./usr/lib/python3/dist-packages/velkar/py.typed
# The PC/SC driver where pcsc-lite looks for serial reader drivers.
expect_in libifd-velkar ./usr/lib/pcsc/drivers/serial/libifd_velkar.so \
  ./usr/share/doc/libifd-velkar/examples/velkar.conf
# dpkg refuses to install two packages that hold the same file.
shared=$(for p in "${packages[@]}"; do contents_of "$p" | grep -v '/$'; done | sort | uniq -d)
[ -z "$shared" ] || { echo "files in more than one package: $shared"; exit 1; }
echo "contents: $(wc -w <<<"$functions") functions with manual pages, every file in one package"

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
for deb in "${debs[@]}"; do dpkg -x "$deb" "$root/fs"; done
prefix=$root/fs/usr
libdir=$prefix/lib/$ma
sim=$prefix/bin/velkar-sim
# The card's block 4 holds known bytes, which the programs must print.
runner() { python3 python/tests/simulator.py --card-block 4=00112233445566778899AABBCCDDEEFF "$@"; }
expect='^card 12345678 block 4: 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF$'
export PYTHONDONTWRITEBYTECODE=1

# Programs built here must use the unpacked library, not one elsewhere.
uses_scratch_lib() {
  local where
  where=$(ldd "$1" | awk '$1 == "libvelkar.so.0" {print $3}')
  [ "$where" = "$libdir/libvelkar.so.0" ] || { echo "$1 loads libvelkar from '$where'"; exit 1; }
}

step "pkg-config"
flags=$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs velkar)
echo "pkg-config --cflags --libs velkar: $flags"
mkdir -p "$root/pc"
cc -std=c99 -Wall -Werror -o "$root/pc/read_block" examples/c/read_block.c $flags -Wl,-rpath,"$libdir"
uses_scratch_lib "$root/pc/read_block"
runner --sim "$sim" --expect "$expect" -- "$root/pc/read_block" {device} 4
# The static archive with what `pkg-config --static` adds (the C++ run
# time, which the archive may need, depending on how it was built).
private=$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --static --libs-only-l velkar | sed 's/-lvelkar\b//')
cc -std=c99 -Wall -Werror -o "$root/pc/read_block_static" examples/c/read_block.c \
  $(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags velkar) "$libdir/libvelkar.a" $private
if ldd "$root/pc/read_block_static" | grep libvelkar >/dev/null; then
  echo "read_block_static loads a shared libvelkar"; exit 1
fi
runner --sim "$sim" --expect "$expect" -- "$root/pc/read_block_static" {device} 4

step "find_package"
cmake -S examples -B "$root/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/cmake"
uses_scratch_lib "$root/cmake/read_block"
uses_scratch_lib "$root/cmake/read_block_cpp"
if ldd "$root/cmake/read_block_static" | grep libvelkar >/dev/null; then
  echo "read_block_static loads a shared libvelkar"; exit 1
fi
for p in read_block read_block_cpp read_block_static; do
  runner --sim "$sim" --expect "$expect" -- "$root/cmake/$p" {device} 4
done

step "Python"
pydir=$prefix/lib/python3/dist-packages
PYTHONPATH=$pydir python3 python/tests/run.py --sim "$sim" --expect-under "$root/fs"
PYTHONPATH=$pydir runner --sim "$sim" --expect "$expect" -- \
  python3 examples/python/read_block.py {device} 4

step "PC/SC driver"
# The packaged driver, loaded by pcscd, on the packaged library (the driver
# has no search path of its own) with the packaged velkar-sim as the reader.
rc=0
LD_LIBRARY_PATH=$libdir /usr/bin/python3 tests/pcsc/pcscd_test.py --sim "$sim" \
  --driver "$root/fs/usr/lib/pcsc/drivers/serial/libifd_velkar.so" commands || rc=$?
[ "$rc" -eq 0 ] || [ "$rc" -eq 77 ] || exit 1

step "tools and man pages"
LD_LIBRARY_PATH=$libdir "$prefix/bin/velkar" --version
# Every long option and subcommand a tool's help offers, down through the
# subcommands, is described in its man page.
help_words() {
  local help sub
  help=$(LD_LIBRARY_PATH=$libdir "$@" --help)
  grep -o -- '--[a-z0-9][a-z0-9-]*' <<<"$help" || true
  for sub in $(awk '/^Subcommands:/ {f = 1; next} f && /^  [a-z]/ {print $1} /^$/ {f = 0}' <<<"$help"); do
    echo "$sub"
    help_words "$@" "$sub"
  done
}
for tool in velkar velkar-sim; do
  page=$prefix/share/man/man1/$tool.1.gz
  text=$(zcat "$page")
  words=$(help_words "$prefix/bin/$tool" | sort -u)
  [ -n "$words" ] || { echo "$tool --help lists nothing"; exit 1; }
  for w in $words; do
    grep -qF -- "${w//-/\\-}" <<<"$text" || { echo "$page does not describe $w"; exit 1; }
  done
  echo "$tool: $(wc -w <<<"$words") options and subcommands, all in $tool.1"
done

step "manual pages of the C functions"
# As a user looks them up: man finds each in the unpacked tree, and each
# shows the function's prototype (its type may be one of the header's own,
# as rf_image *).
for f in libvelkar $functions; do
  where=$(MANPATH=$prefix/share/man man -w 3 "$f")
  [ "$where" = "$prefix/share/man/man3/$f.3.gz" ] || { echo "man 3 $f finds '$where'"; exit 1; }
  [ "$f" = libvelkar ] && continue
  MANPATH=$prefix/share/man MANWIDTH=200 man 3 "$f" 2>/dev/null | grep -qE "^ +[a-z][a-z_ ]*[ *]$f\\(" ||
    { echo "man 3 $f shows no prototype of $f"; exit 1; }
done
echo "man 3: $(wc -w <<<"$functions") functions and libvelkar(3), each found with its prototype"

step "bash completion"
# The packaged completion against the packaged tool.
LD_LIBRARY_PATH=$libdir bash packaging/tests/test_completion.sh "$prefix/bin/velkar" \
  "$prefix/share/bash-completion/completions/velkar"
