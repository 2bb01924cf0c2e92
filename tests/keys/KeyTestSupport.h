#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <ostream>

// Readable failure messages for Qt texts and lists of them.
inline void PrintTo(const QString &text, std::ostream *os) { *os << '"' << text.toStdString() << '"'; }

// A private folder with an item path inside it; the item itself need not
// exist, since the key layer only ever looks at the file beside it.
class KeyFolder : public ::testing::Test {
protected:
    // A runtime directory of its own too: changing a password takes the
    // item's operation lock there.
    KeyFolder() : m_oldRuntime(qgetenv("XDG_RUNTIME_DIR")) { qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path())); }
    ~KeyFolder() override { qputenv("XDG_RUNTIME_DIR", m_oldRuntime); }

    QTemporaryDir dir;
    QTemporaryDir m_runtime;
    QByteArray m_oldRuntime;
    QString item() const { return dir.filePath(QStringLiteral("Photos.latchkeep")); }
    QString keyFile() const { return dir.filePath(QStringLiteral(".Photos.latchkeep.lkkeys")); }

    static void writeFile(const QString &path, const QByteArray &bytes)
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }
    static QByteArray readFile(const QString &path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    QStringList hiddenList() const
    {
        return QString::fromUtf8(readFile(dir.filePath(QStringLiteral(".hidden")))).split(QLatin1Char('\n'),
                                                                                          Qt::SkipEmptyParts);
    }
    QStringList entries() const
    {
        QStringList names = QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        names.sort();
        return names;
    }
};
