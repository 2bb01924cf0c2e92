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


def pairwise_ratios(lk_runs, other_runs):
    """Median over runs of LatchKeep / other, each run paired with the same run."""
    ratios = {}
    for phase in PHASES:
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
    print()
    print(f"JSON: {result['json']}")
