# The Debian package, installed into a scratch root and used from there: a C
# program built with pkg-config, the examples built with find_package, the
# Python binding's tests and the Python example, the tools and their man
# pages. Everything that talks to a reader talks to the packaged velkar-sim.
set -euo pipefail
# Failures inside $(...) count too.
shopt -s inherit_errexit
. scripts/lib.sh
need_base
# dpkg-shlibdeps works out the package's dependencies; CPack needs `file` for it.
need_pkgs dpkg-dev file

build=build/package
# The package is built with the prefix it installs to, so the library lands
# in the multiarch directory. Warnings are errors in the ci build; here the
# optimizer's extra (and with g++ 12 partly spurious) warnings are left as
# warnings.
cmake --preset release -B "$build" -DCMAKE_INSTALL_PREFIX=/usr \
  -DVELKAR_BUILD_TESTS=OFF -DVELKAR_WERROR=OFF >/dev/null
cmake --build "$build" -j "$(jobs)"
rm -rf "$build/dist"
(cd "$build" && cpack -G DEB -B "$PWD/dist" >/dev/null)
debs=("$build"/dist/velkar_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "expected one .deb, found: ${debs[*]}"; exit 1; }
deb=${debs[0]}
echo "== $deb"
dpkg-deb --field "$deb" Package Version Architecture Depends

ma=$(gcc -print-multiarch)
contents=$(dpkg-deb --contents "$deb" | awk '{print $6}')
for f in \
  ./usr/lib/$ma/libvelkar.so.0 ./usr/lib/$ma/libvelkar.so ./usr/lib/$ma/libvelkar.a \
  ./usr/include/velkar.h ./usr/lib/$ma/pkgconfig/velkar.pc \
  ./usr/lib/$ma/cmake/velkar/velkarConfig.cmake \
  ./usr/lib/$ma/cmake/velkar/velkarConfigVersion.cmake \
  ./usr/bin/velkar ./usr/bin/velkar-sim \
  ./usr/share/man/man1/velkar.1 ./usr/share/man/man1/velkar-sim.1 \
  ./usr/share/doc/velkar/examples/60-velkar.rules ./usr/share/doc/velkar/README.Debian \
  ./usr/lib/python3/dist-packages/velkar/__init__.py \
  ./usr/lib/python3/dist-packages/velkar/_installed.py; do
  grep -qxF -- "$f" <<<"$contents" || { echo "missing from the package: $f"; exit 1; }
done

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg -x "$deb" "$root/fs"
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
  page=$prefix/share/man/man1/$tool.1
  words=$(help_words "$prefix/bin/$tool" | sort -u)
  [ -n "$words" ] || { echo "$tool --help lists nothing"; exit 1; }
  for w in $words; do
    grep -qF -- "${w//-/\\-}" "$page" || { echo "$page does not describe $w"; exit 1; }
  done
  echo "$tool: $(wc -w <<<"$words") options and subcommands, all in $tool.1"
done
