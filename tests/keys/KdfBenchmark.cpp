// How long one key derivation with the count written into every key file
// takes: the wait a user has on each unlock and twice on a change of password.

#include "RecoveryKey.h"

#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char **argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const QByteArray salt = SecureRandom::bytes(16);
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer timer;
        timer.start();
        const QByteArray key = KDF::pbkdf2(QStringLiteral("correct horse battery staple"), salt, 210000, 32);
        ms.push_back(double(timer.nsecsElapsed()) / 1e6);
        if (key.size() != 32)
            return 1;
    }
    std::sort(ms.begin(), ms.end());
    std::printf("pbkdf2-sha256 210000 iterations: median %.1f ms, min %.1f ms, max %.1f ms over %d runs\n",
                ms[ms.size() / 2], ms.front(), ms.back(), runs);
    return 0;
}
