#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <exception>
#include <optional>

// The outcome of one finished tool run. A non-zero exit status is a result.
struct ProcessResult {
    int exitCode = 0;
    QByteArray stdoutBytes;
    QByteArray stderrBytes;
    QString stdoutString() const; // UTF-8, ill-formed sequences become U+FFFD
    QString stderrString() const;
};

// The tool could not be started at all.
class ProcessLaunchError : public std::exception {
public:
    ProcessLaunchError(QString tool, QString underlying);
    const QString &tool() const { return m_tool; }
    const QString &underlying() const { return m_underlying; }
    QString description() const; // "Couldn't launch <tool>. <underlying>"
    const char *what() const noexcept override { return m_what.constData(); }

private:
    QString m_tool;
    QString m_underlying;
    QByteArray m_what;
};

// Runs system tools with an argument list (never a shell), to completion.
namespace ProcessRunner {
// One try. With stdinBytes the child gets them on a pipe, then end of file;
// without, it inherits this process's standard input.
ProcessResult attempt(const QString &program, const QStringList &arguments,
                      const std::optional<QByteArray> &stdinBytes = std::nullopt);
// attempt(), and once more 80 ms later if the tool failed to start.
ProcessResult run(const QString &program, const QStringList &arguments,
                  const std::optional<QByteArray> &stdinBytes = std::nullopt);
} // namespace ProcessRunner
