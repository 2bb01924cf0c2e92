#pragma once

// A private world for one test program: HOME (where ~/Vaults mounts go),
// XDG_RUNTIME_DIR (the disk-image tool's supervisors and our socket) and the
// settings folder all live in one temporary directory, and every mount left
// under it is taken down lazily when the fixture goes, also after a failure.

#include <QString>
#include <QTemporaryDir>

class AppTestEnv {
public:
    AppTestEnv();
    ~AppTestEnv();
    AppTestEnv(const AppTestEnv &) = delete;
    AppTestEnv &operator=(const AppTestEnv &) = delete;

    bool isValid() const { return m_root.isValid(); }
    QString root() const { return m_root.path(); }
    QString runtimeDir() const { return m_root.filePath(QStringLiteral("run")); }
    QString configDir() const { return m_root.filePath(QStringLiteral("config")); }

    // Every mount at or below root, deepest first, unmounted with fusermount3 -u -z.
    void unmountAll() const;

private:
    QTemporaryDir m_root;
};

// Writes a small tree to lock: a file at the top and one in a subfolder.
void makeSampleFolder(const QString &path);
// The directory below a mount point or a folder, sorted; "" for a file.
QString treeListing(const QString &path);
