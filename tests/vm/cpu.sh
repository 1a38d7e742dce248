# What a process costs, from the scheduler's own counts; sourced by tests/vm/lib.sh and the
# benchmarks that run on this machine.
# cpu_ns PID [NAME]: the CPU time the scheduler counted for the process's threads (only those
# called NAME), in ns. Exact, where the tick counts of /proc/PID/stat only sample. A thread that
# ends meanwhile counts nothing. The figures in docs/PERFORMANCE.md come from here.
cpu_ns() {
    local total=0 t
    for t in /proc/$1/task/*; do
        if [ $# -lt 2 ] || [ "$(cat "$t/comm" 2>/dev/null)" = "$2" ]; then
            total=$((total + $(cut -d' ' -f1 "$t/schedstat" 2>/dev/null || echo 0)))
        fi
    done
    echo $total
}
# rss_kb PID: the process's resident size.
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
