"""Loads the installed GNOME Files extension with the real Nautilus bindings
and asks it for its menu entries the way Nautilus does, on stand-in file
infos (a real NautilusFile exists only inside Nautilus). Activating an entry
must start the latchkeep of the same install with the absolute path (after
--rename for "Rename…"); with no latchkeep to start there are no entries.
Usage: nautilus-extension-test.py EXTENSION PREFIX WORKDIR"""

import importlib.util
import os
import sys
import urllib.parse

extension, prefix, work = sys.argv[1:4]
prefix = os.path.realpath(prefix)

found = importlib.util.spec_from_file_location("latchkeep_extension", extension)
module = importlib.util.module_from_spec(found)
found.loader.exec_module(module)
from gi.repository import Nautilus  # noqa: E402  (loaded by the extension)

started = []


class Spawn:
    """Stands in for GLib in the activation only, to see the command line."""

    Error = module.GLib.Error

    @staticmethod
    def spawn_async(argv):
        started.append(argv)

    find_program_in_path = staticmethod(module.GLib.find_program_in_path)


module.GLib = Spawn


class FileInfo:
    def __init__(self, path, directory, uri=None):
        self.uri = uri or "file://" + urllib.parse.quote(os.fsencode(path))
        self.directory = directory

    def get_uri(self):
        return self.uri

    def is_directory(self):
        return self.directory


menu = module.LatchKeepMenu()
assert isinstance(menu, Nautilus.MenuProvider)
folder = os.path.join(work, "-My Photos \xe9")
item = os.path.join(work, "Taxes.LATCHKEEP")
raw = os.path.join(work, os.fsdecode(b"caf\xe9"))  # not UTF-8
latchkeep = os.path.join(prefix, "bin", "latchkeep")
# Each case: the entries' labels, and the command line each one starts.
cases = [
    ("a folder", [FileInfo(folder, True)], {"Lock with LatchKeep": [latchkeep, folder]}),
    ("an item", [FileInfo(item, False)],
     {"Open with LatchKeep": [latchkeep, item], "Rename\u2026": [latchkeep, "--rename", item]}),
    ("a folder whose name is not UTF-8", [FileInfo(raw, True)], {"Lock with LatchKeep": [latchkeep, raw]}),
    ("a plain file", [FileInfo(os.path.join(work, "notes.txt"), False)], {}),
    ("two folders", [FileInfo(folder, True), FileInfo(folder, True)], {}),
    ("a remote folder", [FileInfo(folder, True, "sftp://host/home/u/Photos")], {}),
    ("nothing", [], {}),
]
failures = 0
for name, files, entries in cases:
    # Nautilus 43 passes the files alone; older versions a window first.
    for args in ([files], [None, files]):
        items = menu.get_file_items(*args)
        labels = [i.get_property("label") for i in items]
        if labels != list(entries):
            print("FAIL: %s gives %r" % (name, labels))
            failures += 1
        for i in items:
            started.clear()
            i.activate()
            label = i.get_property("label")
            if started != [entries.get(label)]:
                print("FAIL: %s: %s starts %r, not %r" % (name, label, started, entries.get(label)))
                failures += 1
# Without a latchkeep beside it or on PATH, the extension offers nothing.
alone = os.path.join(work, "alone", "share", "nautilus-python", "extensions")
os.makedirs(alone)
with open(extension) as source, open(os.path.join(alone, "latchkeep.py"), "w") as copy:
    copy.write(source.read())
found = importlib.util.spec_from_file_location("latchkeep_alone", os.path.join(alone, "latchkeep.py"))
lonely = importlib.util.module_from_spec(found)
found.loader.exec_module(lonely)
os.environ["PATH"] = os.path.join(work, "empty")
if lonely.LatchKeepMenu().get_file_items([FileInfo(folder, True)]):
    print("FAIL: entries without a latchkeep to start")
    failures += 1
sys.exit(1 if failures else 0)
