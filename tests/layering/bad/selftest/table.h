/*
 * Starts an empty thread and waits for it.
 */
#pragma once
#include <thread>
/* Destroying t unjoined would call std::terminate. */
inline void spin() { std::thread t([] {}); t.join(); }
