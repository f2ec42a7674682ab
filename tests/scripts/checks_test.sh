#!/usr/bin/env bash
# The source checks (scripts/check-*) run on small planted trees: each must refuse the fault it
# guards against, name the file, and pass the look-alikes that are fine.
# Usage: checks_test.sh REPO_ROOT
set -uo pipefail
repo=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# tree NAME: a fresh tree with the real layer table and format style; files come from plant.
tree() {
  local t=$work/$1
  rm -rf "$t"
  mkdir -p "$t/src"
  cp "$repo/src/layers.txt" "$t/src/"
  cp "$repo/.clang-format" "$t/"
  echo "$t"
}
# plant TREE PATH TEXT: writes one file of the tree.
plant() {
  mkdir -p "$(dirname "$1/$2")"
  printf '%s\n' "$3" >"$1/$2"
}
# expect WANTED_STATUS WANTED_OUTPUT NAME COMMAND...: runs a check, holds its status and output.
expect() {
  local want=$1 grep_for=$2 name=$3 out rc
  shift 3
  out=$("$@" 2>&1)
  rc=$?
  if [ "$rc" != "$want" ] || ! grep -qF -- "$grep_for" <<<"$out"; then
    echo "FAIL $name: status $rc (wanted $want), output lacks '$grep_for':"
    echo "$out" | sed 's/^/    /'
    failed=1
  else
    echo "ok   $name"
  fi
}

# check-banned: every member of a banned family in every spelling, named with the family's
# reason; members and other namespaces of the same names are not the C library's.
t=$(tree banned)
while IFS='|' read -r name why line; do
  plant "$t" src/core/a.cpp "void f() { $line }"
  expect 1 "src/core/a.cpp:1:void f() { $line }   [$why]" "check-banned refuses $name" \
    "$repo/scripts/check-banned" "$t"
done <<'CASES'
system|a shell|system("ls");
std::system|a shell|std::system("ls");
::system|a shell|::system("ls");
spaced std::system|a shell|int r = std::system ("ls");
popen|a shell|FILE* p = popen("ls", "r");
::popen|a shell|FILE* p = ::popen("ls", "r");
pclose|a shell|pclose(p);
sprintf|no bound|sprintf(buf, "%d", 1);
vsprintf|no bound|vsprintf(buf, "%d", args);
std::sprintf|no bound|std::sprintf(buf, "%d", 1);
strcpy|no bound|strcpy(a, b);
stpcpy|no bound|char* e = stpcpy(a, b);
strcat|no bound|std::strcat(a, b);
strncat|no bound|strncat(a, b, sizeof a);
strncpy|no bound|strncpy(a, b, sizeof a);
gets|no bound|gets(line);
std::regex|no time bound|std::regex r("a+");
std::wregex|no time bound|std::wregex r(L"a+");
std::regex_search|no time bound|bool m = std::regex_search(s, r);
CASES
plant "$t" src/core/a.cpp '#include <regex>'
expect 1 "src/core/a.cpp:1:#include <regex>   [no time bound]" "check-banned refuses <regex>" \
  "$repo/scripts/check-banned" "$t"
t=$(tree banned-fine)
plant "$t" src/core/a.cpp 'void f() { p.system(); q->system(); ec = boost::system::error_code(); my::system(); std::filesystem::path x; }'
plant "$t" src/core/b.cpp 'void g() { snprintf(b, n, "%d", 1); fmt::sprintf("%d", 1); std::fgets(b, n, f); x.gets(); range_gets(); my_strcpy(a, b); strcat_s(a, n, b); p->popen(); std::string regex_text; }'
expect 0 "no banned calls" "check-banned passes look-alikes" "$repo/scripts/check-banned" "$t"
expect 2 "no src folder" "check-banned refuses a tree without sources" "$repo/scripts/check-banned" "$work"

# check-layers: an include of a layer above, and any include that climbs out of its folder.
while IFS='|' read -r name line; do
  t=$(tree "layers-$name")
  plant "$t" src/store/a.cpp "$line"
  expect 1 src/store/a.cpp "check-layers refuses $name" "$repo/scripts/check-layers" "$t"
done <<'CASES'
a layer above|#include "net/http.hpp"
a climb|#include "../net/http.hpp"
a climb inside a path|#include "store/../net/http.hpp"
a climb in angle brackets|#include <../net/http.hpp>
a climb to the same layer|#include "../store/db.hpp"
CASES
t=$(tree layers-fine)
plant "$t" src/store/a.cpp $'#include "store/db.hpp"\n#include "core/ids.hpp"\n#include "db.hpp"\n#include <vector>'
expect 0 "every layer includes only" "check-layers passes includes of its own and lower layers" \
  "$repo/scripts/check-layers" "$t"
expect 2 "no src/layers.txt" "check-layers refuses a tree without the layer table" \
  "$repo/scripts/check-layers" "$work"

# check-format: a misformatted file, a formatted one, and no clang-format at all.
t=$(tree format-bad)
plant "$t" src/core/a.cpp 'int  f( ) {return 1;}'
expect 1 src/core/a.cpp "check-format refuses a misformatted file" "$repo/scripts/check-format" "$t"
t=$(tree format-fine)
plant "$t" src/core/a.cpp $'int f() {\n  return 1;\n}'
expect 0 "every C++ file is formatted" "check-format passes a formatted file" "$repo/scripts/check-format" "$t"
expect 2 "not found" "check-format fails when CLANG_FORMAT names no program" \
  env CLANG_FORMAT=/nonexistent/clang-format "$repo/scripts/check-format" "$t"
# A PATH with every tool the script uses but clang-format.
mkdir -p "$work/bin"
for tool in bash env dirname git find xargs nproc sed sort grep; do
  ln -sf "$(command -v "$tool")" "$work/bin/$tool"
done
expect 2 "not found" "check-format fails when clang-format is not installed" \
  env -u CLANG_FORMAT PATH="$work/bin" "$repo/scripts/check-format" "$t"
t=$(tree format-empty)
expect 2 "no C++ files" "check-format fails on a tree without C++ files" "$repo/scripts/check-format" "$t"

exit $failed
