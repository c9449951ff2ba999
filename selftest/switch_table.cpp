/*
 * Finds the first row of the switch table that fires in the current environment; an unset variable
 * fires no row, and no match gives nullptr.
 */
#include "selftest/switch_table.h"

#include <cstdlib>
#include <string_view>

namespace murla::selftest {

bool switchFires(const SwitchRow& row, const char* value) {
  if (!value) return false;
  if (row.fires == Fires::WhenPresent) return true;
  return std::string_view(value) == "1";
}

const SwitchRow* firstFiringSwitch() {
  for (const SwitchRow& row : switchTable()) {
    if (switchFires(row, std::getenv(row.variable))) return &row;
  }
  return nullptr;
}

}  // namespace murla::selftest
