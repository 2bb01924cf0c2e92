#pragma once

// Linking PrivateMounts.cpp gives a test program its own mount namespace
// before main() starts; this says whether it got one (it needs root).
namespace PrivateMounts {
bool active();
}
