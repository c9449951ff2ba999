// Switch entry points for the core services' suites.
#include "core/log.h"

#include <string>

namespace murla::selftest {

int runLogSelfTest(const std::string&) { return Log::runSelftest(); }

}  // namespace murla::selftest
