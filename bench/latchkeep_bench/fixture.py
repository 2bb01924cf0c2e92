"""The folders the contenders work on, and the plain file work of a phase."""

import os
import subprocess

MiB = 1024 * 1024

# The write phase replaces the fixture's big file with new content of the
# same size: an open volume keeps only the lock's margin free, so adding the
# file beside the others would not fit.
BIG_FILE = "big/one.bin"

SMALL_FILES = 20000
SMALL_FILE_SIZE = 1024


def fixture_layout(scale):
    """(relative path, size) for every file of the fixture."""
    files = [(BIG_FILE, max(1, int(256 * MiB * scale)))]
    medium = max(1, round(64 * scale))
    for i in range(medium):
        files.append((f"medium/set{i % 8}/part{i:02d}.bin", 4 * MiB))
    small = max(1, round(4096 * scale))
    for i in range(small):
        files.append((f"small/a{i % 16:02d}/b{(i // 16) % 16:02d}/file{i:04d}.dat", 16 * 1024))
    return files


def small_files_layout(count=SMALL_FILES, size=SMALL_FILE_SIZE):
    """(relative path, size) for a folder of many small files: 200 folders of 100."""
    return [(f"d{i // 100:03d}/f{i:05d}.txt", size) for i in range(count)]


def make_fixture(root, layout):
    """Writes every file of the layout with random content, then syncs."""
    chunk = 8 * MiB
    for relative, size in layout:
        path = os.path.join(root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            left = size
            while left > 0:
                n = min(chunk, left)
                f.write(os.urandom(n))
                left -= n
    subprocess.run(["sync", "-f", root], check=True)


def tree_bytes(root):
    total = 0
    for dirpath, _, filenames in os.walk(root):
        for name in filenames:
            path = os.path.join(dirpath, name)
            if not os.path.islink(path):
                total += os.path.getsize(path)
    return total


def read_tree(root):
    """Reads every regular file; returns the bytes read."""
    total = 0
    buffer = bytearray(4 * MiB)
    for dirpath, _, filenames in os.walk(root):
        for name in filenames:
            path = os.path.join(dirpath, name)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            with open(path, "rb", buffering=0) as f:
                while True:
                    n = f.readinto(buffer)
                    if not n:
                        break
                    total += n
    return total


def write_file(path, data):
    with open(path, "wb", buffering=0) as f:
        view = memoryview(data)
        step = 8 * MiB
        for offset in range(0, len(data), step):
            f.write(view[offset:offset + step])
        os.fsync(f.fileno())
