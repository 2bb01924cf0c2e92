#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

// What the interface needs to know about a file location without touching
// the engine: drop rules, names to show, the drive it lies on.
class FileLocations : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    // The first dropped location that fits the zone: an existing directory
    // when folders are wanted, otherwise an existing entry named *.latchkeep
    // (any letter case, file or directory). Empty when none fits.
    Q_INVOKABLE static QUrl pickDropped(const QList<QUrl> &urls, bool folders);

    Q_INVOKABLE static QString localPath(const QUrl &url);
    Q_INVOKABLE static QString fileName(const QUrl &url);
    Q_INVOKABLE static QString parentPath(const QUrl &url);
    // The name of the volume holding the location, empty when it can't be read.
    Q_INVOKABLE static QString volumeName(const QUrl &url);
    Q_INVOKABLE static QUrl fromPath(const QString &path);
};
