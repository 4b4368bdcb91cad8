#!/usr/bin/env python3
"""CPU time of each process of Kestrune (the web process apart) over an idle period: the window shown, the
engine running, no downloads. Builds are measured alternately, each with its own temporary HOME and its own vantoro.
From the project root:
  xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- python3 bench/page_idle_cpu.py 3 build/debug [build/before ...]
Prints one JSON line per run (seconds of utime+stime per process over 30 s, after 10 s to settle) and the median of
each build's web process and whole tree."""
import json, os, shutil, subprocess, sys, tempfile, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_measure import comm, cpu1, procs  # noqa: E402

runs = int(sys.argv[1])
builds = sys.argv[2:]
SETTLE_S, IDLE_S = int(os.environ.get("PAGE_IDLE_SETTLE_S", "10")), 30


def cpu_by_process(pids):
    """utime + stime per live process, keyed "comm[pid]"; a process that is gone is left out."""
    out = {}
    for p in pids:
        used = cpu1(f"/proc/{p}/stat", missing=None)
        if used is not None:
            out[f"{comm(p)}[{p}]"] = used
    return out


def one(build, home):
    tag = f"PAGE_IDLE_{time.time_ns()}"
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=home + "/data", XDG_CONFIG_HOME=home + "/config",
               XDG_CACHE_HOME=home + "/cache", MEASURE_TAG=tag,
               KESTRUNE_ENGINE_PATH=os.path.join(build, "bin", "vantoro"))
    proc = subprocess.Popen([os.path.join(build, "bin", "kestrune")], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # The window and its web process first (a sanitizer build on a busy machine is slow), then the settling time.
    found = lambda: procs(proc.pid, tag)
    deadline = time.monotonic() + 90
    while time.monotonic() < deadline and not any("WebKitWebProces" in n for n in cpu_by_process(found())):
        time.sleep(0.2)
    time.sleep(SETTLE_S)
    pids = found()
    c0 = cpu_by_process(pids)
    time.sleep(IDLE_S)
    c1 = cpu_by_process(pids)
    used = {k: round(c1[k] - c0.get(k, 0), 3) for k in c1}
    for p in reversed(pids):
        try:
            os.kill(p, 15)
        except Exception:
            pass
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        pass
    for p in pids:
        try:
            os.kill(p, 9)
        except Exception:
            pass
    return used


results = {b: [] for b in builds}
base = tempfile.mkdtemp()
try:
    for i in range(runs):
        for b in builds:
            home = os.path.join(base, f"{len(results[b])}-{os.path.basename(b)}")
            os.makedirs(home)
            used = one(b, home)
            web = sum(v for k, v in used.items() if k.startswith("WebKitWebProces"))
            results[b].append((web, sum(used.values())))
            print(json.dumps({"build": b, "run": i, "web_s": round(web, 3), "all_s": round(sum(used.values()), 3),
                              "by_process": used}), flush=True)
finally:
    shutil.rmtree(base, ignore_errors=True)
for b, rs in results.items():
    webs = sorted(r[0] for r in rs)
    alls = sorted(r[1] for r in rs)
    print(f"SUMMARY {b}: web process {webs[len(webs) // 2]:.3f} s, all {alls[len(alls) // 2]:.3f} s "
          f"over {IDLE_S} s idle (median of {len(rs)})")
