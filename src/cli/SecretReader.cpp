#include "SecretReader.h"

#include "ExitCode.h"
#include "Interrupt.h"
#include "SecureWipe.h"

#include <QByteArrayView>

#include <cerrno>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Room for any password a person types, so that the buffer never moves and
// leaves a copy behind in freed memory.
constexpr qsizetype reservedLength = 4096;

[[noreturn]] void throwInterrupted()
{
    throw CliError(ExitCode::interrupted, QStringLiteral("Cancelled."));
}

// Appends bytes from fd up to a line feed (not kept). Returns false at end of
// input before any byte was read.
bool readLine(int fd, QByteArray &line)
{
    bool any = false;
    for (;;) {
        if (Interrupt::requested())
            throwInterrupted();
        char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        // A Ctrl-C typed along with the line still cancels.
        if (Interrupt::requested())
            throwInterrupted();
        if (n <= 0)
            return any;
        any = true;
        if (c == '\n')
            return true;
        line.append(c);
        c = 0;
    }
}

} // namespace

SecretReader::SecretReader(Source source) : m_source(source) {}

SecretReader::~SecretReader()
{
    if (m_tty >= 0)
        ::close(m_tty);
}

QString SecretReader::read(const QString &prompt, const QString &what)
{
    QByteArray bytes = m_source == Source::terminal ? readTerminalLine(prompt) : readStandardInputLine(what);
    SecureWipe::Guard guard(bytes);
    // A password that isn't UTF-8 would be silently changed by decoding and
    // could never be typed again the same way.
    if (!QByteArrayView(bytes).isValidUtf8())
        throw CliError(ExitCode::badInput, QStringLiteral("The %1 isn't valid UTF-8 text.").arg(what));
    return QString::fromUtf8(bytes);
}

bool SecretReader::confirm(const QString &question)
{
    if (m_source != Source::terminal)
        return true;
    const QString answer = QString::fromUtf8(readTerminalLine(question, true)).trimmed().toLower();
    return answer == QLatin1String("y") || answer == QLatin1String("yes");
}

QByteArray SecretReader::readTerminalLine(const QString &prompt, bool echo)
{
    if (m_tty < 0) {
        m_tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_tty < 0)
            throw CliError(ExitCode::noInput,
                           QStringLiteral("There is no terminal to type the password in. Use --password-stdin to "
                                          "pass it on standard input, one line each."));
    }
    // Echo goes off before the prompt shows, so nothing typed in answer to it
    // is ever echoed or flushed away.
    termios saved = {};
    const bool isTerminal = !echo && ::tcgetattr(m_tty, &saved) == 0;
    if (isTerminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        quiet.c_lflag |= ECHONL; // the Return still moves to the next line
        ::tcsetattr(m_tty, TCSAFLUSH, &quiet);
    }
    const QByteArray promptBytes = prompt.toUtf8();
    [[maybe_unused]] ssize_t n = ::write(m_tty, promptBytes.constData(), size_t(promptBytes.size()));
    QByteArray line;
    line.reserve(reservedLength);
    bool complete = false;
    try {
        complete = readLine(m_tty, line);
    } catch (...) {
        if (isTerminal)
            ::tcsetattr(m_tty, TCSANOW, &saved);
        n = ::write(m_tty, "\n", 1);
        SecureWipe::wipe(line);
        throw;
    }
    if (isTerminal)
        ::tcsetattr(m_tty, TCSANOW, &saved);
    if (!complete) {
        n = ::write(m_tty, "\n", 1);
        throw CliError(ExitCode::noInput,
                       echo ? QStringLiteral("No answer was typed.") : QStringLiteral("No password was typed."));
    }
    return line;
}

QByteArray SecretReader::readStandardInputLine(const QString &what)
{
    QByteArray line;
    line.reserve(reservedLength);
    // One byte at a time: nothing past this line is taken from a pipe that
    // others may still read.
    if (!readLine(STDIN_FILENO, line))
        throw CliError(ExitCode::noInput,
                       QStringLiteral("Standard input ended before the %1 (one line each).").arg(what));
    return line;
}
