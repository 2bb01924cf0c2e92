#pragma once

#include <QString>
#include <QStringList>

// What the user asked for on the command line.
struct CommandLine {
    enum class Command { overview, version, lock, open, close, remove, passwd, openInPlace, closeInPlace, repair, rename };

    Command command = Command::overview;
    QString operand;       // the path every command takes, as typed
    QString secondOperand; // rename's new name
    bool help = false;
    bool passwordStdin = false;
    bool recoveryKey = false;
    bool force = false; // close even while files on the volume are open
    // open: only through the kernel (udisks2), or only through our own server.
    bool kernel = false;
    bool fuse = false;

    // Options may stand anywhere; "--" ends them, so that a path may start
    // with "-". Throws CliError (usage) for anything it doesn't understand.
    static CommandLine parse(const QStringList &arguments);
};

// --help of one command, or the overview with every command and exit code.
QString helpText(CommandLine::Command command);
