#pragma once

#include <QString>

// Reads passwords and recovery keys: from the terminal without echo, or as
// lines of standard input (for scripts). Buffers that held a secret are wiped;
// the caller wipes the returned text when done with it.
class SecretReader {
public:
    enum class Source { terminal, standardInput };
    explicit SecretReader(Source source);
    ~SecretReader();
    SecretReader(const SecretReader &) = delete;
    SecretReader &operator=(const SecretReader &) = delete;

    // One secret. The prompt is shown on the terminal only; what names the
    // secret in the error when standard input has no line left for it.
    // Throws CliError.
    QString read(const QString &prompt, const QString &what);
    // A yes-or-no question on the terminal, typed with echo; true for "y"
    // or "yes". Without a terminal (standard input carries the secrets, for
    // scripts) it is not asked, and the answer is yes.
    bool confirm(const QString &question);
    // Whether the secrets come from a person at a terminal, who may type
    // one again.
    bool fromTerminal() const { return m_source == Source::terminal; }

private:
    QByteArray readTerminalLine(const QString &prompt, bool echo = false);
    QByteArray readStandardInputLine(const QString &what);

    Source m_source;
    int m_tty = -1;
};
