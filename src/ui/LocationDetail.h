#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

// The size line of a drop zone: "Calculating…" at once, then the file count
// and size (folders) or the room the item takes on its disk (items), counted
// on a worker thread because a large folder takes long.
class LocationDetail : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // A path (or "file:" URL); "" is none.
    Q_PROPERTY(QString url READ url WRITE setUrl NOTIFY urlChanged FINAL)
    Q_PROPERTY(bool isFolder READ isFolder WRITE setIsFolder NOTIFY isFolderChanged FINAL)
    Q_PROPERTY(QString detail READ detail NOTIFY detailChanged FINAL)

public:
    using QObject::QObject;

    QString url() const { return m_url; }
    void setUrl(const QString &url);
    bool isFolder() const { return m_isFolder; }
    void setIsFolder(bool isFolder);
    QString detail() const { return m_detail; }

    static QString describe(qint64 count, qint64 bytes, bool isFolder);
    // What path takes on its disk, as du counts it: the blocks allocated to
    // it (everything below a directory, each hard-linked file once; for a
    // link, what it leads to), not its nominal size. An item is a sparse
    // image whose nominal size is the room it may grow into, often many
    // times what it holds.
    static qint64 allocatedBytes(const QString &path);

signals:
    void urlChanged();
    void isFolderChanged();
    void detailChanged();

private:
    void recompute();
    void setDetail(const QString &detail);

    QString m_url;
    bool m_isFolder = false;
    QString m_detail;
    // Counts for a location the zone no longer shows are dropped, so a slow
    // count of an earlier choice never overwrites the current one.
    quint64 m_generation = 0;
};
