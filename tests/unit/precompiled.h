#pragma once
// The headers nearly every unit test pulls in, compiled once for the test
// binary (target_precompile_headers). Marked as a system header: from a
// precompiled header GCC 12 would otherwise report its false -Warray-bounds
// findings inside the standard library's string code.
#pragma GCC system_header

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
