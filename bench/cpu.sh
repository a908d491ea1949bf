# shellcheck shell=bash
# CPU time and memory of process trees from /proc, for the benchmarks
# (sourced by bench/route, bench/static and bench/peer).
#
# A tree's CPU time is the user and system time of the process and all its
# descendants, plus what their exited children left in their counts, so that
# the difference of two readings is the CPU the tree spent between them, also
# in processes that started or ended meanwhile (a database server's per-
# connection backends).

# Prints the sum of one figure over the trees rooted at the given pids: "cpu"
# in seconds, or "rss" (resident memory) in MB.
tree_sum() {  # tree_sum cpu|rss PID...
  python3 - "$@" <<'PY'
import os, sys

kind, roots = sys.argv[1], {int(pid) for pid in sys.argv[2:]}
parents, figures = {}, {}
for name in os.listdir("/proc"):
    if not name.isdigit():
        continue
    try:
        with open("/proc/%s/stat" % name) as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
    except OSError:
        continue  # ended meanwhile
    # After the command: state, ppid, ..., utime, stime, cutime, cstime, ..., rss.
    parents[int(name)] = int(fields[1])
    if kind == "cpu":
        figures[int(name)] = sum(int(f) for f in fields[11:15]) / os.sysconf("SC_CLK_TCK")
    else:
        figures[int(name)] = int(fields[21]) * os.sysconf("SC_PAGE_SIZE") / 1e6
total = 0.0
for pid, figure in figures.items():
    walk = pid
    while walk > 1 and walk not in roots:
        walk = parents.get(walk, 0)
    if walk in roots:
        total += figure
print("%.3f" % total)
PY
}

tree_cpu_seconds() { tree_sum cpu "$@"; }  # tree_cpu_seconds PID...
tree_rss_mb() { tree_sum rss "$@"; }        # tree_rss_mb PID...

# Microseconds per request from two CPU readings and a request count.
micros_per_request() {  # micros_per_request BEFORE AFTER REQUESTS
  awk -v a="$1" -v b="$2" -v n="$3" 'BEGIN {printf "%.1f", (n > 0 ? (b - a) * 1e6 / n : 0)}'
}
