/*
 * Holds the item a rename works on and turns the engine's outcome into property changes, so a
 * refusal arrives as error text and a false result.
 */
#include "ItemRename.h"

#include "VaultEngine.h"

#include <QFileInfo>
#include <QUrl>

void ItemRename::setItem(const QString &item)
{
    const QString path = item.startsWith(QLatin1String("file:")) ? QUrl(item).toLocalFile() : item;
    if (path == m_item)
        return;
    m_item = path;
    emit itemChanged();
}

QString ItemRename::name() const
{
    // The suffix goes in any letter case, so "Taxes.LatchKeep" gives "Taxes"; a name without it
    // stays whole.
    const QString file = QFileInfo(m_item).fileName();
    const QString suffix = QStringLiteral(".latchkeep");
    return file.endsWith(suffix, Qt::CaseInsensitive) ? file.chopped(suffix.size()) : file;
}

void ItemRename::setError(const QString &error)
{
    if (error == m_error)
        return;
    m_error = error;
    emit errorChanged();
}

bool ItemRename::rename(const QString &newName)
{
    try {
        // Quick: two renames in one folder and a look at the item's header.
        const QString target = VaultEngine::renameItem(m_item, newName);
        setError({});
        m_renamed = target;
        emit renamedChanged();
        // The item follows its new path, so a second rename starts from there; after a failure the
        // old path stays.
        m_item = target;
        emit itemChanged();
        return true;
    } catch (const std::exception &e) {
        setError(errorText(e));
        return false;
    }
}
