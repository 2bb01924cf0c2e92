#include "FolderLook.h"

#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

namespace FolderLook {

namespace {
// Setting one attribute is quick; a metadata daemon that does not answer
// must not hold up the end of a lock for long.
constexpr int timeoutMs = 5000;
} // namespace

bool apply(const QString &item)
{
    const QString gio = QStandardPaths::findExecutable(QStringLiteral("gio"));
    if (gio.isEmpty())
        return false;
    QProcess tool;
    tool.setStandardInputFile(QProcess::nullDevice());
    tool.setStandardOutputFile(QProcess::nullDevice());
    tool.setStandardErrorFile(QProcess::nullDevice());
    // An absolute path, after "--": a name can never be read as an option.
    tool.start(gio, {QStringLiteral("set"), QStringLiteral("-t"), QStringLiteral("string"), QStringLiteral("--"),
                     QFileInfo(item).absoluteFilePath(), QStringLiteral("metadata::custom-icon-name"),
                     QStringLiteral("folder")});
    if (!tool.waitForStarted(timeoutMs))
        return false;
    if (!tool.waitForFinished(timeoutMs)) {
        tool.kill();
        tool.waitForFinished(1000);
        return false;
    }
    return tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
}

} // namespace FolderLook
