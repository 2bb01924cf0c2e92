/*
 * Keeps a process-wide list of existing managers, joined in the constructor and left in the
 * destructor; live() returns a copy of it.
 */
#include "TrackedSmartFolderManager.h"

namespace {
QList<SmartFolderManager *> &registry()
{
    static QList<SmartFolderManager *> managers;
    return managers;
}
} // namespace

TrackedSmartFolderManager::TrackedSmartFolderManager(QObject *parent) : SmartFolderManager(parent)
{
    registry().append(this);
}

TrackedSmartFolderManager::~TrackedSmartFolderManager()
{
    registry().removeAll(this);
}

QList<SmartFolderManager *> TrackedSmartFolderManager::live()
{
    return registry();
}
