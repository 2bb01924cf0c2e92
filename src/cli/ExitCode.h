#pragma once

#include <QByteArray>
#include <QString>

#include <exception>

// The exit status of latchkeep-cli. Scripts branch on these, so a code keeps
// its number once released; new cases get new numbers. `latchkeep-cli --help`
// lists the same table.
enum class ExitCode : int {
    ok = 0,                  // the command did what it was asked
    failure = 1,             // any other failure, such as a file-system error
    usage = 2,               // the command line is wrong (unknown command or option, missing operand)
    noInput = 3,             // a password was needed but there is no terminal, or stdin ran out of lines
    badInput = 4,            // empty password, passwords don't match, malformed recovery key, text not UTF-8,
                             // a folder name that can't be used
    wrongCredential = 5,     // wrong password or recovery key
    keyFileProblem = 6,      // the key file beside the item is missing, unreadable or damaged
    notFound = 7,            // the item or folder doesn't exist, or nothing is mounted there
    alreadyExists = 8,       // the item or the folder to create is already there
    noSpace = 9,             // not enough free disk space to lock
    busy = 10,               // files on the volume are still open
    toolFailed = 11,         // creating, mounting, copying, ejecting or renaming failed, or a tool didn't start
    verificationFailed = 12, // the copy didn't match; the original was left untouched
    deleteFailed = 13,       // the data is safe in its new form, but the original couldn't be deleted
    outputFailed = 14,       // the result couldn't be written to standard output
    inProgress = 15,         // another window or command is working on the same folder or item
    wrongKind = 16,          // the path is of another kind: a file given to lock, a folder or file that is no item
    alreadyOpen = 17,        // the item is open already (or another command is working on it)
    headerDamaged = 18,      // the item's header is damaged; 'latchkeep-cli repair' rebuilds it from the key file
    notOpen = 19,            // close-in-place of a folder that isn't open in place: there is nothing to close
    interrupted = 130,       // stopped by a signal before anything was changed, or while a close waited
};

// A failure of the front end itself (bad arguments, no way to read a
// password); what() is the text shown to the user.
class CliError : public std::exception {
public:
    CliError(ExitCode code, const QString &text) : m_code(code), m_what(text.toUtf8()) {}
    ExitCode code() const { return m_code; }
    const char *what() const noexcept override { return m_what.constData(); }

private:
    ExitCode m_code;
    QByteArray m_what;
};

// The exit code for an error thrown by the engine, the key layer or the runner.
ExitCode exitCodeFor(const std::exception &error);

// The table above as help text, one line per code.
const char *exitCodeHelp();
