#!/usr/bin/env bash
# Field sweep: one-field changes of the shipped scene files, each loaded and played for a few frames on
# the device with the validation layer. scripts/field-sweep.sh --help says how.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  cat <<'EOF'
Usage: scripts/field-sweep.sh [--files simple,medium,high] [--records K] [--seed S] [--limit N]
                              [--frames F] [--jobs J] [--out DIR] [--timeout S]

For each scene file named (build/assets/<name>_bc7.qar; all three by default), takes every field of K
records of each record kind (the first, the last and others chosen by the seed) and each of its edge
values, as "qar_field list" gives them (tools/qarwriter/QarFields.h holds the fields and values, the
same list the record-aware fuzzer uses). Each case is the shipped file with that one field changed in
place (the header and its digest stay as they are, as in the end-to-end corrupt-scene test), in an
asset folder of its own, started as a Custom run at 160x90 of the file's pipeline by qar_field_play and
played for F frames (the benchmark itself has no setting that stops after a few frames), with
MW_VULKAN_VALIDATION=1 on lavapipe, under xvfb-run when there is no display.

Each case prints one line with its outcome:
  refused    start-up failed; the first error line of the log is shown (a refusal must name its record)
  played     every frame was played; "errors" counts error lines logged, "validation" the layer's messages
  ended      the run ended itself before the last frame (its error line shown)
  crash      a signal, or a sanitizer report (its first frames shown)
  hang       aborted at the time limit
and the totals, per file and in all: cases, refused, played, ended, crashes, hangs, validation messages,
sanitizer lines, and every refusal message with its count. Exit status 1 when a case crashed, hung,
gave a validation message or a sanitizer line, or was played with an error line logged.

Options:
  --files LIST     comma-separated subset of simple,medium,high
  --records K      records of each kind (default 1)
  --seed S         seed of the record choice (default 1)
  --limit N        at most N cases per file, evenly spread over its list (default: all)
  --frames F       frames to play (default 12)
  --jobs J         cases at a time (default 4)
  --out DIR        output folder (default <build dir>/field-sweep/<date-time>); one folder per case,
                   kept for the cases that did not end as refused or played cleanly
  --timeout S      seconds a case may take (default 600)
  -h, --help       this text

Environment: BUILD_DIR selects the build (default build; e.g. build-asan configured with -DMW_SANITIZE=ON
-DMW_SANITIZE_DEVICE_TESTS=ON); it must hold qar_field, qar_field_play and the scene files. A sanitizer
build gets halt-and-abort defaults for ASan and UBSan and testing/lsan-driver.supp for the driver's leaks.
The plain build's crashes are run once more under gdb for the top of their stack.
EOF
}

files=simple,medium,high
records=1
seed=1
limit=0
frames=12
jobs=4
out=
timeout=600
while [ $# -gt 0 ]; do
  case "$1" in
    --files) files=$2; shift 2 ;;
    --records) records=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --limit) limit=$2; shift 2 ;;
    --frames) frames=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --timeout) timeout=$2; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "field-sweep.sh: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
done
for n in "$records" "$seed" "$limit" "$frames" "$jobs" "$timeout"; do
  [[ $n =~ ^[0-9]+$ ]] || { echo "field-sweep.sh: '$n' is not a number" >&2; exit 2; }
done

buildDir=${BUILD_DIR:-build}
[[ $buildDir = /* ]] || buildDir="$root/$buildDir"
tool="$buildDir/tools/qarwriter/qar_field"
play="$buildDir/tools/qarwriter/qar_field_play"
for f in "$tool" "$play"; do
  [ -x "$f" ] || { echo "field-sweep.sh: $f is not built (cmake --build $buildDir --target qar_field qar_field_play)" >&2; exit 2; }
done

# Under one X server for the whole sweep.
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" "$0" --files "$files" --records "$records" \
    --seed "$seed" --limit "$limit" --frames "$frames" --jobs "$jobs" --out "$out" --timeout "$timeout"
fi

out=${out:-$buildDir/field-sweep/$(date +%Y%m%d-%H%M%S)}
mkdir -p "$out"
out=$(cd "$out" && pwd)

sanitized=0
if ldd "$play" | grep -q 'libasan\|libubsan'; then
  sanitized=1
fi
icd=(/usr/share/vulkan/icd.d/lvp_icd*.json)
export VK_ICD_FILENAMES=${VK_ICD_FILENAMES:-${icd[0]}}
export LP_NUM_THREADS=${LP_NUM_THREADS:-2}
export MESA_SHADER_CACHE_DIR=${MESA_SHADER_CACHE_DIR:-$out/mesa-shader-cache}
export MW_VULKAN_VALIDATION=1
if [ "$sanitized" = 1 ]; then
  export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
  export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
  export LSAN_OPTIONS="suppressions=$root/testing/lsan-driver.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
fi

sanitizerPattern='ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:|SUMMARY: (Address|Undefined|Leak)Sanitizer'

# One case: <file> <pipeline> <case number> <description>. Writes <case folder>/result, one line:
# outcome<TAB>validation<TAB>sanitizer lines<TAB>detail
runCase() {
  local name=$1 pipeline=$2 number=$3 dir="$out/$1/$3"
  mkdir -p "$dir/assets"
  if ! "$tool" apply "$buildDir/assets/${name}_bc7.qar" "$number" "$dir/assets/${name}_bc7.qar" > /dev/null \
    2> "$dir/apply.txt"; then
    printf 'tool\t0\t0\t%s\n' "$(head -n 1 "$dir/apply.txt")" > "$dir/result"
    return
  fi
  local rc=0
  (cd "$dir" && timeout -k 10 "$timeout" "$play" "$dir/assets" "$pipeline" "$frames" > log.txt 2>&1) || rc=$?
  local validation sanitizer outcome detail
  validation=$(grep -c '^Vulkan validation:' "$dir/log.txt" || true)
  sanitizer=$(grep -cE "$sanitizerPattern" "$dir/log.txt" || true)
  firstError() { grep -m 1 -oE '\[(FATAL )?ERROR\].*' "$dir/log.txt" || true; }
  if [ "$sanitizer" -gt 0 ]; then
    outcome=crash
    detail="$(grep -m 1 -E "$sanitizerPattern" "$dir/log.txt" | cut -c 1-160) at $(grep -m 3 -E '^ +#[0-9]+ ' "$dir/log.txt" | grep -v -E 'libasan|libubsan|__sanitizer|__asan|__ubsan' | head -n 2 | sed -E 's/^ +#[0-9]+ 0x[0-9a-f]+ in //' | tr '\n' ';' | cut -c 1-240)"
  elif [ "$rc" = 124 ] || [ "$rc" = 137 ]; then
    outcome=hang
    detail="aborted after ${timeout}s"
  elif [ "$rc" -gt 128 ]; then
    outcome=crash
    detail="signal $((rc - 128))"
    if [ "$sanitized" = 0 ]; then
      (cd "$dir" && timeout -k 10 "$timeout" gdb -q -batch -ex run -ex 'bt 12' --args "$play" "$dir/assets" \
        "$pipeline" "$frames" > gdb.txt 2>&1) || true
      # The first frames with a name: the driver and the layer have none.
      detail="$detail at $(grep -E '^#[0-9]+ ' "$dir/gdb.txt" | grep -v '?? ()' | head -n 3 | sed -E 's/^#[0-9]+ +(0x[0-9a-f]+ in )?//; s/ \(.*\) at / at /' | tr '\n' ';' | cut -c 1-300)"
    fi
  elif [ "$rc" = 3 ]; then
    outcome=refused
    detail=$(firstError)
    [ -n "$detail" ] || detail="(no error line)"
  elif [ "$rc" = 4 ]; then
    outcome=ended
    detail=$(firstError)
  elif [ "$rc" = 0 ]; then
    outcome=played
    local errors
    errors=$(grep -cE '\[(FATAL )?ERROR\]' "$dir/log.txt" || true)
    detail="errors $errors"
    if [ "$errors" -gt 0 ]; then detail="$detail: $(firstError)"; fi
    if [ "$validation" -gt 0 ]; then
      detail="$detail; first validation: $(grep -m 1 '^Vulkan validation:' "$dir/log.txt" | grep -oE 'VUID-[A-Za-z0-9_-]+|[A-Za-z]+-[A-Za-z]+-[A-Za-z0-9_-]+' | head -n 1)"
    fi
  else
    outcome=failed
    detail="exit status $rc: $(firstError)"
  fi
  printf '%s\t%s\t%s\t%s\n' "$outcome" "$validation" "$sanitizer" "$detail" > "$dir/result"
  rm -f "$dir/assets/${name}_bc7.qar"
  if [ "$outcome" = refused ] || { [ "$outcome" = played ] && [ "$detail" = "errors 0" ] && [ "$validation" = 0 ]; }; then
    rm -f "$dir/log.txt"
  fi
}
export -f runCase
export out tool play buildDir frames timeout sanitized sanitizerPattern

pipelineOf() {
  case "$1" in simple) echo simple ;; medium) echo medium ;; high) echo highend ;; esac
}

echo "Field sweep: build $buildDir, files $files, $records record(s) of each kind, seed $seed," \
  "$frames frames at 160x90, validation on, $jobs at a time; output in $out"
IFS=, read -r -a fileList <<<"$files"
summary="$out/summary.tsv"
: > "$summary"
for name in "${fileList[@]}"; do
  pipeline=$(pipelineOf "$name")
  [ -n "$pipeline" ] || { echo "field-sweep.sh: unknown file '$name'" >&2; exit 2; }
  scene="$buildDir/assets/${name}_bc7.qar"
  [ -e "$scene" ] || { echo "field-sweep.sh: $scene is missing" >&2; exit 2; }
  "$tool" list "$scene" "$records" "$seed" > "$out/$name-cases.tsv"
  total=$(wc -l < "$out/$name-cases.tsv")
  if [ "$limit" -gt 0 ] && [ "$total" -gt "$limit" ]; then
    awk -v n="$total" -v k="$limit" 'BEGIN { for (i = 0; i < k; ++i) want[int(i * n / k) + 1] = 1 } want[NR]' \
      "$out/$name-cases.tsv" > "$out/$name-run.tsv"
  else
    cp "$out/$name-cases.tsv" "$out/$name-run.tsv"
  fi
  count=$(wc -l < "$out/$name-run.tsv")
  echo "== ${name}_bc7.qar ($pipeline): $count of $total cases"
  cut -f 1 "$out/$name-run.tsv" |
    xargs -P "$jobs" -I{} bash -c 'runCase "$@"' _ "$name" "$pipeline" {}
  while IFS=$'\t' read -r number what; do
    IFS=$'\t' read -r outcome validation sanitizer detail < "$out/$name/$number/result"
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$number" "$outcome" "$validation" "$sanitizer" "$what" \
      "$detail" >> "$summary"
    printf '%-6s #%-6s %-8s %s -- %s\n' "$name" "$number" "$outcome" "$what" "$detail"
  done < "$out/$name-run.tsv"
done

echo
echo "== Totals"
awk -F'\t' '
  { if (!($1 in c)) names[++n] = $1; c[$1]++; o[$1, $3]++; v[$1] += $4; s[$1] += $5; c["all"]++; o["all", $3]++; v["all"] += $4; s["all"] += $5
    if ($3 == "refused") { msg = $7; sub(/^\[(FATAL )?ERROR\] /, "", msg); gsub(/\([^()]*\.qar\)/, "(<file>)", msg); gsub(/[0-9]+/, "N", msg); r[msg]++ } }
  END {
    names[++n] = "all"
    for (i = 1; i <= n; ++i) { k = names[i]
      printf "%-6s cases %d, refused %d, played %d, ended %d, crashes %d, hangs %d, validation messages %d, sanitizer lines %d\n",
        k, c[k], o[k, "refused"], o[k, "played"], o[k, "ended"], o[k, "crash"], o[k, "hang"], v[k], s[k] }
    print ""; print "Refusal messages (numbers shown as N), with their counts:"
    for (m in r) printf "  %5d  %s\n", r[m], m
  }' "$summary"
bad=$(awk -F'\t' '$3 == "crash" || $3 == "hang" || $3 == "failed" || $3 == "tool" || $4 > 0 || $5 > 0 ||
  ($3 == "played" && $7 != "errors 0")' "$summary" | wc -l)
if [ "$bad" -gt 0 ]; then
  echo
  echo "Faults ($bad cases: crash, hang, validation message, sanitizer line, or an error logged while playing):"
  awk -F'\t' '$3 == "crash" || $3 == "hang" || $3 == "failed" || $3 == "tool" || $4 > 0 || $5 > 0 ||
    ($3 == "played" && $7 != "errors 0") { printf "  %s #%s %s: %s (validation %s, sanitizer %s) -- %s\n", $1, $2, $6, $3, $4, $5, $7 }' "$summary"
  echo "Reproduce a case: $tool apply $buildDir/assets/<file>_bc7.qar <number> <folder>/<file>_bc7.qar, then"
  echo "  MW_VULKAN_VALIDATION=1 xvfb-run -a $play <folder> <pipeline> $frames"
  exit 1
fi
echo "No faults."
