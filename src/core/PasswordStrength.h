#pragma once

// How strong a new password is, as Debian's own password policy judges it:
// libpwquality with the system's settings (/etc/security/pwquality.conf) and
// cracklib's dictionary. The window's meter and the command line's warning
// both come from here, so that they always agree.

#include <QString>

namespace PasswordStrength {

enum class Level { none, weak, fair, good, strong };

struct Verdict {
    Level level = Level::none;
    int score = 0;  // libpwquality's 0 to 100; 0 for a weak one
    // Why it is weak, as a sentence ("It is shorter than 8 characters.");
    // empty unless weak.
    QString reason;
    bool weak() const { return level == Level::weak; }
};

// Nothing typed is Level::none. The password is handed to libpwquality and
// to nothing else; its copies are wiped.
Verdict assess(const QString &password);

// "Weak", "Fair", "Good", "Strong"; empty for none.
QString levelName(Level level);

} // namespace PasswordStrength
