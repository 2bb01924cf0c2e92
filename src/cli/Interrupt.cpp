#include "Interrupt.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <initializer_list>
#include <unistd.h>

namespace {

volatile sig_atomic_t g_requested = 0;
volatile sig_atomic_t g_working = 0;
volatile sig_atomic_t g_noted = 0;
volatile sig_atomic_t g_leave = 0;
// Its atomics are lock-free, so the handler may set them.
ProcessRunner::StopSignal g_stop;

// Written by the handler: the whole line is made before the handler can
// run, so that it only calls write().
char g_note[512];
size_t g_noteLength = 0;

void tellNote()
{
    g_noted = 1;
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, g_note, g_noteLength);
    if (g_leave)
        ::_exit(130);
}

void onSignal(int)
{
    g_requested = 1;
    // Once the work has begun it goes on to its end: an engine step that
    // could still be stopped (a removal's copy) must not hear of it.
    if (!g_working)
        g_stop.requested = true;
    if (g_working && !g_noted)
        tellNote();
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

ProcessRunner::StopSignal &stopSignal() { return g_stop; }

void leaveOnInterrupt(const char *whatHappens)
{
    g_leave = 1;
    beginWork(whatHappens);
}

void beginWork(const char *whatWillHappen)
{
    if (g_working)
        return;
    static const char prefix[] = "\nlatchkeep-cli: ";
    const size_t room = sizeof g_note - sizeof prefix - 1;
    const size_t length = std::min(std::strlen(whatWillHappen), room);
    std::memcpy(g_note, prefix, sizeof prefix - 1);
    std::memcpy(g_note + sizeof prefix - 1, whatWillHappen, length);
    g_note[sizeof prefix - 1 + length] = '\n';
    g_noteLength = sizeof prefix + length;
    std::atomic_signal_fence(std::memory_order_release);
    g_working = 1;
    if (g_requested && !g_noted)
        tellNote();
}

} // namespace Interrupt
