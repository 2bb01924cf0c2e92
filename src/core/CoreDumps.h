#pragma once

// The front ends hold typed passwords, vault keys and passphrases in memory.
// A core dump (systemd-coredump collects them without asking) would keep a
// copy on disk that opens the item with no password at all, so both make
// themselves undumpable at start, as the disk-image tool's supervisor does.
namespace CoreDumps {
// No core file, and no reading of this process's memory by other processes
// of the same user. Children get the zero core limit too; a program they
// exec is dumpable again, holding none of our secrets.
void disable();
} // namespace CoreDumps
