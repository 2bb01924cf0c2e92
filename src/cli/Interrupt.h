#pragma once

#include "ProcessRunner.h"

// Ctrl-C, SIGTERM and SIGHUP. While a password is being typed they cancel the
// command, and while an item is being unlocked they stop the unlock: nothing
// has been changed then. Once the work has started they are only noted:
// stopping the engine half-way (say, between deleting a folder and printing
// the recovery key) could cost data, so the command runs to its end and
// reports as usual. Tools in the terminal's process group still get Ctrl-C
// themselves, and the engine undoes a step they abandon.
namespace Interrupt {
void install();
bool requested();
// From here on a signal stops an unlock the engine makes stoppable (hold a
// ProcessRunner::StopScope for it), and is otherwise deferred without a word
// until beginWork says what happens.
ProcessRunner::StopSignal &stopSignal();
// From here on a signal is deferred. The first one prints whatWillHappen on
// standard error, a sentence telling that the work goes on to its end and how
// to undo it afterwards; the text must outlive the command. A signal that
// came before is told so now.
void beginWork(const char *whatWillHappen);
// For a wait that may be left at any moment (a close: the volume's
// supervisor goes on by itself): from here on the first signal prints
// whatHappens on standard error and ends the command at once, with exit
// status 130. The text must outlive the command.
void leaveOnInterrupt(const char *whatHappens);
} // namespace Interrupt
