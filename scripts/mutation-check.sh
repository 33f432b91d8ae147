#!/usr/bin/env bash
# Checks the test suite itself: makes each fault of tests/mutations.txt (one small change to a
# file under src/ that breaks one promise of the README) in a copy of the clone, builds, and
# runs the tests the row names. A fault that no test catches survived: a gap in the suite.
#
#   mutation-check.sh [--only ID,...] [--list] [-j N] [--every] [--wide] [--table FILE]
#                     [--fault-timeout S] [--test-timeout S] [--time-limit S]
#                     [--logs DIR] [--no-baseline] [--install-deps]
#
#   --only ID,...     only these rows
#   --list            list the rows and end
#   -j N              tests run at once (default 4); the build takes min(N, 8) jobs
#   --every           run all of a row's tests and name every one that fails; without it a
#                     fault's run ends at its first failed test (and a GoogleTest program
#                     that holds many cases at its first failed case)
#   --wide            every test but the soak ones for every row, not the row's own, and
#                     --every: shows which tests catch a fault, to choose a row's regex
#   --table FILE      another table (default tests/mutations.txt)
#   --fault-timeout S bound of one fault's test run (default 420); hitting it counts as unfinished
#   --test-timeout S  ctest --timeout, for tests that set none of their own (default 120)
#   --time-limit S    bound of the whole run (default 3600); rows past it are not run
#   --logs DIR        keep each fault's build and test output there
#   --no-baseline     skip the run of the rows' tests on the unchanged code
#   --install-deps    run scripts/install-deps.sh test first, as scripts/test.sh does
#
# The copy holds the clone's tracked files and untracked ones not ignored, as they are in the
# working tree; it is built once (Release, with the tests, as scripts/test.sh builds), then
# each fault is made, built incrementally, tested, and the file put back byte for byte. The
# copy and every process started here go when the script ends, however it ends. Exits 0 when
# every fault was caught; 1 when one survived, a row is stale (its text is not found exactly
# once) or invalid (the fault does not build, or its regex names no test), the tests failed
# on the unchanged code, or a run was unfinished; 2 for a wrong argument.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
table="$root/tests/mutations.txt"
only=""
list=0
jobs=4
wide=0
every=0
fault_timeout=420
test_timeout=120
time_limit=3600
logs=""
baseline=1
install_deps=0

usage() { sed -n '6,8p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
number() { [[ "$2" =~ ^[1-9][0-9]*$ ]] || { echo "$1 takes a positive number, not \"$2\"" >&2; exit 2; }; }
while (($#)); do
  case "$1" in
    --only) (($# >= 2)) || usage; only="$2"; shift 2 ;;
    --list) list=1; shift ;;
    -j) (($# >= 2)) || usage; number -j "$2"; jobs="$2"; shift 2 ;;
    -j*) number -j "${1#-j}"; jobs="${1#-j}"; shift ;;
    --every) every=1; shift ;;
    --wide) wide=1; every=1; shift ;;
    --table) (($# >= 2)) || usage; table="$(cd "$(dirname "$2")" && pwd)/$(basename "$2")"; shift 2 ;;
    --fault-timeout) (($# >= 2)) || usage; number "$1" "$2"; fault_timeout="$2"; shift 2 ;;
    --test-timeout) (($# >= 2)) || usage; number "$1" "$2"; test_timeout="$2"; shift 2 ;;
    --time-limit) (($# >= 2)) || usage; number "$1" "$2"; time_limit="$2"; shift 2 ;;
    --logs) (($# >= 2)) || usage; mkdir -p "$2"; logs="$(cd "$2" && pwd)"; shift 2 ;;
    --no-baseline) baseline=0; shift ;;
    --install-deps) install_deps=1; shift ;;
    -h | --help) sed -n '2,/^set /{/^#/p}' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1" >&2; usage ;;
  esac
done
build_jobs=$((jobs < 8 ? jobs : 8))

# ---- The table ----------------------------------------------------------------------------

ids=() promises=() files=() finds=() replaces=() regexes=()
table_errors=0
table_error() { echo "$table:$1: $2" >&2; table_errors=$((table_errors + 1)); }

# Reads the table into the arrays above, one index per row.
read_table() {
  local n=0 line key value row=-1 seen=""
  local -A has=()
  end_row() {
    ((row >= 0)) || return 0
    local k
    for k in id promise file find replace tests; do
      [[ -n "${has[$k]:-}" ]] || table_error "$n" "row ${ids[$row]:-?} has no $k"
    done
  }
  while IFS= read -r line || [[ -n "$line" ]]; do
    n=$((n + 1))
    [[ -z "${line//[[:space:]]/}" || "$line" == \#* ]] && continue
    if [[ ! "$line" =~ ^([a-z]+):(.*)$ ]]; then
      table_error "$n" "not a key: value line: $line"
      continue
    fi
    key="${BASH_REMATCH[1]}"
    value="${BASH_REMATCH[2]}"
    value="${value#"${value%%[![:space:]]*}"}"
    [[ "$value" == \|* ]] && value="${value#|}" || value="${value%"${value##*[![:space:]]}"}"
    if [[ "$key" == id ]]; then
      end_row
      row=$((row + 1))
      has=()
      [[ "$value" =~ ^[A-Za-z0-9][A-Za-z0-9-]*$ ]] || table_error "$n" "id must be letters, digits and dashes: $value"
      [[ " $seen " == *" $value "* ]] && table_error "$n" "id $value comes twice"
      seen+=" $value"
      ids[row]="$value" promises[row]="" files[row]="" finds[row]="" replaces[row]="" regexes[row]=""
      has[id]=1
      continue
    fi
    ((row >= 0)) || { table_error "$n" "$key before the first id"; continue; }
    case "$key" in
      find | replace)
        local -n joined="${key}s"
        if [[ -n "${has[$key]:-}" ]]; then joined[row]+=$'\n'"$value"; else joined[row]="$value"; fi
        unset -n joined ;;
      promise | file | tests)
        [[ -n "${has[$key]:-}" ]] && table_error "$n" "$key comes twice in row ${ids[$row]}"
        case "$key" in
          promise) promises[row]="$value" ;;
          file) files[row]="$value" ;;
          tests) regexes[row]="$value" ;;
        esac ;;
      *) table_error "$n" "unknown key $key" ;;
    esac
    has[$key]=1
  done <"$table"
  end_row
}

[[ -f "$table" ]] || { echo "no table at $table" >&2; exit 2; }
read_table
((table_errors == 0)) || { echo "the table has $table_errors error(s)" >&2; exit 1; }
((${#ids[@]})) || { echo "the table has no rows" >&2; exit 1; }

# The rows to run, as indexes.
selected=()
if [[ -n "$only" ]]; then
  IFS=, read -r -a wanted <<<"$only"
  for id in "${wanted[@]}"; do
    found=-1
    for i in "${!ids[@]}"; do [[ "${ids[$i]}" == "$id" ]] && found=$i; done
    ((found >= 0)) || { echo "no row $id (see --list)" >&2; exit 2; }
    selected+=("$found")
  done
else
  selected=("${!ids[@]}")
fi

if ((list)); then
  for i in "${selected[@]}"; do
    printf '%-32s %s\n%-32s   %s   tests: %s\n' "${ids[$i]}" "${promises[$i]}" "" "${files[$i]}" "${regexes[$i]}"
  done
  echo "${#selected[@]} rows"
  exit 0
fi

# ---- The copy, and what runs in it ------------------------------------------------------

started=$SECONDS
scratch=""
child=""  # the process group running now (timeout leads it), ended with the script
cleanup() {
  if [[ -n "$child" ]]; then
    kill -TERM -- "-$child" 2>/dev/null || true
    sleep 1
    kill -KILL -- "-$child" 2>/dev/null || true
    wait "$child" 2>/dev/null || true
    child=""
  fi
  [[ -n "$scratch" && -d "$scratch" ]] && rm -rf "$scratch"
  return 0
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# Runs a command bounded by a time, in a process group of its own (timeout makes one and,
# when the time is up, ends all of it); its output goes to a file. Sets ran_status.
bounded() {
  local seconds="$1" out="$2"
  shift 2
  timeout -k 10 "$seconds" "$@" >"$out" 2>&1 &
  child=$!
  ran_status=0
  wait "$child" || ran_status=$?
  child=""
}

if ((install_deps)); then
  if ((EUID == 0)); then "$root/scripts/install-deps.sh" test; else sudo "$root/scripts/install-deps.sh" test; fi
fi

# Inside the clone, not in /tmp: netns_run gives the scripts it runs a /tmp of their own.
mkdir -p "$root/build-mutation"
scratch="$(mktemp -d "$root/build-mutation/run.XXXXXX")"
copy="$scratch/clone"
build="$scratch/build"
log_dir="${logs:-$scratch/logs}"
mkdir -p "$copy" "$log_dir"
(cd "$root" && git ls-files -z --cached --others --exclude-standard |
  perl -0 -ne 'chomp; print "$_\0" if -e $_ || -l $_' | tar --null --no-recursion -T - -cf -) | tar -xf - -C "$copy"
# The browser test's packages, where they were installed; without them that test cannot run.
skip_tests=""
if [[ -e "$copy/tests/browser/node_modules" ]]; then
  :
elif [[ -d "$root/tests/browser/node_modules" ]]; then
  ln -s "$root/tests/browser/node_modules" "$copy/tests/browser/node_modules"
else
  skip_tests='^browser\.form_post$'
fi

# Stale rows: the file is gone, or its text is not there exactly once.
occurrences() { MUT_FIND="$2" perl -e 'local $/; open my $f, "<", $ARGV[0] or die "$ARGV[0]: $!\n"; my $t = <$f>;
  my ($n, $at) = (0, 0); while (($at = index($t, $ENV{MUT_FIND}, $at)) >= 0) { $n++; $at++ } print $n' "$1"; }
apply() { MUT_FIND="$2" MUT_REPLACE="$3" perl -e 'local $/; open my $f, "<", $ARGV[0] or die; my $t = <$f>; close $f;
  my $at = index($t, $ENV{MUT_FIND}); die "not found\n" if $at < 0;
  substr($t, $at, length $ENV{MUT_FIND}) = $ENV{MUT_REPLACE}; open $f, ">", $ARGV[0] or die; print $f $t; close $f' "$1"; }

declare -A result=() caught_by=() took=()
runnable=()
for i in "${selected[@]}"; do
  f="${files[$i]}"
  if [[ "$f" != src/* || ! -f "$copy/$f" ]]; then
    result[$i]="STALE" caught_by[$i]="no file $f under src/"
  elif [[ "${finds[$i]}" == "${replaces[$i]}" ]]; then
    result[$i]="INVALID" caught_by[$i]="the replacement is the text found"
  else
    n="$(occurrences "$copy/$f" "${finds[$i]}")"
    if ((n != 1)); then result[$i]="STALE" caught_by[$i]="its text is found $n times in $f"; else runnable+=("$i"); fi
  fi
done

echo "building a copy of the clone in $scratch (-j$build_jobs)"
cmake -S "$copy" -B "$build" -DCMAKE_BUILD_TYPE=Release -DECHO_BUILD_TESTS=ON >"$log_dir/configure.log" 2>&1 ||
  { cat "$log_dir/configure.log" >&2; echo "the copy does not configure" >&2; exit 1; }
bounded 3600 "$log_dir/build.log" cmake --build "$build" -j"$build_jobs"
((ran_status == 0)) || { tail -50 "$log_dir/build.log" >&2; echo "the unchanged copy does not build" >&2; exit 1; }
echo "built in $((SECONDS - started)) s"

# ctest's arguments: the tests named by -R REGEX or -I NUMBERS (or, --wide, every test but
# the soak ones).
ctest_args() {
  args=(--timeout "$test_timeout" -j "$jobs" --output-on-failure)
  if ((wide)); then args+=(-LE soak); else args+=("$1" "$2"); fi
  [[ -n "$skip_tests" ]] && args+=(-E "$skip_tests")
  return 0
}
# The numbers of the tests a regex names, one a line.
test_numbers() {
  ctest_args -R "$1"
  (cd "$build" && ctest -N "${args[@]}" 2>/dev/null) | sed -n 's/^ *Test *#\([0-9][0-9]*\): .*/\1/p'
}
# The tests that failed, one a line, in the order they ended, from ctest's progress lines
# ("3/9 Test #12: Name .....***Failed  0.10 sec"), which a run ended early has too.
failed_tests() {
  perl -ne 'print "$1\n" if m{^\s*\d+/\d+ Test\s+#\d+: (.*?)(?: \.+)?\s*\*\*\*}' "$1" |
    sed 's/[[:space:]]*# GetParam().*$//'
}

# Runs ctest with args in the build, bounded by the fault's time; without --every it is
# ended as soon as a test has failed. Sets ran_status and ended_early.
run_tests() {
  local out="$1"
  if ((every)); then
    bounded "$fault_timeout" "$out" bash -c 'cd "$1" && shift && exec ctest "$@"' _ "$build" "${args[@]}"
    ended_early=0
    return 0
  fi
  GTEST_FAIL_FAST=1 timeout -k 10 "$fault_timeout" bash -c 'cd "$1" && shift && exec ctest "$@"' _ "$build" \
    "${args[@]}" >"$out" 2>&1 &
  child=$!
  ended_early=0
  # Until it ends (a process that has ended but is not reaped yet shows as Z).
  while [[ -e "/proc/$child" && "$(cut -d' ' -f3 "/proc/$child/stat" 2>/dev/null)" != Z ]]; do
    if grep -q '^ *[0-9]*/[0-9]* Test *#[0-9]*: .*\*\*\*' "$out"; then
      ended_early=1
      kill -TERM -- "-$child" 2>/dev/null || true
      break
    fi
    sleep 0.2
  done
  ran_status=0
  wait "$child" || ran_status=$?
  child=""
}

numbers=""
for i in "${runnable[@]}"; do
  named="$(test_numbers "${regexes[$i]}")"
  if [[ -z "$named" ]]; then
    result[$i]="INVALID" caught_by[$i]="its tests regex names no test: ${regexes[$i]}"
  else
    numbers+="$named"$'\n'
  fi
done

# The tests must pass on the unchanged code, or a failure under a fault says nothing.
if ((baseline)); then
  # By number: a CMake regex takes too few groups to join the rows' regexes into one.
  union="$(sort -nu <<<"$numbers" | sed '/^$/d' | paste -sd, -)"
  if [[ -n "$union" ]]; then
    ctest_args -I "0,0,0,$union"
    echo "baseline: the rows' tests on the unchanged code"
    bounded "$fault_timeout" "$log_dir/baseline.log" bash -c 'cd "$1" && shift && exec ctest "$@"' _ "$build" "${args[@]}"
    if ((ran_status != 0)); then
      echo "the tests fail on the unchanged code (log: $log_dir/baseline.log):" >&2
      failed_tests "$log_dir/baseline.log" | sed 's/^/  /' >&2
      ((ran_status == 124 || ran_status == 137)) && echo "  (the run hit its bound of $fault_timeout s)" >&2
      exit 1
    fi
    echo "baseline passed in $((SECONDS - started)) s since the start"
  fi
fi

done_count=0
for i in "${runnable[@]}"; do
  done_count=$((done_count + 1))
  [[ -n "${result[$i]:-}" ]] && continue
  id="${ids[$i]}" f="${files[$i]}"
  if ((SECONDS - started >= time_limit)); then
    result[$i]="NOT RUN" caught_by[$i]="past the time limit of $time_limit s"
    continue
  fi
  t0=$SECONDS
  cp -p "$copy/$f" "$scratch/original"
  apply "$copy/$f" "${finds[$i]}" "${replaces[$i]}"
  bounded 1800 "$log_dir/$id.build.log" cmake --build "$build" -j"$build_jobs"
  if ((ran_status != 0)); then
    why="$(grep -m1 -E 'error:|Error ' "$log_dir/$id.build.log" | sed 's/^[^ ]*\/\(src\/\)/\1/' | cut -c1-160 || true)"
    result[$i]="INVALID" caught_by[$i]="the fault does not build: ${why:-see $id.build.log}"
  else
    ctest_args -R "${regexes[$i]}"
    run_tests "$log_dir/$id.test.log"
    failed="$(failed_tests "$log_dir/$id.test.log" | paste -sd' ' -)"
    if ((ended_early)); then
      result[$i]="caught" caught_by[$i]="$failed"
    elif ((ran_status == 124 || ran_status == 137)); then
      result[$i]="UNFINISHED" caught_by[$i]="the run hit its bound of $fault_timeout s${failed:+; failed so far: $failed}"
    elif ((ran_status == 0)); then
      result[$i]="SURVIVED" caught_by[$i]=""
    elif [[ -n "$failed" ]]; then
      result[$i]="caught" caught_by[$i]="$failed"
    else
      result[$i]="INVALID" caught_by[$i]="ctest failed without naming a test (see $id.test.log)"
    fi
  fi
  # Put back byte for byte, with a new time, so the next build compiles it again.
  cat "$scratch/original" >"$copy/$f"
  touch "$copy/$f"
  cmp -s "$scratch/original" "$copy/$f" || { echo "could not put $f back" >&2; exit 1; }
  took[$i]=$((SECONDS - t0))
  printf '[%d/%d] %-32s %-10s %4s s  %s\n' "$done_count" "${#runnable[@]}" "$id" "${result[$i]}" "${took[$i]}" \
    "${caught_by[$i]}"
done

# ---- The report --------------------------------------------------------------------------

echo
printf '%-32s %-10s %6s  %s\n' "fault" "result" "time" "caught by / why"
declare -A totals=()
for i in "${selected[@]}"; do
  r="${result[$i]}"
  totals[$r]=$((${totals[$r]:-0} + 1))
  printf '%-32s %-10s %6s  %s\n' "${ids[$i]}" "$r" "${took[$i]:+${took[$i]} s}" "${caught_by[$i]}"
done
echo
survivors=0
for i in "${selected[@]}"; do
  [[ "${result[$i]}" == SURVIVED ]] || continue
  ((survivors++ == 0)) && echo "survived (no test keeps these promises):"
  printf '  %-30s %s  [%s]\n' "${ids[$i]}" "${promises[$i]}" "${regexes[$i]}"
done
summary=""
for r in caught SURVIVED STALE INVALID UNFINISHED "NOT RUN"; do
  [[ -n "${totals[$r]:-}" ]] && summary+="${summary:+, }${totals[$r]} ${r,,}"
done
mode=""
((every)) && mode=", --every"
((wide)) && mode=", --wide"
echo "${#selected[@]} faults: $summary; $((SECONDS - started)) s in all (-j$jobs$mode)"
[[ -n "$logs" ]] && echo "logs in $logs"
for r in SURVIVED STALE INVALID UNFINISHED "NOT RUN"; do
  [[ -n "${totals[$r]:-}" ]] && exit 1
done
exit 0
