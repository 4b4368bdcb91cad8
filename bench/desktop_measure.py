#!/usr/bin/env python3
"""Start-up to window mapped, PSS of the process tree after 10 s, idle CPU over 30 s: Kestrune against uGet, alternating in one run.
uGet (Debian package `uget`) is only the measuring peer: `apt-get install -y uget xdotool xvfb` on the measuring machine.
From the project root, after `scripts/build.sh release`:
  xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- python3 bench/desktop_measure.py build/release 3
A second build directory after the run count is measured too, as "kestrune-before", alternating
with the other two (a change measured against the build before it, under the same load):
  ... python3 bench/desktop_measure.py build/release 3 build/before
PSS shares a library's pages among every process mapping it, so it moves with whatever else runs
on the machine (another WebKit program lowers ours), and so does a library page counted as private
while nobody else maps it; "dirty_mib" (private dirty pages: heap, anonymous memory, relocated
library data) does not, and is the figure to compare builds by on a busy machine.
Each program gets its own temporary HOME; the engine is each build's vantoro. Beside the totals,
every record splits PSS and idle CPU per process ("per_proc", keyed by the process name) and lists
the threads of each process after the idle period with the CPU each used in the idle window
("thread_cpu", only threads that used any); the summary gives the per-process medians too.
With DESKTOP_MEASURE_SMAPS=1 every record also splits each process's PSS over its mappings
("smaps": the largest groups in MiB — a library by file name, [heap], [stack], anonymous memory,
executable anonymous memory as [jit], shared memory by name).
For Kestrune every record also gives "ready_after_map_ms": from the window's map to the engine's
"Running" state in the program's own log (the page asks for the engine once it has loaded, and
shows the list as that state arrives)."""
import os, sys, time, subprocess, tempfile, shutil, json, glob, datetime

# The process-tree and /proc readers below are shared with the other desktop measurements
# (page_idle_cpu.py imports them); the measurement itself runs only as a script.
def tree(root):
    kids = {}
    for p in os.listdir("/proc"):
        if p.isdigit():
            try: ppid = int(open(f"/proc/{p}/stat").read().rsplit(")", 1)[1].split()[1])
            except Exception: continue
            kids.setdefault(ppid, []).append(int(p))
    out, st = [], [root]
    while st:
        p = st.pop(); out.append(p); st += kids.get(p, [])
    return out
def tagged(tag):
    out = []
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                if tag.encode() in open(f"/proc/{p}/environ", "rb").read(): out.append(int(p))
            except Exception: pass
    return out
def procs(root, tag): return sorted(set(tree(root)) | set(tagged(tag)))
def pss1(p):
    try:
        for l in open(f"/proc/{p}/smaps_rollup"):
            if l.startswith("Pss:"): return int(l.split()[1]) / 1024
    except Exception: pass
    return 0
def smaps_groups(p, top=14):
    groups, name, perms = {}, None, ""
    try:
        for l in open(f"/proc/{p}/smaps"):
            f = l.split()
            if not f: continue
            if "-" in f[0] and len(f) >= 5 and not f[0].endswith(":"):
                perms, path = f[1], " ".join(f[5:])
                if not path: name = "[jit]" if "x" in perms else "[anon]"
                elif path.startswith("/"): name = os.path.basename(path).split(".so")[0] + (".so" if ".so" in path else "")
                else: name = path
                if name.startswith("/memfd:"): name = "memfd:" + name[7:].split(" ")[0]
            elif f[0] == "Pss:" and name: groups[name] = groups.get(name, 0) + int(f[1]) / 1024
    except Exception: pass
    return {k: round(v, 1) for k, v in sorted(groups.items(), key=lambda kv: -kv[1])[:top] if v >= 0.1}
def pss(ps): return sum(pss1(p) for p in ps)
def dirty1(p):
    try: return sum(int(l.split()[1]) for l in open(f"/proc/{p}/smaps_rollup") if l.startswith("Private_Dirty:")) / 1024
    except Exception: return 0
def cpu1(path, missing=0):
    """utime + stime in seconds from a /proc stat file; `missing` when it cannot be read."""
    try: f = open(path).read().rsplit(")", 1)[1].split(); return (int(f[11]) + int(f[12])) / os.sysconf("SC_CLK_TCK")
    except Exception: return missing
def cpu(ps): return sum(cpu1(f"/proc/{p}/stat") for p in ps)
def comm(p):
    try: return open(f"/proc/{p}/comm").read().strip()
    except Exception: return "?"
def thread_cpu(ps):
    out = {}
    for p in ps:
        try: tids = os.listdir(f"/proc/{p}/task")
        except Exception: continue
        for t in tids: out[(p, t)] = (comm(p), open_comm(p, t), cpu1(f"/proc/{p}/task/{t}/stat"))
    return out
def open_comm(p, t):
    try: return open(f"/proc/{p}/task/{t}/comm").read().strip()
    except Exception: return "?"
def names(ps):
    n = []
    for p in ps:
        try: n.append(open(f"/proc/{p}/comm").read().strip())
        except Exception: pass
    return n
def threads(ps):
    out = {}
    for p in ps:
        try:
            comm = open(f"/proc/{p}/comm").read().strip()
            out[f"{comm}[{p}]"] = sorted(open(f"/proc/{p}/task/{t}/comm").read().strip() for t in os.listdir(f"/proc/{p}/task"))
        except Exception: pass
    return out
def ready_after_map(home, start_wall, mapped_wall):
    """Milliseconds from the map to this run's first "Running" engine state in Kestrune's log
    (the home, and so the log, is kept from run to run), or None."""
    if mapped_wall is None: return None
    for path in glob.glob(os.path.join(home, "data", "*", "logs", "kestrune.log")):
        for line in open(path, errors="replace"):
            if '"phase":"Running"' not in line: continue
            try: at = datetime.datetime.fromisoformat(json.loads(line)["timestamp"]).timestamp()
            except Exception: continue
            if at >= start_wall: return round((at - mapped_wall) * 1000)
    return None
def one(name, argv, title, env):
    tag = f"MEASURE_TAG_{name}_{time.time_ns()}"; env = dict(env, MEASURE_TAG=tag)
    start_wall = time.time(); t0 = time.monotonic(); p = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    mapped = mapped_wall = None
    while time.monotonic() - t0 < 20:
        if subprocess.run(["xdotool", "search", "--onlyvisible", "--name", title], capture_output=True).returncode == 0:
            mapped = (time.monotonic() - t0) * 1000; mapped_wall = time.time(); break
        time.sleep(0.01)
    time.sleep(max(0, 10 - (time.monotonic() - t0)))
    ps = procs(p.pid, tag); m = {q: pss1(q) for q in ps}; u = {q: dirty1(q) for q in ps}
    sm = {f"{comm(q)}[{q}]": smaps_groups(q) for q in ps} if os.environ.get("DESKTOP_MEASURE_SMAPS") else None; c0 = {q: cpu1(f"/proc/{q}/stat") for q in ps}; t0c = thread_cpu(ps)
    time.sleep(30); ps2 = procs(p.pid, tag); c1 = {q: cpu1(f"/proc/{q}/stat") for q in ps2}; t1c = thread_cpu(ps2)
    per = {}
    for q in ps2:
        e = per.setdefault(comm(q), {"pss_mib": 0, "dirty_mib": 0, "idle_cpu_s_30s": 0})
        e["pss_mib"] = round(e["pss_mib"] + m.get(q, 0), 1); e["dirty_mib"] = round(e["dirty_mib"] + u.get(q, 0), 1); e["idle_cpu_s_30s"] = round(e["idle_cpu_s_30s"] + c1[q] - c0.get(q, 0), 2)
    tc = {}
    for k, (pc, tn, v) in t1c.items():
        d = v - (t0c[k][2] if k in t0c else 0)
        if d > 0: tc[f"{pc}/{tn}[{k[1]}]"] = round(d, 2)
    r = {"prog": name, "mapped_ms": round(mapped) if mapped else None, "pss_mib": round(sum(m.values()), 1), "dirty_mib": round(sum(u.values()), 1), "idle_cpu_s_30s": round(sum(c1.values()) - sum(c0.get(q, 0) for q in ps2), 2),
         "per_proc": per, "thread_cpu": tc, "procs": names(ps2), "threads": threads(ps2)}
    if sm: r["smaps"] = sm
    if name.startswith("kestrune"): r["ready_after_map_ms"] = ready_after_map(env["HOME"], start_wall, mapped_wall)
    for q in reversed(ps2):
        try: os.kill(q, 15)
        except Exception: pass
    time.sleep(3)
    for q in procs(p.pid, tag):
        try: os.kill(q, 9)
        except Exception: pass
    p.wait()
    return r
def main():
    kbuild, runs = sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 3
    before = sys.argv[3] if len(sys.argv) > 3 else None
    base = tempfile.mkdtemp()
    builds = {"kestrune": kbuild, "kestrune-before": before}
    def env_for(name):
        h = os.path.join(base, name); os.makedirs(h, exist_ok=True)
        return dict(os.environ, HOME=h, XDG_DATA_HOME=h + "/data", XDG_CONFIG_HOME=h + "/config", XDG_CACHE_HOME=h + "/cache",
                    KESTRUNE_ENGINE_PATH=os.path.join(builds.get(name) or kbuild, "bin", "vantoro"))
    progs = [("kestrune", [os.path.join(kbuild, "bin", "kestrune")], "^Kestrune$"), ("uget", ["uget-gtk"], "^uGet")]
    if before: progs.insert(1, ("kestrune-before", [os.path.join(before, "bin", "kestrune")], "^Kestrune$"))
    res = []
    for i in range(runs + 1):
        for name, argv, title in progs:
            r = one(name, argv, title, env_for(name)); r["warmup"] = (i == 0); res.append(r); print(json.dumps(r), flush=True)
    for name, _, _ in progs:
        rs = [r for r in res if r["prog"] == name and not r["warmup"]]
        med = lambda k: sorted(x[k] for x in rs if x[k] is not None)[len(rs) // 2] if rs else None
        ready = sorted(x["ready_after_map_ms"] for x in rs if x.get("ready_after_map_ms") is not None)
        print(f"SUMMARY {name}: mapped_ms median {med('mapped_ms')}, pss_mib median {med('pss_mib')}, dirty_mib median {med('dirty_mib')}, idle_cpu_s_30s median {med('idle_cpu_s_30s')}"
              + (f", ready_after_map_ms median {ready[len(ready) // 2]}" if ready else ""))
        for pn in sorted({k for x in rs for k in x["per_proc"]}):
            vals = lambda k: sorted(x["per_proc"][pn][k] for x in rs if pn in x["per_proc"])
            pm, pd, pc = vals("pss_mib"), vals("dirty_mib"), vals("idle_cpu_s_30s")
            print(f"SUMMARY {name} / {pn}: pss_mib median {pm[len(pm) // 2]}, dirty_mib median {pd[len(pd) // 2]}, idle_cpu_s_30s median {pc[len(pc) // 2]}")
    shutil.rmtree(base, ignore_errors=True)

if __name__ == "__main__":
    main()
