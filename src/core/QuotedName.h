#pragma once

#include <QString>

// A name or path as the system's texts show it: in typographic double
// quotes, “Photos”, whatever characters the name holds itself.
inline QString quotedName(const QString &name) { return QStringLiteral("\u201C%1\u201D").arg(name); }
