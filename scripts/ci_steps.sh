# Sourced by the build and test scripts: runs the steps of a run and, when a run records them
# (scripts/test.sh calls ci_begin), keeps each step's wall and CPU time (user + sys of every process
# the step waited for) and prints them as a table when the run ends, so that each change to the
# build shows its cost. Without ci_begin, ci_step only runs its command.
#
#   ci_begin                       record this run (a table at exit, logs in $CORVANE_CI_LOG_DIR)
#   ci_step NAME COMMAND...        run COMMAND as step NAME; its status is the step's
#   ci_step_bg NAME COMMAND...     the same in the background, output kept in the step's log and
#                                  shown when ci_wait collects it
#   ci_wait                        wait for the background steps; fails if any of them failed
#   ci_note TEXT                   a line printed below the table (test counts)
#   ci_log NAME                    the log of step NAME (foreground steps are copied there too)

ci_slug() {
  local s=${1//[^A-Za-z0-9._-]/_}
  echo "${s//__/_}"
}

ci_log() {
  echo "${CORVANE_CI_LOG_DIR:-/dev/null}/$(ci_slug "$1").log"
}

# Seconds as minutes with two decimals.
ci_minutes() {
  awk -v s="$1" 'BEGIN { printf "%.2f", s / 60 }'
}

# CI_CPU: the CPU seconds of this shell and of the children it waited for (the `times` builtin,
# which must run in this very process, not in a command substitution: a subshell counts from zero).
ci_cpu_seconds() {
  local file
  file=$(mktemp)
  times >"$file"
  CI_CPU=$(awk '{ for (i = 1; i <= NF; i++) { split($i, p, "m"); sub("s", "", p[2]); t += p[1] * 60 + p[2] } }
                END { printf "%.2f", t }' "$file")
  rm -f "$file"
}

# The compiler cache's hits and misses so far ("hits misses"; "- -" without ccache). The counters
# are the cache's: steps that run side by side share them.
ci_ccache_counts() {
  if command -v ccache >/dev/null 2>&1; then
    ccache --print-stats 2>/dev/null |
      awk '$1 == "direct_cache_hit" || $1 == "preprocessed_cache_hit" { h += $2 } $1 == "cache_miss" { m += $2 }
           END { printf "%d %d", h, m }'
  else
    echo "- -"
  fi
}

# Runs "$@" in a subshell of its own, so that its CPU time is that subshell's alone, and appends
# "name<TAB>wall<TAB>cpu<TAB>status<TAB>ccache hits<TAB>ccache misses<TAB>start" to the run's
# record when it ends; the table lists the steps by their start.
ci_run_timed() {
  local name=$1; shift
  (
    # Steps inside this one (a script that records steps of its own) show indented below it.
    depth=${CORVANE_CI_DEPTH:-0}
    export CORVANE_CI_DEPTH=$((depth + 1))
    start=$EPOCHREALTIME
    read -r hits0 misses0 <<<"$(ci_ccache_counts)"
    set +e
    "$@"
    rc=$?
    wall=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }')
    read -r hits1 misses1 <<<"$(ci_ccache_counts)"
    if [ "$hits0" != - ]; then
      hits=$((hits1 - hits0)) misses=$((misses1 - misses0))
    else
      hits=- misses=-
    fi
    ci_cpu_seconds
    if [ -n "${CORVANE_CI_TIMING:-}" ]; then
      printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$(printf '%*s' $((2 * depth)) '')$name" "$wall" "$CI_CPU" \
        "$rc" "$hits" "$misses" "$start" >>"$CORVANE_CI_TIMING"
    fi
    exit $rc
  )
}

ci_step() {
  local name=$1; shift
  if [ -z "${CORVANE_CI_TIMING:-}" ]; then
    "$@"
    return
  fi
  local rc=0
  echo "== step: $name"
  ci_run_timed "$name" "$@" > >(tee -a "$(ci_log "$name")") 2>&1 || rc=$?
  # The tee's output reaches the terminal before the next step speaks.
  wait $! 2>/dev/null || true
  return $rc
}

CI_BG_PIDS=()
CI_BG_NAMES=()
ci_step_bg() {
  local name=$1; shift
  echo "== step (in the background): $name"
  ci_run_timed "$name" "$@" >>"$(ci_log "$name")" 2>&1 </dev/null &
  CI_BG_PIDS+=($!)
  CI_BG_NAMES+=("$name")
}

ci_wait() {
  local i rc=0 failed=()
  for i in "${!CI_BG_PIDS[@]}"; do
    if ! wait "${CI_BG_PIDS[$i]}"; then failed+=("${CI_BG_NAMES[$i]}"); fi
    echo "== step (from the background): ${CI_BG_NAMES[$i]}"
    cat "$(ci_log "${CI_BG_NAMES[$i]}")"
  done
  CI_BG_PIDS=()
  CI_BG_NAMES=()
  if [ ${#failed[@]} -gt 0 ]; then
    echo "== failed: ${failed[*]}" >&2
    rc=1
  fi
  return $rc
}

ci_note() {
  if [ -n "${CORVANE_CI_TIMING:-}" ]; then echo "$*" >>"$CORVANE_CI_TIMING.notes"; fi
}

ci_print_table() {
  local record=$CORVANE_CI_TIMING total_wall
  total_wall=$(awk -v a="$CI_RUN_START" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }')
  echo
  echo "== time per step (minutes; CPU = user + sys of the step's processes; compiler cache hits/misses"
  echo "   while the step ran, shared with the steps beside it)"
  printf '%-44s %6s %8s %8s %13s  %s\n' step start wall CPU "ccache h/m" status
  if [ -f "$record" ]; then
    sort -t$'\t' -k7,7n "$record" |
      awk -F'\t' -v t0="$CI_RUN_START" '{ printf "%-44s %6.1f %8.2f %8.2f %13s  %s\n", $1, ($7 - t0) / 60, $2 / 60, $3 / 60,
                                           $5 "/" $6, ($4 == 0 ? "ok" : "failed (" $4 ")") }'
  fi
  ci_cpu_seconds
  printf '%-44s %6s %8s %8s\n' "whole run" "" "$(ci_minutes "$total_wall")" "$(ci_minutes "$CI_CPU")"
  echo "   $(nproc) cores for this run, load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
  if [ -f "$record.notes" ]; then cat "$record.notes"; fi
}

ci_begin() {
  CORVANE_CI_LOG_DIR=${CORVANE_CI_LOG_DIR:-$ROOT/build-ci}
  rm -rf "$CORVANE_CI_LOG_DIR"
  mkdir -p "$CORVANE_CI_LOG_DIR"
  CORVANE_CI_TIMING=$CORVANE_CI_LOG_DIR/steps.tsv
  export CORVANE_CI_LOG_DIR CORVANE_CI_TIMING
  CI_RUN_START=$EPOCHREALTIME
  trap ci_print_table EXIT
}
