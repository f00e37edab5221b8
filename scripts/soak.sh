#!/usr/bin/env bash
# Soak runner: many whole-timeline runs of the benchmark, several at a time, each of which must end with
# its report written and uploaded. scripts/soak.sh --help says how.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  cat <<'EOF'
Usage: scripts/soak.sh --runs N --jobs J [--pipelines simple,medium,highend] [--out DIR] [options]

Plays N whole-timeline Custom runs of each pipeline named ("simple", "medium", "highend"; all three by
default) on its shipped scene file (bc7), J runs at a time, and prints one line per run and at the end
"N passed, M failed" (exit status 1 when a run failed). Each run gets its own folder under the output
folder (its working folder and storage path), its own Xvfb display and its own HTTPS result service on
127.0.0.1 (certificate made here with openssl, passed with ResultServiceUrl and ResultServiceCaFile).
The arguments are those of the end-to-end test: -TestType Custom -LoopCount 1 -WindowResolution 160x90
-RenderResolution 0x0 -ProgressBar true.

It uses the build in build/, or the one BUILD_DIR names (e.g. BUILD_DIR=build-asan for a tree configured
with -DMW_SANITIZE=ON -DMW_SANITIZE_DEVICE_TESTS=ON); it builds the benchmark and the scene files only
when that tree has none.

A run passes when the benchmark exits with 0, its output (standard output and standard error) has no
error line: no "[ERROR]" or "[FATAL ERROR]" line of the engine or of the graphics layer (which logs what
fails or drops work, and every validation message, at error severity), no sanitizer report and no
message of a sanitizer that could not run ("... has encountered a fatal error"), and its results folder holds exactly one report that parses as JSON with the whole
timeline's frame count (the timed frames, at most two more), one frame time per frame and a score, and
the result service received that report once (the same text but for the id and URL it answered with).
Anything else fails the run with its reason on its line; "lost report" when the run ended without one.

Options:
  --runs N            runs of each pipeline (required)
  --jobs J            runs at a time (required)
  --pipelines LIST    comma-separated subset of simple,medium,highend
  --out DIR           output folder, new or empty (anything else is refused before a run starts, so an old
                      report or upload cannot pass a run); default: <build dir>/soak/<date-time>; one
                      folder per run in it
  --malloc-check      glibc's checking allocator (libc_malloc_debug.so with glibc.malloc.check=3),
                      freed memory filled with a pattern (glibc.malloc.perturb), and a fixed 128 KiB
                      mmap threshold, so that every larger block (the driver's device memory among them)
                      is a mapping of its own, unmapped when freed: a late access faults where it
                      happens. Not with a sanitizer build, whose allocator checks more.
  --sync-validation   the Vulkan validation layer with synchronization validation (MW_VULKAN_VALIDATION=1);
                      much slower. Without the layer installed every run fails (its error line)
  --lp-threads N      lavapipe's rasteriser threads (LP_NUM_THREADS; default 4)
  --size WxH          window size (default 160x90; the render resolution follows it)
  --timeout S         seconds a run may take before it is aborted (default 1200 simple, 1800 medium,
                      3600 highend)
  --keep-cores K      cores of failed runs kept in all (default 3; cores of passing runs are deleted)
  -h, --help          this text

Environment: BUILD_DIR as above; everything else is passed on to the runs (ASAN_OPTIONS, UBSAN_OPTIONS,
LSAN_OPTIONS, GLIBC_TUNABLES, MESA_SHADER_CACHE_DIR, LD_PRELOAD, ...). A sanitizer build gets
halt-and-abort defaults for ASan and UBSan, core dumps allowed, and testing/lsan-driver.supp for the
driver's own leaks (what the driver keeps for the process's life; an object the engine forgets to
destroy is still reported).

Needs Xvfb, gdb, openssl, python3 and timeout (scripts/setup.sh installs them).

Crashes: a run that dies of a signal (or is aborted at its time limit) leaves in its folder command.txt
(the command line and the environment it changed), its output in log.txt, the signal on its line and
backtrace.txt, "thread apply all bt full" of every thread by gdb in batch mode. When cores can be
written into the working folder (kernel.core_pattern without "|" or "/", and ulimit -c raised), the
backtrace comes from the core; otherwise (a core_pattern pipe, as in many containers) every run is started
under "gdb -batch -ex run -ex 'thread apply all bt full'" instead, which is slower. A sanitizer build is
never run under gdb (LeakSanitizer cannot run in a traced process): where no cores can be written it runs
as it is, and the sanitizers' own reports in log.txt give the stacks. The soak's first lines and each
run's command.txt say which.
EOF
}

runs="" jobs="" pipelines="simple,medium,highend" out="" mallocCheck=0 syncValidation=0 lpThreads=4
size=160x90 timeoutSeconds="" keepCores=3
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --pipelines) pipelines=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --malloc-check) mallocCheck=1; shift ;;
    --sync-validation) syncValidation=1; shift ;;
    --lp-threads) lpThreads=$2; shift 2 ;;
    --size) size=$2; shift 2 ;;
    --timeout) timeoutSeconds=$2; shift 2 ;;
    --keep-cores) keepCores=$2; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "soak.sh: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
done
isCount() { [[ $1 =~ ^[0-9]+$ ]]; }
if ! isCount "$runs" || ! isCount "$jobs" || [ "$jobs" -lt 1 ] || ! isCount "$lpThreads" ||
  ! isCount "$keepCores" || { [ -n "$timeoutSeconds" ] && ! isCount "$timeoutSeconds"; }; then
  echo "soak.sh: --runs and --jobs take counts (see --help)" >&2
  exit 2
fi
[[ $size =~ ^[0-9]+x[0-9]+$ ]] || { echo "soak.sh: --size takes WxH" >&2; exit 2; }
IFS=, read -r -a pipelineList <<<"$pipelines"
for p in "${pipelineList[@]}"; do
  case "$p" in simple|medium|highend) ;; *) echo "soak.sh: unknown pipeline '$p'" >&2; exit 2 ;; esac
done

buildDir=${BUILD_DIR:-build}
[[ $buildDir = /* ]] || buildDir="$root/$buildDir"
exe="$buildDir/app/norvane-gpu"
assets="$buildDir/assets"
if [ ! -x "$exe" ] || [ ! -e "$assets/simple_bc7.qar" ]; then
  echo "soak.sh: no benchmark in $buildDir yet: building it"
  [ -e "$buildDir/build.ninja" ] || cmake -S "$root" -B "$buildDir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$buildDir" -j "$(nproc)" --target norvane-gpu mw_content_scenes
fi
for tool in Xvfb gdb openssl python3 timeout; do
  command -v "$tool" > /dev/null || { echo "soak.sh: $tool is needed" >&2; exit 2; }
done

sanitized=0
if ldd "$exe" | grep -q 'libasan\|libubsan'; then
  sanitized=1
fi
if [ "$mallocCheck" = 1 ] && [ "$sanitized" = 1 ]; then
  echo "soak.sh: --malloc-check cannot be combined with a sanitizer build" >&2
  exit 2
fi

# Cores land in the working folder only with a plain relative core_pattern; a pipe hands them to a
# program outside this container's reach.
corePattern=$(cat /proc/sys/kernel/core_pattern 2>/dev/null || echo "|")
mode=gdb
if [[ $corePattern != \|* && $corePattern != */* ]] && (ulimit -c unlimited) 2>/dev/null; then
  mode=core
elif [ "$sanitized" = 1 ]; then
  # LeakSanitizer cannot run in a traced process; the sanitizers print their own stacks.
  mode=plain
fi

[ -n "$out" ] || out="$buildDir/soak/$(date +%Y%m%d-%H%M%S)"
# Results left from an earlier soak would be taken for this one's.
if [ -e "$out" ] && { [ ! -d "$out" ] || [ -n "$(ls -A "$out")" ]; }; then
  echo "soak.sh: the output folder $out is not new or empty; give --out a new or empty folder" >&2
  exit 2
fi
mkdir -p "$out/service"
out=$(cd "$out" && pwd)

# One certificate for every run's result service.
openssl req -x509 -newkey rsa:2048 -nodes -days 7 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$out/service/server.key" -out "$out/service/server.pem" > "$out/service/openssl.log" 2>&1

# The result service of one run: it answers as the real one does and keeps what it received.
cat > "$out/service/service.py" <<'PY'
import http.server, os, ssl, sys, threading, time, urllib.parse

cert, folder = sys.argv[1], sys.argv[2]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert + ".pem", cert + ".key")
ANSWER = b'{"submission_id": 12345, "reference_url": "https://127.0.0.1/result/12345"}'


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_PUT(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        decoded = urllib.parse.unquote_to_bytes(body[5:]) if body.startswith(b"data=") else b""
        n = len([f for f in os.listdir(folder) if f.startswith("received")])
        with open(os.path.join(folder, "received%d.json" % n), "wb") as f:
            f.write(decoded)
        with open(os.path.join(folder, "requests"), "a") as f:
            f.write("%s %s %s\n" % (self.command, self.path, self.headers.get("Content-type", "")))
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(ANSWER)))
        self.end_headers()
        self.wfile.write(ANSWER)


def watchdog(parent):
    while os.getppid() == parent:
        time.sleep(0.5)
    os._exit(0)


threading.Thread(target=watchdog, args=(os.getppid(),), daemon=True).start()
# One client, one request a run: the listening socket itself speaks TLS.
server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
with open(os.path.join(folder, "port.tmp"), "w") as f:
    f.write(str(server.server_address[1]))
os.replace(os.path.join(folder, "port.tmp"), os.path.join(folder, "port"))
server.serve_forever()
PY

# Checks a finished run's report and what the service received; prints "ok ..." or the reason.
cat > "$out/service/check.py" <<'PY'
import glob, json, os, sys

store, service = sys.argv[1], sys.argv[2]
names = sorted(glob.glob(os.path.join(store, "results", "*.json")))
unsent = [n for n in names if n.endswith(".unsent.json")]
reports = [n for n in names if not n.endswith(".unsent.json")]
if unsent:
    sys.exit(print("upload failed: the report is in " + unsent[0]))
if not reports:
    sys.exit(print("lost report"))
if len(reports) > 1:
    sys.exit(print("%d reports" % len(reports)))
try:
    with open(reports[0], "rb") as f:
        report = json.load(f)
    frames = report["frames"]
    count, timed = frames["count"], frames["framesInFullScene"]
    if not timed <= count <= timed + 2:
        sys.exit(print("frame count %d, the timeline times %d" % (count, timed)))
    if len(frames["frameTimes"]) != count:
        sys.exit(print("%d frame times for %d frames" % (len(frames["frameTimes"]), count)))
    score = report["result"]["score"]
    if not score > 0:
        sys.exit(print("no score"))
except (ValueError, KeyError, TypeError) as e:
    sys.exit(print("report unreadable: %s: %s" % (type(e).__name__, e)))
received = sorted(glob.glob(os.path.join(service, "received*.json")))
if len(received) != 1:
    sys.exit(print("lost upload" if not received else "%d uploads" % len(received)))
try:
    with open(received[0], "rb") as f:
        sent = json.load(f)
    sent["result"]["id"] = report["result"]["id"]
    sent["result"]["url"] = report["result"]["url"]
except (ValueError, KeyError, TypeError):
    sys.exit(print("uploaded report unreadable"))
if sent != report or report["result"]["id"] != 12345:
    sys.exit(print("uploaded report differs from the written one"))
print("ok score %s, %d frames" % (score, count))
PY

icd=(/usr/share/vulkan/icd.d/lvp_icd*.json)
runEnv=(
  "VK_ICD_FILENAMES=${VK_ICD_FILENAMES:-${icd[0]}}"
  "LP_NUM_THREADS=$lpThreads"
  "MESA_SHADER_CACHE_DIR=${MESA_SHADER_CACHE_DIR:-$out/mesa-shader-cache}"
  "MW_VULKAN_VALIDATION=$syncValidation"
)
if [ "$mallocCheck" = 1 ]; then
  runEnv+=("LD_PRELOAD=/lib/x86_64-linux-gnu/libc_malloc_debug.so.0"
    "GLIBC_TUNABLES=glibc.malloc.check=3:glibc.malloc.perturb=165:glibc.malloc.mmap_threshold=131072${GLIBC_TUNABLES:+:$GLIBC_TUNABLES}")
fi
if [ "$sanitized" = 1 ]; then
  runEnv+=("ASAN_OPTIONS=abort_on_error=1:disable_coredump=0:detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
    "UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
    "LSAN_OPTIONS=suppressions=$root/testing/lsan-driver.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}")
fi

defaultTimeout() {
  case "$1" in simple) echo 1200 ;; medium) echo 1800 ;; *) echo 3600 ;; esac
}

sceneOf() {
  case "$1" in simple) echo simple_bc7.qar ;; medium) echo medium_bc7.qar ;; *) echo high_bc7.qar ;; esac
}

# Keeps the core of a failed run while fewer than keepCores are kept; the backtrace stays either way.
keepOrDropCore() {
  local core=$1 kept
  kept=$(find "$out" -mindepth 2 -maxdepth 2 -name 'core*' -type f ! -path "$core" | wc -l)
  if [ "$kept" -ge "$keepCores" ]; then
    rm -f "$core"
    echo "core deleted (limit)"
  else
    echo "core kept"
  fi
}

runOne() {
  local pipeline=$1 index=$2
  local name dir limit start status reason display xvfb server port elapsed core cores backtrace=""
  name=$(printf '%s-%03d' "$pipeline" "$index")
  dir="$out/$name"
  mkdir -p "$dir/store" "$dir/service"
  limit=${timeoutSeconds:-$(defaultTimeout "$pipeline")}

  # A display of its own: Xvfb picks a free number and tells it through the file descriptor.
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3> "$dir/display" > "$dir/xvfb.log" 2>&1 &
  xvfb=$!
  python3 "$out/service/service.py" "$out/service/server" "$dir/service" > "$dir/service/log" 2>&1 &
  server=$!
  for _ in $(seq 200); do
    [ -s "$dir/display" ] && [ -s "$dir/service/port" ] && break
    sleep 0.05
  done
  display=$(cat "$dir/display" 2>/dev/null || true)
  port=$(cat "$dir/service/port" 2>/dev/null || true)
  if [ -z "$display" ] || [ -z "$port" ]; then
    kill "$xvfb" "$server" 2>/dev/null || true
    printf '%-13s FAIL  set-up: no %s\n' "$name" "$([ -z "$display" ] && echo "X display" || echo "result service")" |
      tee "$dir/result.txt"
    return
  fi

  local cmd=("$exe" -TestType Custom -AssetPath "$assets" -TextureCompression bc7 -RenderPipeline "$pipeline"
    -WindowResolution "$size" -RenderResolution 0x0 -StoragePath "$dir/store" -ProgressBar true -LoopCount 1
    -ResultServiceUrl "https://127.0.0.1:$port" -ResultServiceCaFile "$out/service/server.pem")
  {
    echo "# in $dir, $mode mode, at most $limit s"
    printf 'env DISPLAY=:%s' "$display"
    printf ' %q' "${runEnv[@]}"
    printf ' \\\n   '
    printf ' %q' "${cmd[@]}"
    echo
  } > "$dir/command.txt"

  start=$(date +%s)
  # (The shell's own note on a run killed by a signal goes to /dev/null: the run's line says it.)
  set +e
  if [ "$mode" = core ]; then
    { (cd "$dir" && ulimit -c unlimited &&
      exec env DISPLAY=":$display" "${runEnv[@]}" timeout -s ABRT -k 60 "$limit" "${cmd[@]}") > "$dir/log.txt" 2>&1; } 2> /dev/null
    status=$?
  elif [ "$mode" = plain ]; then
    { (cd "$dir" && exec env DISPLAY=":$display" "${runEnv[@]}" timeout -s ABRT -k 60 "$limit" "${cmd[@]}") \
      > "$dir/log.txt" 2>&1; } 2> /dev/null
    status=$?
  else
    # At the time limit gdb is interrupted, so the backtraces show where the run hung.
    { (cd "$dir" && exec env DISPLAY=":$display" "${runEnv[@]}" timeout -s INT -k 120 "$limit" \
      gdb -batch -nx -return-child-result -ex "handle SIGPIPE nostop noprint pass" -ex run \
      -ex "thread apply all bt full" --args "${cmd[@]}") > "$dir/log.txt" 2>&1; } 2> /dev/null
    status=$?
  fi
  set -e
  elapsed=$(( $(date +%s) - start ))
  kill "$xvfb" "$server" 2>/dev/null || true
  wait "$xvfb" "$server" 2>/dev/null || true

  reason=""
  cores=$(find "$dir" -maxdepth 1 -name 'core*' -type f | head -n 1)
  if [ "$mode" != gdb ]; then
    if [ "$status" = 124 ]; then
      reason="timed out after $limit s (aborted)"
    elif [ "$status" -gt 128 ]; then
      reason="signal $((status - 128)) ($(kill -l $((status - 128)) 2>/dev/null || echo '?'))"
    fi
    if [ -n "$cores" ]; then
      gdb -batch -nx -ex "thread apply all bt full" "$exe" "$cores" > "$dir/backtrace.txt" 2>&1 || true
      backtrace="backtrace in $dir/backtrace.txt"
    fi
  elif grep -q '^\(Thread .*\|Program\) received signal' "$dir/log.txt"; then
    reason="$(grep -m1 -o 'received signal [A-Z0-9]*' "$dir/log.txt")"
    sed -n '/^\(Thread .*\|Program\) received signal/,$p' "$dir/log.txt" > "$dir/backtrace.txt"
    backtrace="backtrace in $dir/backtrace.txt"
    [ "$status" = 124 ] && reason="timed out after $limit s ($reason)"
  elif [ "$status" = 124 ]; then
    reason="timed out after $limit s"
  fi
  if [ -z "$reason" ] && [ "$status" != 0 ]; then
    reason="exit status $status"
  fi
  local sanitizer validation errorLine check
  sanitizer=$(grep -m1 -E 'ERROR: [A-Za-z]+Sanitizer|Sanitizer has encountered a fatal error|runtime error:' \
    "$dir/log.txt" || true)
  validation=$(grep -c 'Vulkan validation:' "$dir/log.txt" || true)
  errorLine=$(grep -m1 -E '\[(FATAL )?ERROR\]' "$dir/log.txt" || true)
  [ -n "$sanitizer" ] && reason="${reason:+$reason; }${sanitizer:0:160}"
  [ "$validation" != 0 ] && reason="${reason:+$reason; }$validation validation message(s)"
  [ -n "$errorLine" ] && reason="${reason:+$reason; }${errorLine:0:200}"
  check=$(python3 "$out/service/check.py" "$dir/store" "$dir/service" 2>&1 || true)
  [[ $check = ok* ]] || reason="${reason:+$reason; }$check"

  local load
  load=$(cut -d' ' -f1 /proc/loadavg)
  if [ -z "$reason" ]; then
    [ -n "$cores" ] && rm -f "$cores"
    printf '%-13s PASS  %5d s  load %5s  %s\n' "$name" "$elapsed" "$load" "${check#ok }" | tee "$dir/result.txt"
  else
    local coreNote=""
    [ -n "$cores" ] && coreNote="; $(keepOrDropCore "$cores")"
    printf '%-13s FAIL  %5d s  load %5s  %s%s%s\n' "$name" "$elapsed" "$load" "$reason" \
      "${backtrace:+; $backtrace}" "$coreNote" | tee "$dir/result.txt"
  fi
}

total=$(( runs * ${#pipelineList[@]} ))
echo "soak: $total runs of $pipelines, $jobs at a time, from $exe"
echo "soak: $mode mode (core_pattern '$corePattern'); sanitizer build: $sanitized; malloc checks: $mallocCheck;" \
  "synchronization validation: $syncValidation; LP_NUM_THREADS=$lpThreads; size $size"
echo "soak: output in $out"
for ((i = 1; i <= runs; ++i)); do
  for p in "${pipelineList[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
      wait -n || true
    done
    runOne "$p" "$i" &
  done
done
wait

passed=$(cat "$out"/*/result.txt 2>/dev/null | grep -c ' PASS ' || true)
failed=$(cat "$out"/*/result.txt 2>/dev/null | grep -c ' FAIL ' || true)
missing=$(( total - passed - failed ))
[ "$missing" -gt 0 ] && failed=$(( failed + missing )) && echo "soak: $missing run(s) left no result"
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
