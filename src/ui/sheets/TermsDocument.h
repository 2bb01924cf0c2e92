#pragma once

#include <QObject>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

// Opens the full terms in the desktop's browser. The document ships inside the
// application as a resource, which no browser can read, so it is first copied
// to a plain file in the user's cache.
class TermsDocument : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    // A location a browser can open: resource locations ("qrc:" or ":/...")
    // become a file in the cache folder; others are returned unchanged. An
    // empty URL when the copy can't be made.
    Q_INVOKABLE static QUrl openableUrl(const QUrl &url);

    // Best effort: a failure to open leaves nothing to report.
    Q_INVOKABLE static void open(const QUrl &url);
};
