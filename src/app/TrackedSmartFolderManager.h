#pragma once

// The smart-folder manager as QML creates it. The main window makes it, so
// the shell cannot hold it; each instance lists itself here so that the end
// of the desktop session still reaches the live one.

#include "SmartFolderManager.h"

#include <QList>

class TrackedSmartFolderManager : public SmartFolderManager {
    Q_OBJECT
public:
    explicit TrackedSmartFolderManager(QObject *parent = nullptr);
    ~TrackedSmartFolderManager() override;

    // Managers alive right now, oldest first.
    static QList<SmartFolderManager *> live();
};
