#pragma once

#include <QString>

// Where the system tools live. Resolved once: latchkeep-image beside the
// running executable or in the install's libexec, cp and xdg-open from PATH.
// Tests replace any of them (setters, or LATCHKEEP_IMAGE_TOOL / LATCHKEEP_CP /
// LATCHKEEP_OPENER in the environment).
namespace SystemTools {
QString diskImageTool();
QString copyTool();
QString opener();

void setDiskImageTool(const QString &path);
void setCopyTool(const QString &path);
void setOpener(const QString &path);
} // namespace SystemTools
