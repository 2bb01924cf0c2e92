#pragma once

#include <QString>

// Byte counts as the Linux desktop shows file sizes (GLib's g_format_size):
// "1 byte", "999 bytes", then one decimal with kB, MB, GB... in powers of 1000.
namespace FileSize {
QString format(qint64 bytes);
}
