# The C and C++ sources as .clang-format has them: a file that clang-format
# would change fails the step, with the files named. (Debian 12's
# clang-format 14; a newer one may format a few constructs differently.)
set -euo pipefail
. scripts/lib.sh
need_pkgs "${VELKAR_PKGS_FORMAT[@]}"
mapfile -t files < <(git ls-files '*.c' '*.cpp' '*.h' '*.hpp' ':!fuzz/corpus')
[ ${#files[@]} -gt 0 ] || { echo "no sources found (not a git checkout?)"; exit 1; }
bad=()
for f in "${files[@]}"; do
  clang-format --dry-run --Werror "$f" >/dev/null 2>&1 || bad+=("$f")
done
if [ ${#bad[@]} -gt 0 ]; then
  echo "not formatted (run clang-format -i on them):"
  printf '  %s\n' "${bad[@]}"
  exit 1
fi
echo "${#files[@]} files formatted as .clang-format says"
