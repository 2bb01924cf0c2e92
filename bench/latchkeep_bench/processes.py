"""Running the contenders' tools and watching their processes: page cache,
peak memory and CPU per program, the environment that marks every process of
a run, and the clean-up of whatever a failed run left."""

import os
import signal
import subprocess
import threading
import time
import uuid

# Every process a contender starts carries this variable, so that its helpers
# (daemons included) can be told apart from anything else on the machine.
MARKER_NAME = "LATCHKEEP_BENCH_RUN"
MARKER = uuid.uuid4().hex


class BenchError(Exception):
    pass


class PageCache:
    def __init__(self):
        self.dropping = False
        if os.geteuid() == 0:
            try:
                self.drop()
                self.dropping = True
            except OSError:
                pass

    @staticmethod
    def drop():
        os.sync()
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")

    def between_phases(self):
        if self.dropping:
            self.drop()

    def note(self):
        if self.dropping:
            return "page cache dropped (sync; echo 3 > /proc/sys/vm/drop_caches) before every phase"
        return ("page cache NOT dropped (needs root and a writable /proc/sys/vm/drop_caches): "
                "reads may come from memory")


def process_key(pid):
    """A short name for a helper: the program, and the verb for our tools."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            argv = [a.decode(errors="replace") for a in f.read().split(b"\0") if a]
    except OSError:
        return None
    if not argv:
        return None
    name = os.path.basename(argv[0])
    if name.startswith("latchkeep-") and len(argv) > 1 and not argv[1].startswith("-"):
        return f"{name} {argv[1]}"
    return name


class ProcessWatch:
    """Polls /proc for the processes carrying the marker: peak resident memory
    (VmHWM) and CPU time of each, grouped by program."""

    def __init__(self, interval=0.05):
        self.interval = interval
        self.stop_event = threading.Event()
        self.ours = {}      # pid -> key, or None for processes that aren't ours
        self.peak_kib = {}  # pid -> VmHWM in KiB
        self.cpu = {}       # pid -> utime + stime in seconds
        self.tick = os.sysconf("SC_CLK_TCK")
        self.thread = threading.Thread(target=self._loop, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop_event.set()
        self.thread.join()

    def _is_ours(self, pid):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                return f"{MARKER_NAME}={MARKER}".encode() in f.read().split(b"\0")
        except OSError:
            return False

    def _sample(self):
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            pid = int(entry)
            if pid not in self.ours:
                self.ours[pid] = process_key(pid) if self._is_ours(pid) else None
            if self.ours[pid] is None:
                continue
            try:
                with open(f"/proc/{pid}/status") as f:
                    for line in f:
                        if line.startswith("VmHWM:"):
                            self.peak_kib[pid] = max(self.peak_kib.get(pid, 0), int(line.split()[1]))
                with open(f"/proc/{pid}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                    self.cpu[pid] = (int(fields[11]) + int(fields[12])) / self.tick
            except (OSError, IndexError, ValueError):
                pass

    def _loop(self):
        while not self.stop_event.is_set():
            self._sample()
            self.stop_event.wait(self.interval)

    def by_program(self):
        groups = {}
        for pid, key in self.ours.items():
            if key is None or (pid not in self.peak_kib and pid not in self.cpu):
                continue
            g = groups.setdefault(key, {"processes": 0, "peak_rss_mib": 0.0, "cpu_s": 0.0})
            g["processes"] += 1
            g["peak_rss_mib"] = max(g["peak_rss_mib"], self.peak_kib.get(pid, 0) / 1024)
            g["cpu_s"] += self.cpu.get(pid, 0.0)
        return groups


def environment(work):
    env = dict(os.environ)
    env[MARKER_NAME] = MARKER
    env["HOME"] = os.path.join(work, "home")
    env["XDG_RUNTIME_DIR"] = os.path.join(work, "run")
    env["LATCHKEEP_OPENER"] = "/bin/true"  # no file manager pops up
    return env


def run_tool(argv, env, stdin_text="", stderr_lines=None):
    """Runs a tool to its end and returns its standard output. With
    stderr_lines, every stderr line is kept with the time it arrived."""
    process = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, start_new_session=True)

    def pump_stderr():
        for raw in process.stderr:
            if stderr_lines is not None:
                stderr_lines.append((time.perf_counter(), raw.decode(errors="replace").rstrip("\n")))
            else:
                errors.append(raw.decode(errors="replace"))

    errors = []
    pump = threading.Thread(target=pump_stderr, daemon=True)
    pump.start()
    process.stdin.write(stdin_text.encode())
    process.stdin.close()
    out = process.stdout.read().decode(errors="replace")
    _, status = os.waitpid(process.pid, 0)
    pump.join()
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        text = "".join(errors) or "\n".join(line for _, line in (stderr_lines or []))
        raise BenchError(f"{' '.join(argv)} exited with {process.returncode}:\n{text.strip()}")
    return out


def timed(function):
    start = time.perf_counter()
    value = function()
    return time.perf_counter() - start, value


def unmount_below(root):
    mounts = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            point = line.split()[4].encode().decode("unicode_escape")
            if point.startswith(root + "/"):
                mounts.append(point)
    for point in sorted(mounts, key=len, reverse=True):
        subprocess.run(["fusermount3", "-u", "-z", point], stderr=subprocess.DEVNULL)


def stop_marked_processes():
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                if f"{MARKER_NAME}={MARKER}".encode() in f.read().split(b"\0"):
                    os.kill(int(entry), signal.SIGTERM)
        except OSError:
            pass
