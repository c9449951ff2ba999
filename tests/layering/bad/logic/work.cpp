#include "base/low.h"
#include "app/main.h"
#include <thread>
// std::thread in a comment is fine
void run() { std::thread t([] {}); t.join(); }
