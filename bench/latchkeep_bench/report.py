"""Turning the runs into medians and paired ratios, and printing them."""

import statistics

MiB = 1024 * 1024

PHASES = ["lock", "open", "read", "write", "close", "passwd", "remove"]
PHASE_LABEL = {
    "lock": "lock (copy in, check, eject)",
    "open": "open (mount)",
    "read": "read whole tree",
    "write": "rewrite the big file",
    "close": "close (eject)",
    "passwd": "change password",
    "remove": "remove password (copy out)",
}


def median_table(all_times):
    return {phase: statistics.median(values) for phase, values in all_times.items() if values}


def pairwise_ratios(lk_runs, other_runs, phases=PHASES):
    """Median over runs of LatchKeep / other, each run paired with the same run."""
    ratios = {}
    for phase in phases:
        pairs = [lk[phase] / other[phase] for lk, other in zip(lk_runs, other_runs)
                 if phase in lk and phase in other and other[phase] > 0]
        if pairs:
            ratios[phase] = statistics.median(pairs)
    return ratios


# The columns of a case's table: each contender's seconds, then LatchKeep's
# ratio to each of the others.
COLUMNS = [("cp", "cp -a", "LK/cp"), ("cp+rm", "cp+sync+rm", "LK/cp+rm"), ("gocryptfs", "gocryptfs", "LK/gocfs")]


def cell(value, width):
    return f"{value:{width}.2f}" if value is not None else f"{'—':>{width}}"


def print_case(case, phases):
    """One table: a row per phase, medians in seconds and paired ratios."""
    columns = [c for c in COLUMNS if c[0] in case["median_seconds"]]
    header = f"{'phase':30} {'LatchKeep':>10}" + "".join(f" {label:>10}" for _, label, _ in columns) + \
        "".join(f" {ratio:>9}" for _, _, ratio in columns)
    print(header)
    print("-" * len(header))
    med = case["median_seconds"]
    for phase in phases:
        if phase not in med["LatchKeep"]:
            continue
        row = f"{PHASE_LABEL[phase]:30} {cell(med['LatchKeep'].get(phase), 10)}"
        row += "".join(f" {cell(med[name].get(phase), 10)}" for name, _, _ in columns)
        row += "".join(f" {cell(case['ratios'].get(f'LatchKeep/{name}', {}).get(phase), 9)}" for name, _, _ in columns)
        print(row)


def print_processes(lock_processes):
    for contender, programs in lock_processes.items():
        for program, g in sorted(programs.items(), key=lambda kv: -kv[1]["cpu_s"]):
            print(f"  {contender:10} {program:28} peak {g['peak_rss_mib']:7.1f} MiB   cpu {g['cpu_s']:6.2f} s")


def print_report(result):
    print()
    if "fixture" in result:
        print(f"LatchKeep benchmark: fixture {result['fixture']['files']} files, "
              f"{result['fixture']['bytes'] / MiB:.0f} MiB (BENCH_SCALE={result['scale']}), "
              f"{result['runs']} runs, medians in seconds")
        print(result["page_cache"])
        print()
        print_case(result, PHASES)
        print()
        print("Peak resident memory and CPU time during lock, per program (all its processes):")
        print_processes(result["lock_processes"])
        print()
        print("Where LatchKeep's lock spends its time (median seconds per step):")
        for step, seconds in result["lock_steps_seconds"].items():
            print(f"  {step:40} {seconds:7.2f}")
    else:
        print(f"LatchKeep benchmark (BENCH_SCALE={result['scale']}), {result['runs']} runs, medians in seconds")
        print(result["page_cache"])
    small = result.get("small_files")
    if small:
        print()
        print(f"Small files: {small['fixture']['files']} files of "
              f"{small['fixture']['bytes'] // max(1, small['fixture']['files'])} bytes, medians in seconds")
        print()
        print_case(small, ["lock", "remove"])
        print()
        print("Peak resident memory and CPU time during lock, per program (all its processes):")
        print_processes(small["lock_processes"])
        print()
        print("Where LatchKeep's lock spends its time (median seconds per step):")
        for step, seconds in small["lock_steps_seconds"].items():
            print(f"  {step:40} {seconds:7.2f}")
    sparse = result.get("sparse")
    if sparse:
        print()
        print("A 4 GiB sparse file holding 8 KB, back through remove password: " +
              ", ".join(f"{s:.2f}" for s in sparse["seconds"]) + " s" +
              ("" if sparse["sparse_kept"] else "; it came back with its holes filled"))


def print_volume_case(case, phases, labels):
    names = list(case["median_seconds"])
    lk = names[0]
    others = names[1:]
    header = f"{'phase':34}" + "".join(f" {n:>11}" for n in names) + "".join(f" {'LK/' + n:>14}" for n in others)
    print(header)
    print("-" * len(header))
    for phase in phases:
        row = f"{labels[phase]:34}" + "".join(f" {cell(case['median_seconds'][n].get(phase), 11)}" for n in names)
        row += "".join(f" {cell(case['ratios'][f'{lk}/{n}'].get(phase), 14)}" for n in others)
        print(row)
    print("Peak resident memory of the processes serving the volume: " +
          ", ".join(f"{n} {m:.1f} MiB" for n, m in case["server_peak_rss_mib"].items()))


def goals(result):
    """Each goal with its figure and whether it was met: (text, figure text, met or None when unmeasured)."""
    out = []
    volume = result.get("volume")
    for phase, limit, text in (("write", 0.5, "writing 200 MB of 20 MB files (+ sync)"),
                               ("read", 0.6, "reading them back cold"),
                               ("copy", 0.5, "copying 10 000 files of 1 KiB in (+ sync)"),
                               ("list", 0.2, "ls -lR of them a second time")):
        ratio = (volume or {}).get("ratios", {}).get("LatchKeep/gocryptfs", {}).get(phase)
        extra = ""
        versus_fuse2fs = (volume or {}).get("ratios", {}).get("LatchKeep/fuse2fs", {}).get(phase)
        if versus_fuse2fs is not None:
            extra = f"; {versus_fuse2fs:.2f}x fuse2fs"
        out.append((f"in an opened item, {text}: at most {limit}x gocryptfs",
                    f"{ratio:.2f}x{extra}" if ratio is not None else "not measured", None if ratio is None else ratio <= limit))
    # The mixed fixture's figures are the result's own.
    for case, limit, text in ((result if "ratios" in result else None, 1.3, "remove password, the mixed fixture"),
                              (result.get("small_files"), 1.5, "remove password, 20 000 small files")):
        ratio = (case or {}).get("ratios", {}).get("LatchKeep/cp+rm", {}).get("remove")
        out.append((f"{text}: at most {limit}x cp -a + sync + rm -rf",
                    f"{ratio:.2f}x" if ratio is not None else "not measured", None if ratio is None else ratio <= limit))
    sparse = result.get("sparse")
    if sparse:
        seconds = statistics.median(sparse["seconds"])
        met = seconds < 1.0 and sparse["sparse_kept"]
        out.append(("a 4 GiB sparse file holding 8 KB comes back through remove password in under a second",
                    f"{seconds:.2f} s" + ("" if sparse["sparse_kept"] else ", and it came back without its holes"), met))
    else:
        out.append(("a 4 GiB sparse file holding 8 KB comes back through remove password in under a second",
                    "not measured", None))
    peaks = result.get("server_peak_rss_mib", {})
    if peaks:
        peak = max(peaks.values())
        where = max(peaks, key=peaks.get)
        out.append(("the volume server's memory stays under 64 MiB", f"{peak:.1f} MiB at most ({where})", peak < 64))
    return out


def print_goals(result):
    print("Goals:")
    for text, figure, met in goals(result):
        verdict = "not measured" if met is None else ("met" if met else "NOT MET")
        print(f"  {verdict:12} {text}: {figure}")
