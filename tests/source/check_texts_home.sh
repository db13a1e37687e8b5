#!/usr/bin/env bash
# Every operator text lives in texts/ (the Russian source texts) or in the one texts file of the
# front end that alone uses it (Progr_1/, station/, cli/, app/, startup/), and reaches po/en.po
# from there. This check fails when any other C++ source file of the product holds Cyrillic, in
# code or in a comment, and when a front-end folder has more than one texts file. The dump's
# heading is part of the dump file's format and stays where the dump is written.
#
# Usage: check_texts_home.sh SOURCE_DIR [PENDING_PATH...]
# A PENDING_PATH (a folder or a file) is one whose texts have not yet moved to their home: it is
# skipped, and it must still hold Cyrillic, so that the entry goes once the move is done.
set -euo pipefail
export LC_ALL=C
cd "$1"
shift
pending=("$@")

# Cyrillic (U+0400 to U+04FF) as its UTF-8 bytes, whatever the locale.
readonly cyrillic='[\xD0-\xD3][\x80-\xBF]'
readonly front_ends='Progr_1 station cli app startup'

is_pending() {
  local path=$1 entry
  for entry in "${pending[@]}"; do
    [[ $path == "$entry" || $path == "$entry"/* ]] && return 0
  done
  return 1
}

allowed() {
  local path=$1 folder
  folder=${path%%/*}
  case $path in
    texts/*) return 0 ;;
    image/buffer_dump.cpp) return 0 ;;  # the dump file's heading
  esac
  if [[ $path == */*_texts.h || $path == */*_texts.cpp ]] && [[ $path != */*/* ]]; then
    [[ " $front_ends " == *" $folder "* ]] && return 0
  fi
  return 1
}

# Every C++ file of the product, tracked or not yet: all but the tests and the build trees.
mapfile -t files < <(find . \( -path ./tests -o -name 'build*' -o -name '.*' ! -name . \) -prune \
  -o -type f \( -name '*.cpp' -o -name '*.h' \) -print | sed 's|^\./||' | sort)

failed=0
for path in "${files[@]}"; do
  [[ -f $path ]] || continue
  if is_pending "$path" || allowed "$path"; then
    continue
  fi
  if lines=$(grep -nP "$cyrillic" "$path"); then
    echo "$path: Cyrillic outside texts/ and the front ends' texts files:" >&2
    echo "$lines" | head -5 | sed 's/^/  /' >&2
    failed=1
  fi
done

for folder in $front_ends; do
  stems=$(printf '%s\n' "${files[@]}" | grep -E "^$folder/[^/]*_texts\.(h|cpp)$" |
            sed -E 's/\.(h|cpp)$//' | sort -u || true)
  if [[ $(printf '%s' "$stems" | grep -c . || true) -gt 1 ]]; then
    echo "$folder/ has more than one texts file: ${stems//$'\n'/ }" >&2
    failed=1
  fi
done

for entry in "${pending[@]}"; do
  if ! grep -rlqP --include='*.cpp' --include='*.h' "$cyrillic" "$entry" 2>/dev/null; then
    echo "$entry: listed as pending but holds no Cyrillic any more; drop it from the list" >&2
    failed=1
  fi
done

if ((failed)); then
  exit 1
fi
echo "no Cyrillic outside texts/ and the front ends' texts files (${#files[@]} files)"
