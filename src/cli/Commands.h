#pragma once

#include <QStringList>

// Runs latchkeep-cli with its arguments (without the program name) and
// returns the process's exit status (ExitCode).
namespace Commands {
int run(const QStringList &arguments);
}
