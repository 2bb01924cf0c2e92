#include "Interrupt.h"

#include <csignal>
#include <initializer_list>
#include <unistd.h>

namespace {

volatile sig_atomic_t g_requested = 0;
volatile sig_atomic_t g_working = 0;
volatile sig_atomic_t g_noted = 0;

void onSignal(int)
{
    g_requested = 1;
    if (g_working && !g_noted) {
        g_noted = 1;
        static const char note[] = "\nlatchkeep-cli: finishing the current step first, so that no data is lost\xe2\x80\xa6\n";
        [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, note, sizeof note - 1);
    }
}

} // namespace

namespace Interrupt {

void install()
{
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a blocking read of the password returns EINTR, so the
    // terminal's echo is restored before the command ends.
    action.sa_flags = 0;
    for (const int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &action, nullptr);
}

bool requested() { return g_requested != 0; }

void beginWork() { g_working = 1; }

} // namespace Interrupt
