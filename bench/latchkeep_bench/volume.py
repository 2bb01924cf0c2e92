"""Work inside an opened volume, the same for each contender: LatchKeep's
volume server, fuse2fs behind the same tool (attach -fuse2fs), and
gocryptfs. Each run gets a fresh volume: big files written and read back
cold, many small files copied in and listed twice."""

import os
import shutil
import subprocess

from .fixture import MiB, read_tree
from .processes import ProcessWatch, run_tool, timed

VOLUME_PHASES = ["write", "read", "copy", "list"]
VOLUME_PHASE_LABEL = {
    "write": "write the big files (+ sync)",
    "read": "read them back cold",
    "copy": "copy the small files in (+ sync)",
    "list": "ls -lR of them a second time",
}

PASSPHRASE = "YmVuY2gtdm9sdW1lLXBhc3NwaHJhc2U="


def settle(volume, written):
    """What "+ sync" means here: the kernel's dirty pages of the volume
    written out, then one file fsync'ed (a FUSE server hears of no sync of
    the whole file system, but a file's fsync makes it write out everything
    it holds), then the disk under the volume synced."""
    subprocess.run(["sync", "-f", volume.mount], check=True)
    fd = os.open(written, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)
    subprocess.run(["sync", "-f", volume.backing()], check=True)


class ImageVolume:
    """A volume made and attached by latchkeep-image, as an opening for
    work does; extra holds further attach options (-fuse2fs)."""

    def __init__(self, name, tool, work, env, extra=()):
        self.name = name
        self.tool = tool
        self.work = work
        self.env = env
        self.extra = list(extra)
        self.image = os.path.join(work, f"{name}.img")
        self.mount = None
        # The programs that serve the volume, whose memory counts.
        self.servers = ["latchkeep-image __serve", "latchkeep-image __supervise", "fuse2fs"]

    def open(self, size_mib):
        run_tool([self.tool, "create", "-size", f"{size_mib}m", "-encryption", "AES-256", "-stdinpass",
                  "-volname", "Bench", "-fs", "APFS", "-type", "SPARSE", self.image], self.env, PASSPHRASE + "\n")
        plist = run_tool([self.tool, "attach", "-stdinpass", "-plist", "-owners", "on", "-nobrowse", *self.extra,
                          self.image], self.env, PASSPHRASE + "\n")
        key = plist.index("<key>mount-point</key>")
        start = plist.index("<string>", key) + len("<string>")
        self.mount = plist[start:plist.index("</string>", start)]
        return self.mount

    def backing(self):
        return self.work

    def close(self):
        if self.mount:
            run_tool([self.tool, "detach", self.mount], self.env)
            self.mount = None
        if os.path.exists(self.image):
            os.remove(self.image)


class GocryptfsVolume:
    def __init__(self, work, env):
        self.name = "gocryptfs"
        self.work = work
        self.env = env
        self.cipher = os.path.join(work, "gocryptfs-volume-cipher")
        self.mount = os.path.join(work, "gocryptfs-volume")
        self.passfile = os.path.join(work, "gocryptfs-volume-pass")
        self.servers = ["gocryptfs"]

    def open(self, size_mib):
        os.makedirs(self.cipher)
        os.makedirs(self.mount)
        with open(self.passfile, "w") as f:
            f.write("bench password\n")
        base = ["gocryptfs", "-q", "-nosyslog", "-passfile", self.passfile]
        subprocess.run(base + ["-init", self.cipher], check=True, env=self.env, stdout=subprocess.DEVNULL)
        subprocess.run(base + [self.cipher, self.mount], check=True, env=self.env)
        return self.mount

    def backing(self):
        return self.cipher

    def close(self):
        if os.path.ismount(self.mount):
            subprocess.run(["fusermount3", "-u", self.mount], check=True)
        for path in (self.cipher, self.mount):
            shutil.rmtree(path, ignore_errors=True)
        if os.path.exists(self.passfile):
            os.remove(self.passfile)


def volume_work(scale):
    """How much each run does: the number and size of the big files, and
    the folder of small files to copy in."""
    big_count = max(1, round(10 * scale))
    return {"big_count": big_count, "big_bytes": 20 * 1000 * 1000, "small_count": max(1, round(10000 * scale)),
            "small_bytes": 1024}


def run_volume(volume, work, small_master, cache, big_data):
    """One contender's run: returns the seconds of each phase and the peak
    memory of the processes serving its volume."""
    times = {}
    first_small = next(os.path.relpath(os.path.join(d, f[0]), small_master)
                       for d, _, f in sorted(os.walk(small_master)) if f)
    # Room for the work and what ext4 needs besides; never less than the
    # tool's least size.
    size_mib = max(200, int((len(big_data) * work["big_count"] + work["small_count"] * 4096) * 1.5 / MiB) + 64)
    with ProcessWatch() as watch:
        mount = volume.open(size_mib)
        try:
            big = os.path.join(mount, "big")
            os.makedirs(big)

            def write():
                for i in range(work["big_count"]):
                    with open(os.path.join(big, f"file{i:02d}.bin"), "wb", buffering=0) as f:
                        f.write(big_data)
                settle(volume, os.path.join(big, "file00.bin"))

            def copy():
                subprocess.run(["cp", "-a", "-T", "--", small_master, os.path.join(mount, "small")], check=True)
                settle(volume, os.path.join(mount, "small", first_small))

            def list_tree():
                subprocess.run(["ls", "-lR", os.path.join(mount, "small")], check=True, stdout=subprocess.DEVNULL)

            for name, function in (("write", write), ("read", lambda: read_tree(big)), ("copy", copy)):
                cache.between_phases()
                times[name] = timed(function)[0]
            cache.between_phases()
            list_tree()
            times["list"] = timed(list_tree)[0]
        finally:
            volume.close()
    groups = watch.by_program()
    memory = max((groups[p]["peak_rss_mib"] for p in volume.servers if p in groups), default=0.0)
    return times, memory


def run_volume_case(volumes, work, small_master, cache, big_data, runs, log):
    """Every volume does the whole work runs times, in a different order
    each run. Returns seconds per run, medians, LatchKeep's paired ratios
    to the others and the serving processes' peak memory."""
    from .report import median_table, pairwise_ratios
    times = {v.name: [] for v in volumes}
    memory = {v.name: 0.0 for v in volumes}
    for i in range(runs):
        order = volumes[i % len(volumes):] + volumes[:i % len(volumes)]
        for volume in order:
            log(f"bench: inside a volume: run {i + 1}/{runs}: {volume.name}")
            seconds, peak = run_volume(volume, work, small_master, cache, big_data)
            times[volume.name].append(seconds)
            memory[volume.name] = max(memory[volume.name], peak)
    lk = volumes[0].name
    return {
        "seconds": times,
        "median_seconds": {name: median_table({p: [t[p] for t in runs_] for p in VOLUME_PHASES})
                           for name, runs_ in times.items()},
        "ratios": {f"{lk}/{v.name}": pairwise_ratios(times[lk], times[v.name], VOLUME_PHASES)
                   for v in volumes if v.name != lk},
        "server_peak_rss_mib": {name: round(m, 1) for name, m in memory.items()},
    }


SPARSE_SIZE = 4 * 1024 * MiB
SPARSE_DATA = 8 * 1024


def make_sparse_folder(folder):
    """A folder holding one 4 GiB file of which only 8 KB hold data."""
    os.makedirs(folder)
    fd = os.open(os.path.join(folder, "disk.img"), os.O_WRONLY | os.O_CREAT, 0o644)
    try:
        half = SPARSE_DATA // 2
        os.pwrite(fd, os.urandom(half), 0)
        os.pwrite(fd, os.urandom(half), SPARSE_SIZE // 2)
        os.ftruncate(fd, SPARSE_SIZE)
    finally:
        os.close(fd)


def run_sparse(cli, work, env, cache, runs, password, log):
    """Seconds a removal of the password takes to bring the sparse file
    back, per run, and whether it came back as sparse as it went in."""
    seconds = []
    sparse_kept = True
    for i in range(runs):
        folder = os.path.join(work, f"sparse-{i}", "Sparse")
        make_sparse_folder(folder)
        log(f"bench: a sparse file of 4 GiB: run {i + 1}/{runs}")
        run_tool([cli, "lock", "--password-stdin", "--", folder], env, f"{password}\n{password}\n")
        cache.between_phases()
        elapsed, restored = timed(lambda: run_tool([cli, "remove", "--password-stdin", "--", folder + ".latchkeep"],
                                                   env, password + "\n").rstrip("\n"))
        seconds.append(elapsed)
        st = os.stat(os.path.join(restored, "disk.img"))
        sparse_kept = sparse_kept and st.st_size == SPARSE_SIZE and st.st_blocks * 512 <= 1024 * 1024
        shutil.rmtree(os.path.dirname(folder))
    return {"seconds": seconds, "sparse_kept": sparse_kept}
