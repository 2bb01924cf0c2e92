"""The contenders: the same work done by latchkeep-cli, by plain `cp -a` on
the same disk (the limit), by hand (`cp -a`, sync, then `rm -rf` of the
original: what a lock does, without encryption) and by gocryptfs (the peer).
Each run() does its whole work on a fresh copy of the fixture and returns
the seconds of each phase."""

import os
import shutil
import statistics
import subprocess
import time

from .fixture import BIG_FILE, read_tree, write_file
from .processes import ProcessWatch, run_tool, timed

PASSWORD = "bench password"
NEW_PASSWORD = "bench password 2"


def copy_and_sync(src, dst, env):
    subprocess.run(["cp", "-a", "-T", "--", src, dst], check=True, env=env)
    subprocess.run(["sync", "-f", dst], check=True)


class Contender:
    name = ""

    # full: every phase; otherwise only what the small-files case measures,
    # the lock and the removal of the password.
    def __init__(self, work, cache, env, big_data, full=True):
        self.full = full
        self.work = work
        self.cache = cache
        self.env = env
        self.big_data = big_data
        self.memory = {}   # program -> peak RSS MiB during lock (max over runs)
        self.cpu = {}      # program -> CPU s during lock (median over runs)
        self.cpu_runs = {}

    def phase(self, times, name, function):
        self.cache.between_phases()
        seconds, value = timed(function)
        times[name] = seconds
        return value

    def lock_phase(self, times, function):
        """The lock phase, with the memory and CPU of the processes it ran."""
        with ProcessWatch() as watch:
            self.phase(times, "lock", function)
        self.note_lock_processes(watch)

    def note_lock_processes(self, watch):
        groups = watch.by_program()
        for program, g in groups.items():
            self.memory[program] = max(self.memory.get(program, 0.0), g["peak_rss_mib"])
            self.cpu_runs.setdefault(program, []).append(g["cpu_s"])
        self.cpu = {p: statistics.median(v) for p, v in self.cpu_runs.items()}


class PlainCopy(Contender):
    name = "cp"

    def run(self, source):
        times = {}
        dest = os.path.join(self.work, "cp-dest")
        back = os.path.join(self.work, "cp-back")

        def copy(src, dst):
            copy_and_sync(src, dst, self.env)

        self.lock_phase(times, lambda: copy(source, dest))
        self.phase(times, "read", lambda: read_tree(dest))
        self.phase(times, "write", lambda: write_file(os.path.join(dest, BIG_FILE), self.big_data))
        self.phase(times, "remove", lambda: copy(dest, back))
        shutil.rmtree(dest)
        shutil.rmtree(back)
        shutil.rmtree(source)
        return times


class ByHand(Contender):
    """What a lock does, done by hand without encryption: copy, sync, delete
    the original; and back again for the removal."""
    name = "cp+rm"

    def run(self, source):
        times = {}
        dest = os.path.join(self.work, "by-hand-dest")
        back = os.path.join(self.work, "by-hand-back")

        def move(src, dst):
            copy_and_sync(src, dst, self.env)
            shutil.rmtree(src)

        self.lock_phase(times, lambda: move(source, dest))
        self.phase(times, "remove", lambda: move(dest, back))
        shutil.rmtree(back)
        return times


class GoCryptFs(Contender):
    name = "gocryptfs"

    def run(self, source):
        times = {}
        cipher = os.path.join(self.work, "gocryptfs-cipher")
        mount = os.path.join(self.work, "gocryptfs-mount")
        back = os.path.join(self.work, "gocryptfs-back")
        passfile = os.path.join(self.work, "gocryptfs-pass")
        with open(passfile, "w") as f:
            f.write(PASSWORD + "\n")
        os.makedirs(cipher)
        os.makedirs(mount)
        base = ["gocryptfs", "-q", "-nosyslog"]

        def mount_it():
            subprocess.run(base + ["-passfile", passfile, cipher, mount], check=True, env=self.env)

        def unmount_it():
            subprocess.run(["fusermount3", "-u", mount], check=True)
            subprocess.run(["sync", "-f", cipher], check=True)

        def lock():
            subprocess.run(base + ["-init", "-passfile", passfile, cipher], check=True, env=self.env,
                           stdout=subprocess.DEVNULL)
            mount_it()
            subprocess.run(["cp", "-a", "-T", "--", source, mount], check=True, env=self.env)
            unmount_it()

        def passwd():
            subprocess.run(base + ["-passwd", cipher], check=True, env=self.env, stdout=subprocess.DEVNULL,
                           input=f"{PASSWORD}\n{NEW_PASSWORD}\n".encode())
            with open(passfile, "w") as f:
                f.write(NEW_PASSWORD + "\n")

        def remove():
            mount_it()
            subprocess.run(["cp", "-a", "-T", "--", mount, back], check=True, env=self.env)
            unmount_it()
            shutil.rmtree(cipher)
            subprocess.run(["sync", "-f", back], check=True)

        try:
            self.lock_phase(times, lock)
            self.phase(times, "open", mount_it)
            self.phase(times, "read", lambda: read_tree(mount))
            self.phase(times, "write", lambda: write_file(os.path.join(mount, BIG_FILE), self.big_data))
            self.phase(times, "close", unmount_it)
            self.phase(times, "passwd", passwd)
            self.phase(times, "remove", remove)
        finally:
            if os.path.ismount(mount):
                subprocess.run(["fusermount3", "-u", "-z", mount])
        for path in (back, source, cipher, mount):
            shutil.rmtree(path, ignore_errors=True)
        os.remove(passfile)
        return times


class LatchKeep(Contender):
    name = "LatchKeep"

    # The programs that serve an open volume, whose memory must stay small
    # however large the volume or however many files it holds.
    SERVERS = ("latchkeep-image __serve", "latchkeep-image __supervise", "fuse2fs")

    def __init__(self, cli, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.cli = cli
        self.steps_runs = []  # per run: step -> seconds
        self.server_peak = 0.0  # MiB, over every phase of every run

    def run(self, source):
        with ProcessWatch() as whole:
            times = self.run_phases(source)
        groups = whole.by_program()
        self.server_peak = max([self.server_peak] + [groups[p]["peak_rss_mib"] for p in self.SERVERS if p in groups])
        return times

    def run_phases(self, source):
        times = {}
        item = source + ".latchkeep"
        cli = self.cli
        env = self.env
        lines = []

        def lock():
            nonlocal start
            start = time.perf_counter()
            run_tool([cli, "lock", "--password-stdin", "--", source], env, f"{PASSWORD}\n{PASSWORD}\n",
                     stderr_lines=lines)

        start = 0.0
        self.lock_phase(times, lock)
        self.steps_runs.append(lock_steps(start, lines))
        if not self.full:
            restored = self.phase(times, "remove", lambda: run_tool(
                [cli, "remove", "--password-stdin", "--", item], env, PASSWORD + "\n").rstrip("\n"))
            shutil.rmtree(restored)
            return times

        mount = self.phase(times, "open", lambda: run_tool(
            [cli, "open", "--password-stdin", "--", item], env, PASSWORD + "\n").rstrip("\n"))
        try:
            self.phase(times, "read", lambda: read_tree(mount))
            self.phase(times, "write", lambda: write_file(os.path.join(mount, BIG_FILE), self.big_data))
            self.phase(times, "close", lambda: run_tool([cli, "close", "--", mount], env))
        finally:
            if os.path.ismount(mount):
                subprocess.run([cli, "close", "--", mount], env=env)
        self.phase(times, "passwd", lambda: run_tool(
            [cli, "passwd", "--password-stdin", "--", item], env,
            f"{PASSWORD}\n{NEW_PASSWORD}\n{NEW_PASSWORD}\n"))
        restored = self.phase(times, "remove", lambda: run_tool(
            [cli, "remove", "--password-stdin", "--", item], env, NEW_PASSWORD + "\n").rstrip("\n"))
        shutil.rmtree(restored)
        return times

    def step_medians(self):
        names = []
        for run in self.steps_runs:
            for step in run:
                if step not in names:
                    names.append(step)
        return {s: statistics.median([r.get(s, 0.0) for r in self.steps_runs]) for s in names}


def lock_steps(start, lines):
    """Seconds spent in each step of a lock, from the times its progress
    lines arrived (a step lasts until the next one begins)."""
    steps = {}
    previous_step, previous_time = "start-up and key derivation", start
    for moment, line in lines:
        if not line.startswith("["):
            break  # the result follows the last progress line
        text = line.split("] ", 1)[-1]
        step = text.split("…")[0].split(".")[0].strip()
        if step.startswith("Copying contents"):
            step = "Copying contents"
        if step == previous_step:
            continue
        steps[previous_step] = steps.get(previous_step, 0.0) + moment - previous_time
        previous_step, previous_time = step, moment
    return steps
