/*
 * Judges a password by passing its UTF-8 bytes to libpwquality and sorting the result into a
 * level. assess() takes the shared settings from settings(), which loads them on the first call. A
 * negative result is an error code, which reasonFrom() turns into the sentence for a weak verdict;
 * any other is the score that picks fair, good or strong.
 */
#include "PasswordStrength.h"

#include "SecureWipe.h"

#include <pwquality.h>

#include <memory>

namespace PasswordStrength {

namespace {

// The system's settings, read once: the policy doesn't change while we run.
pwquality_settings_t *settings()
{
    // The deleter is skipped for a null pointer, so failed settings stay null and assess() has to
    // check for that.
    static const std::unique_ptr<pwquality_settings_t, void (*)(pwquality_settings_t *)> loaded = [] {
        pwquality_settings_t *s = pwquality_default_settings();
        // An unreadable or absent configuration leaves libpwquality's defaults.
        if (s)
            pwquality_read_config(s, nullptr, nullptr);
        return std::unique_ptr<pwquality_settings_t, void (*)(pwquality_settings_t *)>(s, pwquality_free_settings);
    }();
    return loaded.get();
}

// libpwquality's message, made into a sentence about the password:
// "The password is shorter than 8 characters" -> "It is shorter than 8 characters."
QString reasonFrom(int code, void *auxerror)
{
    char buffer[PWQ_MAX_ERROR_MESSAGE_LEN] = {};
    // The message need not lie in buffer, so only the returned pointer is read. This call also
    // releases what auxerror holds.
    const char *text = pwquality_strerror(buffer, sizeof buffer, code, auxerror);
    QString reason = QString::fromUtf8(text ? text : "");
    // A message worded differently, such as a translated one, keeps its own beginning.
    if (reason.startsWith(QLatin1String("The password ")))
        reason = QStringLiteral("It ") + reason.mid(qsizetype(qstrlen("The password ")));
    if (reason.isEmpty())
        reason = QStringLiteral("It is too easy to guess");
    if (!reason.endsWith(QLatin1Char('.')))
        reason += QLatin1Char('.');
    return reason;
}

} // namespace

Verdict assess(const QString &password)
{
    Verdict verdict;
    if (password.isEmpty())
        return verdict;
    pwquality_settings_t *policy = settings();
    QByteArray bytes = password.toUtf8();
    const SecureWipe::Guard wipeBytes(bytes);
    void *auxerror = nullptr;
    // Without settings the check counts as failed, and the negative code leads to a weak verdict.
    const int score = policy ? pwquality_check(policy, bytes.constData(), nullptr, nullptr, &auxerror)
                             : PWQ_ERROR_MEM_ALLOC;
    if (score < 0) {
        verdict.level = Level::weak;
        verdict.reason = reasonFrom(score, auxerror);
        return verdict;
    }
    verdict.score = score;
    // A bound belongs to the higher level: 49 is fair, 50 and 79 are good, 80 is strong.
    verdict.level = score < 50 ? Level::fair : score < 80 ? Level::good : Level::strong;
    return verdict;
}

QString levelName(Level level)
{
    switch (level) {
    case Level::none:
        return {};
    case Level::weak:
        return QStringLiteral("Weak");
    case Level::fair:
        return QStringLiteral("Fair");
    case Level::good:
        return QStringLiteral("Good");
    case Level::strong:
        return QStringLiteral("Strong");
    }
    return {};
}

} // namespace PasswordStrength
