#pragma once
// Waiting in a test for what another thread or process brings about.
#include <chrono>
#include <thread>

namespace quillfen::testing {

// Checks `done` every few milliseconds until it holds or `limit` has passed;
// returns whether it held. Tests then assert on the state itself, so a
// failure shows the values.
template <class Done>
bool waitUntil(Done done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace quillfen::testing
