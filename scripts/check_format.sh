#!/usr/bin/env bash
# Fails when a C++ file of the tree is not laid out as the root .clang-format says.
#
# Usage: check_format.sh              checks the tree this script belongs to
#        check_format.sh --self-test  checks that a misplaced brace in a small generated tree fails the check
#
# Only the clang-format that scripts/deps.sh installs is used: other versions lay some lines out differently.
# To mend what it reports: `git clang-format` for changed lines, or `clang-format-14 -i FILE`.
set -euo pipefail
tool=${CLANG_FORMAT:-clang-format-14}
command -v "$tool" >/dev/null || { echo "check_format: $tool is missing (scripts/deps.sh installs it)" >&2; exit 1; }

# The C++ files under the current folder, NUL-separated: those git knows of (tracked or new, not ignored) in a
# checkout, every one outside build folders otherwise.
cxx_files() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard -- '*.cpp' '*.cc' '*.c' '*.h' '*.hpp' '*.inl' |
      while IFS= read -r -d '' f; do [[ -f $f ]] && printf '%s\0' "$f"; done
  else
    find . \( -name build -o -name 'build-*' \) -prune -o -type f \
      \( -name '*.cpp' -o -name '*.cc' -o -name '*.c' -o -name '*.h' -o -name '*.hpp' -o -name '*.inl' \) -print0
  fi
}

# check DIR: 0 when every C++ file under DIR is formatted; clang-format names each line that is not.
check() {
  (cd "$1" && cxx_files | xargs -0 -r -P "$(nproc)" -n 40 "$tool" --style=file --dry-run -Werror)
}

self_test() {
  local dir
  dir=$(mktemp -d)
  trap 'rm -rf "$dir"' RETURN
  cp "$(dirname "$0")/../.clang-format" "$dir/"
  printf 'int Answer() { return 42; }\n' >"$dir/good.cpp"
  check "$dir" || { echo "check_format self-test: a formatted file was refused" >&2; return 1; }
  printf 'int Answer()\n{\n    return 42;\n}\n' >"$dir/bad.cpp"
  if check "$dir" 2>/dev/null; then echo "check_format self-test: a file that is not formatted passed" >&2; return 1; fi
  echo "check_format self-test: ok"
}

if [[ ${1:-} == --self-test ]]; then
  self_test
else
  check "$(cd "$(dirname "$0")/.." && pwd)" || {
    echo "check_format: the files above are not formatted (git clang-format, or $tool -i FILE)" >&2
    exit 1
  }
  echo "check_format: every C++ file is formatted"
fi
