#include "SystemTools.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <mutex>
#include <optional>

namespace {

const QString kImageToolName = QStringLiteral("latchkeep-image");

struct Overrides {
    std::mutex mutex;
    std::optional<QString> diskImageTool;
    std::optional<QString> copyTool;
    std::optional<QString> opener;
};

Overrides &overrides()
{
    static Overrides o;
    return o;
}

QString executableDir()
{
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
    // Tools and tests without an application object still find their siblings.
    return QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))).absolutePath();
}

QString resolveImageTool()
{
    const QString dir = executableDir();
    const QStringList candidates = {
        QDir(dir).filePath(kImageToolName),
        // An install keeps helper programs out of PATH, in libexec.
        QDir(dir).filePath(QStringLiteral("../" LATCHKEEP_LIBEXEC_RELATIVE "/latchkeep/") + kImageToolName),
        QStringLiteral(LATCHKEEP_LIBEXEC_DIR "/latchkeep/") + kImageToolName,
    };
    for (const QString &c : candidates) {
        const QFileInfo info(c);
        if (info.isFile() && info.isExecutable())
            return QDir::cleanPath(info.absoluteFilePath());
    }
    // Nothing found: the runner's launch error then names the expected tool.
    return QDir::cleanPath(candidates.first());
}

QString fromPath(const char *name, const char *fallback)
{
    const QString found = QStandardPaths::findExecutable(QString::fromLatin1(name));
    return found.isEmpty() ? QString::fromLatin1(fallback) : found;
}

// Setter first, then the environment (read on every call so that a test can
// set it at any time), then the default, resolved once.
QString pick(std::optional<QString> Overrides::*member, const char *envName, QString (*resolve)(),
             std::optional<QString> &cache)
{
    Overrides &o = overrides();
    std::lock_guard lock(o.mutex);
    if (const auto &set = o.*member)
        return *set;
    const QString env = qEnvironmentVariable(envName);
    if (!env.isEmpty())
        return env;
    if (!cache)
        cache = resolve();
    return *cache;
}

void assign(std::optional<QString> Overrides::*member, const QString &path)
{
    Overrides &o = overrides();
    std::lock_guard lock(o.mutex);
    if (path.isEmpty())
        (o.*member).reset();
    else
        o.*member = path;
}

} // namespace

namespace SystemTools {

QString diskImageTool()
{
    static std::optional<QString> cache;
    return pick(&Overrides::diskImageTool, "LATCHKEEP_IMAGE_TOOL", &resolveImageTool, cache);
}

QString copyTool()
{
    static std::optional<QString> cache;
    return pick(&Overrides::copyTool, "LATCHKEEP_CP", [] { return fromPath("cp", "/bin/cp"); }, cache);
}

QString opener()
{
    static std::optional<QString> cache;
    return pick(&Overrides::opener, "LATCHKEEP_OPENER", [] { return fromPath("xdg-open", "/usr/bin/xdg-open"); },
                cache);
}

// An empty path restores the default.
void setDiskImageTool(const QString &path) { assign(&Overrides::diskImageTool, path); }
void setCopyTool(const QString &path) { assign(&Overrides::copyTool, path); }
void setOpener(const QString &path) { assign(&Overrides::opener, path); }

} // namespace SystemTools
