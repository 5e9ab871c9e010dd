#!/usr/bin/env bash
# The model test's mutation check. For each mutant of tests/mutants/mutants.txt
# (or only those named on the command line): builds the library and the model test,
# and the other tests the line names, in build-mutants/NAME with -DTARN_MUTANT=NAME;
# runs the model test at its `make test` length on three seeds, with the pools'
# thread affinity off and then on (only on for a mutant marked @on), and each other
# test once; prints a table. Fails when a mutant survives the model test on two
# seeds of three with either.
#   MUTANT_SEEDS="1 2 3"   the seeds (three drawn at random, printed, otherwise)
#   MUTANT_AFFINITY="off on"  the model test's TARN_MODEL_AFFINITY values to run
#   MUTANT_RUN=tag         logs in build-mutants/NAME/mutant-logs-tag (runs side by side)
#   TARN_MODEL_SECONDS=20  the model test's length; JOBS=5 the build's
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
list=tests/mutants/mutants.txt
root=build-mutants
jobs=${JOBS:-5}
seconds=${TARN_MODEL_SECONDS:-20}
if [ -n "${MUTANT_SEEDS:-}" ]; then
  read -r -a seeds <<<"$MUTANT_SEEDS"
else
  seeds=($(od -An -N24 -tu8 /dev/urandom))
fi
[ "${#seeds[@]}" -eq 3 ] || { echo "MUTANT_SEEDS: three seeds, not '${seeds[*]}'" >&2; exit 2; }
read -r -a affinities <<<"${MUTANT_AFFINITY:-off on}"
echo "mutants: seeds 1 2 3 = ${seeds[*]} (MUTANT_SEEDS=\"${seeds[*]}\" runs them again), model test ${seconds} s"

wanted=" $* "
names=()
rows=()
status=0
# Read whole first: the list may be edited while a run goes on.
mapfile -t lines <"$list"
for line in "${lines[@]}"; do
  read -r name rest <<<"$line" || true
  case "$name" in ''|'#'*) continue ;; esac
  # ?NAME: a fault in a window the model test reaches only by chance: reported,
  # and its survival does not fail the check.
  chance=0
  if [[ "$name" == '?'* ]]; then
    chance=1
    name=${name#?}
  fi
  [ $# -eq 0 ] || [[ "$wanted" == *" $name "* ]] || continue
  if ! grep -rqs --include='*.cpp' --include='*.h' "TARN_MUTANT_${name}\b" tarndbmgr; then
    echo "mutant $name: no #ifdef TARN_MUTANT_$name in tarndbmgr/" >&2
    status=1
    rows+=("$(printf '%-28s %-26s %-26s %s' "$name" "not in the code" "" "-")")
    continue
  fi
  others=()
  # @on: a fault of the thread-affinity path, which only pools with it on reach.
  # ?on: with affinity on, returns take another path, and the fault lies in a
  # window of a few instructions of it: reported, as a ? mutant is, with it on.
  modes=("${affinities[@]}")
  chance_on=$chance
  for word in $rest; do
    case "$word" in
      +*) others+=("${word#+}") ;;
      @on) modes=(on) ;;
      '?on') chance_on=1 ;;
      *) break ;;
    esac
  done
  dir=$root/$name
  logs=$dir/mutant-logs${MUTANT_RUN:+-$MUTANT_RUN}
  mkdir -p "$logs"
  echo "== $name: building pool_model_test ${others[*]}"
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARN_MUTANT="$name" -DTARN_BUILD_BENCH=OFF \
          -DTARN_BUILD_TOOLS=OFF -DTARN_PROMETHEUS=OFF >"$logs/configure.log"
  fi
  if ! cmake --build "$dir" -j "$jobs" --target pool_model_test "${others[@]}" >"$logs/build.log" 2>&1; then
    tail -n 20 "$logs/build.log" >&2
    echo "mutant $name: the build failed ($logs/build.log)" >&2
    status=1
    rows+=("$(printf '%-28s %-26s %-26s %s' "$name" "build failed" "" "-")")
    continue
  fi
  # One column per affinity setting; "-" where the mutant is not run with it.
  declare -A column=([off]="-" [on]="-")
  for mode in "${modes[@]}"; do
    killed=()
    survived=0
    for i in 0 1 2; do
      seed=${seeds[$i]}
      log=$logs/model-$mode-$((i + 1)).log
      # A fault may leave borrowers asleep for ever: the test's own watchdog ends it,
      # and this limit ends anything else.
      if TARN_MODEL_SEED=$seed TARN_MODEL_SECONDS=$seconds TARN_MODEL_AFFINITY=$mode timeout $((seconds * 3 + 60)) \
           "$dir/tests/pool_model_test" >"$log" 2>&1; then
        survived=$((survived + 1))
      else
        killed+=("$((i + 1))")
        grep -m1 -E 'round [0-9]+ \(|HANG|FATAL|Segmentation|Aborted' "$log" | cut -c1-300 | sed "s/^/   $mode: /" || true
      fi
    done
    cell="${#killed[@]}/3"
    [ "${#killed[@]}" -eq 0 ] || cell="$cell (${killed[*]})"
    by_chance=$chance
    [ "$mode" != on ] || by_chance=$chance_on
    if [ "$survived" -ge 2 ] && [ "$by_chance" -eq 1 ]; then
      cell="$cell by chance"
    elif [ "$survived" -ge 2 ]; then
      status=1
      cell="$cell SURVIVES"
    fi
    column[$mode]=$cell
  done
  by_others=()
  for t in "${others[@]}"; do
    if ! timeout 300 "$dir/tests/$t" --gtest_brief=1 >"$logs/$t.log" 2>&1; then
      by_others+=("$t")
    fi
  done
  row=$(printf '%-28s %-26s %-26s %s' "$name" "${column[off]}" "${column[on]}" "${by_others[*]:-none}")
  echo "   $row"
  rows+=("$row")
done

echo
printf '%-28s %-26s %-26s %s\n' "mutant" "model test, affinity off" "model test, affinity on" "killed by other tests"
for row in "${rows[@]}"; do echo "$row"; done
[ "$status" -eq 0 ] && echo "every mutant killed" || echo "FAIL: a mutant survived, or did not build"
exit $status
