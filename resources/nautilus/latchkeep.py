# LatchKeep in the context menu of GNOME Files: "Lock with LatchKeep" on one
# local folder, "Open with LatchKeep" and "Rename…" on one item.
# nautilus-python loads this file from <prefix>/share/nautilus-python/extensions;
# the entries start latchkeep with the path, which hands it to a window
# already open, or (Rename…) asks for the new name in a window of its own
# and renames the item with its hidden key file, which a rename here would
# leave behind.

import os
import urllib.parse

import gi

try:
    gi.require_version("Nautilus", "4.0")
except ValueError:
    pass  # an older Nautilus has loaded its own version already
from gi.repository import GLib, GObject, Nautilus  # noqa: E402

ITEM_SUFFIX = ".latchkeep"


def program():
    """latchkeep of the same install (<prefix>/bin), else the one on PATH."""
    here = os.path.dirname(os.path.realpath(__file__))
    beside = os.path.normpath(os.path.join(here, "..", "..", "..", "bin", "latchkeep"))
    if os.access(beside, os.X_OK):
        return beside
    return GLib.find_program_in_path("latchkeep")


def local_path(file_info):
    """The file's path when it is on this computer, else None."""
    parts = urllib.parse.urlsplit(file_info.get_uri())
    if parts.scheme != "file" or parts.netloc not in ("", "localhost"):
        return None
    # Names are bytes on Linux: keep those that are not UTF-8 intact.
    return os.fsdecode(urllib.parse.unquote_to_bytes(parts.path))


def launch(_menu_item, executable, path, options=()):
    # An absolute path never reads as an option. GLib reaps the child itself.
    try:
        GLib.spawn_async([executable, *options, os.path.abspath(path)])
    except GLib.Error as error:
        print("LatchKeep: could not start %s: %s" % (executable, error.message))


class LatchKeepMenu(GObject.GObject, Nautilus.MenuProvider):
    def get_file_items(self, *args):
        # Nautilus 43 passes (files); older versions (window, files).
        files = args[-1]
        if len(files) != 1:
            return []
        path = local_path(files[0])
        executable = program()
        if path is None or executable is None:
            return []
        if files[0].is_directory():
            entries = [("LatchKeep::lock", "Lock with LatchKeep", ())]
        elif path.lower().endswith(ITEM_SUFFIX):
            entries = [("LatchKeep::open", "Open with LatchKeep", ()),
                       ("LatchKeep::rename", "Rename\u2026", ("--rename",))]
        else:
            return []
        items = []
        for name, label, options in entries:
            item = Nautilus.MenuItem(name=name, label=label, icon="latchkeep")
            item.connect("activate", launch, executable, path, options)
            items.append(item)
        return items
