#pragma once
// The self-test switches, in chain order. The rows come from
// selftest/switches.tsv, which CMake also reads to make one CTest test per row.

#include <string>
#include <vector>

namespace murla::selftest {

enum class Fires {
  OnOne,        // fires only when the variable is exactly "1"
  WhenPresent,  // fires when the variable is set at all; the value goes to the suite
};

enum class AppKind { Core, Gui };  // the Qt application object the suite needs

// A suite returns the process's exit status; the entry point then ends the
// process through platform::exitProcess().
using SuiteFunction = int (*)(const std::string& value);

struct SwitchRow {
  const char* variable;
  const char* tag;  // with brackets; empty for hooks and probes
  Fires fires;
  AppKind app;
  SuiteFunction run;
};

const std::vector<SwitchRow>& switchTable();

// The first row whose variable fires in the current environment, if any.
const SwitchRow* firstFiringSwitch();

// Whether `row` fires for a variable that is set to `value` (nullptr: unset).
bool switchFires(const SwitchRow& row, const char* value);

}  // namespace murla::selftest
