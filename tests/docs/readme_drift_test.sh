#!/usr/bin/env bash
# The English and the Chinese README must name the same commands, the same ports and the
# same sections, so that an edit to one of them cannot leave the other behind unnoticed.
#   readme_drift_test.sh EN_README ZH_README SECTIONS
# SECTIONS lists the sections in order, one a line: "## English heading|## 中文标题".
set -euo pipefail
export LC_ALL=C.UTF-8
en=$1 zh=$2 sections=$3

# Markdown outside fenced code blocks, and the lines inside them, apart.
prose() { awk '/^ *```/ { block = !block; next } !block' "$1"; }

# Commands: code-block lines that follow a "$ " prompt or stand in a block marked sh, and
# inline code spans that start with a program the READMEs tell users to run (after any
# VAR=value words).
commands() {
  awk '/^ *```/ { if (block) block = 0; else { block = 1; sh = ($0 ~ /```(sh|shell|bash)$/) } next }
       block { sub(/^ +/, ""); if (sub(/^\$ /, "") || sh) print }' "$1"
  prose "$1" | grep -oP '`[^`]+`' | tr -d '`' |
    grep -P '^([A-Z_]+=\S* )*(scripts/|bench/|build\S*/|(cmake|ctest|curl|nc|printf|podman|docker|kubectl|skopeo|sudo|apt|apt-get|dpkg|tar|sha256sum|man|git|npm)( |$))' || true
}

# Ports: a number after "port", "ports", "端口" or a colon, or before "端口".
ports() {
  grep -oP '(?:\b[Pp]orts?\s+|端口\s*|:)\K[0-9]{4,5}\b|\b[0-9]{4,5}(?=\s*端口)' "$1" || true
}

headings() { prose "$1" | grep -E '^#{1,6} ' || true; }

failed=0
compare() {  # compare WHAT EN_LIST ZH_LIST
  if ! diff -u --label "$en" --label "$zh" <(echo "$2") <(echo "$3"); then
    echo "the READMEs differ in their $1 (- only in $en, + only in $zh)"
    failed=1
  fi
}
compare commands "$(commands "$en" | sort -u)" "$(commands "$zh" | sort -u)"
compare ports "$(ports "$en" | sort -u)" "$(ports "$zh" | sort -u)"
compare "sections (as $sections lists them)" "$(cut -d'|' -f1 "$sections")" "$(headings "$en")"
compare "sections (as $sections lists them)" "$(cut -d'|' -f2 "$sections")" "$(headings "$zh")"

echo "commands: $(commands "$en" | sort -u | wc -l), ports: $(ports "$en" | sort -u | xargs), sections: $(wc -l <"$sections")"
exit "$failed"
