#include "SyncFolders.h"

#include "QuotedName.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QXmlStreamReader>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace SyncFolders {

namespace {

// Far above any real client file; a bigger one is not read at all.
constexpr qint64 maxFileSize = 8 * 1024 * 1024;

// A regular file's bytes, or nothing. Opened without blocking, so a FIFO
// or a device in a client's place cannot hang the window.
std::optional<QByteArray> readSmallFile(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return std::nullopt;
    std::optional<QByteArray> result;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= maxFileSize) {
        QByteArray bytes(qsizetype(st.st_size), Qt::Uninitialized);
        qsizetype filled = 0;
        while (filled < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + filled, size_t(bytes.size() - filled));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            filled += n;
        }
        bytes.truncate(filled);
        result = bytes;
    }
    ::close(fd);
    return result;
}

// XDG base directories: an absolute value of the variable, else the default under home.
QString baseDirectory(const char *variable, const QString &home, const QString &fallback)
{
    const QString value = QFile::decodeName(qgetenv(variable));
    return QDir::isAbsolutePath(value) ? value : home + fallback;
}

QString resolved(const QString &path)
{
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(path) : canonical;
}

// Whether inner lies below outer, on whole components (both clean, absolute).
bool below(const QString &inner, const QString &outer)
{
    if (outer == QLatin1String("/"))
        return inner != outer;
    return inner.size() > outer.size() && inner.startsWith(outer) && inner.at(outer.size()) == QLatin1Char('/');
}

int digitValue(char ch, int base)
{
    int value = -1;
    if (ch >= '0' && ch <= '9')
        value = ch - '0';
    else if ((ch | 0x20) >= 'a' && (ch | 0x20) <= 'f')
        value = (ch | 0x20) - 'a' + 10;
    return value < base ? value : -1;
}

// One value of a Qt INI file, read as QSettings reads it: double quotes,
// backslash escapes (\\, \", \n and the like; \x with hex digits and \0 with
// octal ones give one UTF-16 unit), a comment after an unquoted ';', blanks
// trimmed outside quotes. A list (an unquoted ',') is no single path.
std::optional<QString> iniValue(QByteArrayView raw)
{
    static constexpr char escapes[][2] = {{'a', '\a'}, {'b', '\b'}, {'f', '\f'}, {'n', '\n'},
                                          {'r', '\r'}, {'t', '\t'}, {'v', '\v'}, {'"', '"'},
                                          {'?', '?'},   {'\'', '\''}, {'\\', '\\'}};
    QString out;
    QByteArray plain; // a UTF-8 run not decoded yet
    qsizetype fixed = 0; // out's length up to the last quote or escape: no trimming before it
    const auto flush = [&] {
        out += QString::fromUtf8(plain);
        plain.clear();
    };
    bool quoted = false;
    qsizetype i = 0;
    while (i < raw.size() && (raw[i] == ' ' || raw[i] == '\t'))
        ++i;
    for (; i < raw.size(); ++i) {
        const char ch = raw[i];
        if (ch == '"') {
            flush();
            quoted = !quoted;
            fixed = out.size();
        } else if (!quoted && ch == ';') {
            break;
        } else if (!quoted && ch == ',') {
            return std::nullopt;
        } else if (ch != '\\') {
            plain += ch;
        } else if (++i < raw.size()) {
            flush();
            const char code = raw[i];
            const int base = code == 'x' ? 16 : digitValue(code, 8) >= 0 ? 8 : 0;
            if (base != 0) {
                char16_t unit = base == 8 ? char16_t(code - '0') : 0;
                int digits = base == 8 ? 1 : 0;
                for (; i + 1 < raw.size() && digitValue(raw[i + 1], base) >= 0; ++i, ++digits)
                    unit = char16_t(unit * base + digitValue(raw[i + 1], base));
                if (digits > 0)
                    out += QChar(unit);
            } else {
                for (const auto &escape : escapes) {
                    if (escape[0] == code)
                        out += QLatin1Char(escape[1]);
                }
            }
            fixed = out.size();
        }
    }
    flush();
    qsizetype end = out.size();
    while (end > fixed && (out.at(end - 1) == QLatin1Char(' ') || out.at(end - 1) == QLatin1Char('\t')))
        --end;
    out.truncate(end);
    return out;
}

void addFolders(QList<SyncedFolder> &into, const QString &client, const QList<QString> &paths)
{
    for (const QString &path : paths) {
        // A relative path is relative to nothing we know; a NUL would cut it short.
        if (!QDir::isAbsolutePath(path) || path.contains(QChar(0)))
            continue;
        SyncedFolder folder{client, resolved(path)};
        if (!into.contains(folder))
            into.append(folder);
    }
}

void addFile(QList<SyncedFolder> &into, const QString &client, const QString &file,
             QList<QString> (*parse)(const QByteArray &))
{
    if (const std::optional<QByteArray> bytes = readSmallFile(file))
        addFolders(into, client, parse(*bytes));
}

} // namespace

QList<QString> syncthingFolders(const QByteArray &configXml, const QString &home)
{
    // The folders are the <folder> children of <configuration>; the
    // <folder> under <defaults> is only the template for new ones.
    QList<QString> paths;
    QXmlStreamReader xml(configXml);
    int depth = 0;
    bool inConfiguration = false;
    while (!xml.atEnd()) {
        switch (xml.readNext()) {
        case QXmlStreamReader::StartElement:
            ++depth;
            if (depth == 1)
                inConfiguration = xml.name() == QLatin1String("configuration");
            else if (depth == 2 && inConfiguration && xml.name() == QLatin1String("folder")) {
                QString path = xml.attributes().value(QLatin1String("path")).toString();
                // Syncthing expands a leading tilde itself.
                if (path == QLatin1String("~") || path.startsWith(QLatin1String("~/")))
                    path = home + path.mid(1);
                if (!path.isEmpty())
                    paths.append(path);
            }
            break;
        case QXmlStreamReader::EndElement:
            --depth;
            break;
        default:
            break;
        }
    }
    if (xml.hasError())
        return {};
    return paths;
}

QList<QString> desktopClientFolders(const QByteArray &cfg)
{
    // Their folder definitions sit in [Accounts] under keys such as
    // 0\Folders\1\localPath (also FoldersWithPlaceholders, Multifolders).
    QList<QString> paths;
    bool inAccounts = false;
    for (const QByteArray &rawLine : cfg.split('\n')) {
        const QByteArray line = rawLine.trimmed();
        if (line.startsWith('[')) {
            inAccounts = line == "[Accounts]";
            continue;
        }
        const qsizetype equals = line.indexOf('=');
        if (!inAccounts || equals < 0)
            continue;
        const QByteArray key = line.left(equals).trimmed();
        if (key != "localPath" && !key.endsWith("\\localPath"))
            continue;
        if (const std::optional<QString> value = iniValue(QByteArrayView(line).sliced(equals + 1)))
            paths.append(*value);
    }
    return paths;
}

QList<QString> dropboxFolders(const QByteArray &infoJson)
{
    // {"personal": {"path": ...}, "business": {"path": ...}}
    QList<QString> paths;
    const QJsonDocument document = QJsonDocument::fromJson(infoJson);
    const QJsonObject accounts = document.object();
    for (auto it = accounts.begin(); it != accounts.end(); ++it) {
        const QJsonValue path = it.value().toObject().value(QLatin1String("path"));
        if (path.isString() && !path.toString().isEmpty())
            paths.append(path.toString());
    }
    return paths;
}

QList<SyncedFolder> configured()
{
    const QString home = QDir::homePath();
    const QString config = baseDirectory("XDG_CONFIG_HOME", home, QStringLiteral("/.config"));
    const QString state = baseDirectory("XDG_STATE_HOME", home, QStringLiteral("/.local/state"));

    QList<SyncedFolder> folders;
    // Syncthing keeps its config in the state directory since 1.27, in the
    // config directory before; either may be the live one.
    for (const QString &dir : {config, state}) {
        if (const std::optional<QByteArray> bytes = readSmallFile(dir + QStringLiteral("/syncthing/config.xml")))
            addFolders(folders, QStringLiteral("Syncthing"), syncthingFolders(*bytes, home));
    }
    addFile(folders, QStringLiteral("Nextcloud"), config + QStringLiteral("/Nextcloud/nextcloud.cfg"),
            desktopClientFolders);
    addFile(folders, QStringLiteral("ownCloud"), config + QStringLiteral("/ownCloud/owncloud.cfg"),
            desktopClientFolders);
    addFile(folders, QStringLiteral("Dropbox"), home + QStringLiteral("/.dropbox/info.json"), dropboxFolders);
    return folders;
}

std::optional<Match> find(const QString &folder, const QList<SyncedFolder> &synced)
{
    const QString path = resolved(QDir(folder).absolutePath());
    std::optional<Match> nearestInside;
    qsizetype nearestLength = -1;
    std::optional<Match> firstHolding;
    for (const SyncedFolder &candidate : synced) {
        const QString root = resolved(candidate.path);
        if (below(path, root)) {
            if (root.size() > nearestLength) {
                nearestInside = Match{candidate, Relation::inside};
                nearestLength = root.size();
            }
        } else if (!firstHolding && (path == root || below(root, path))) {
            firstHolding = Match{candidate, path == root ? Relation::same : Relation::holds};
        }
    }
    return nearestInside ? nearestInside : firstHolding;
}

QString warning(const QString &folder, bool smartFolder, const QList<SyncedFolder> &synced)
{
    if (folder.isEmpty())
        return {};
    const std::optional<Match> match = find(folder, synced);
    if (!match)
        return {};
    const QString &client = match->synced.client;
    const QString where = quotedName(match->synced.path);
    switch (match->relation) {
    case Relation::inside: {
        QString text = QStringLiteral("%1 syncs %2, which holds this folder. Once locked, the folder is one large "
                                      "file that %1 uploads again after every change while it is open, and two "
                                      "computers that open it at the same time end up with conflicting copies.")
                           .arg(client, where);
        if (smartFolder)
            text += QStringLiteral(" While it is open in place, %1 also sees its contents unencrypted and may "
                                   "upload them.")
                        .arg(client);
        return text;
    }
    case Relation::same:
        return QStringLiteral("%1 syncs this folder (%2). While it is locked, %1 can't find the folder it syncs.")
            .arg(client, where);
    case Relation::holds:
        return QStringLiteral("This folder holds %2, which %1 syncs. While it is locked, %1 can't find the folder "
                              "it syncs.")
            .arg(client, where);
    }
    return {};
}

} // namespace SyncFolders
