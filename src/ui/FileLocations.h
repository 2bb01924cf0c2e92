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

    // Locations are plain paths, as the view model keeps them; "file:" URLs
    // are taken too. "" is no location.

    // The first dropped location that fits the zone: an existing directory
    // when folders are wanted, otherwise an existing entry named *.latchkeep
    // (any letter case, file or directory). "" when none fits.
    Q_INVOKABLE static QString pickDropped(const QList<QUrl> &urls, bool folders);

    Q_INVOKABLE static QString localPath(const QString &location);
    Q_INVOKABLE static QString fileName(const QString &location);
    Q_INVOKABLE static QString parentPath(const QString &location);
    // The name of the volume holding the location, "" when it can't be read.
    Q_INVOKABLE static QString volumeName(const QString &location);
    Q_INVOKABLE static QUrl toUrl(const QString &location);
    // Where a file dialog opens: the folder that holds location when it is
    // still there, otherwise the home folder (never the folder the
    // application happened to be started from).
    Q_INVOKABLE static QUrl startFolder(const QString &location);
    Q_INVOKABLE static QUrl homeFolder();
    // Whether a file of this module (or any Qt resource) was built in.
    Q_INVOKABLE static bool resourceExists(const QUrl &url);
};
