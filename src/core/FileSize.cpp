/*
 * Scales a byte count down in steps of 1000 and prints it with the matching unit.
 */
#include "FileSize.h"

#include <array>

QString FileSize::format(qint64 bytes)
{
    if (bytes < 0)
        bytes = 0;
    if (bytes < 1000)
        return bytes == 1 ? QStringLiteral("1 byte") : QStringLiteral("%1 bytes").arg(bytes);

    static constexpr std::array<const char *, 6> units = {"kB", "MB", "GB", "TB", "PB", "EB"};
    double factor = 1000.0;
    std::size_t unit = 0;
    // For 1500000 the loop runs once, giving "1.5 MB"; the bound on unit keeps the index inside
    // the table.
    while (unit + 1 < units.size() && double(bytes) >= factor * 1000.0) {
        factor *= 1000.0;
        ++unit;
    }
    // Always a full stop: the texts around it are fixed English.
    return QStringLiteral("%1 %2").arg(double(bytes) / factor, 0, 'f', 1).arg(QLatin1String(units[unit]));
}
