# Reads selftest/switches.tsv: one row per self-test switch, in chain order.
# Columns (tab-separated): variable, tag, fires (flag|value), app (core|gui),
# function, ctest (yes|no), timeout seconds, labels (comma-separated).
# Lines starting with '#' are comments.
include(${CMAKE_CURRENT_LIST_DIR}/Tables.cmake)
function(murla_read_switch_table tsv out_rows)
  murla_table_rows(${tsv} rows)
  foreach(row IN LISTS rows)
    string(REPLACE "|" ";" cols "${row}")
    list(LENGTH cols n)
    if(NOT n EQUAL 8)
      message(FATAL_ERROR "switches.tsv: expected 8 columns, got ${n}: ${row}")
    endif()
  endforeach()
  set(${out_rows} "${rows}" PARENT_SCOPE)
endfunction()

function(murla_generate_switch_table tsv out_cpp)
  murla_read_switch_table(${tsv} rows)
  set(decls "")
  set(entries "")
  foreach(row IN LISTS rows)
    string(REPLACE "|" ";" cols "${row}")
    list(GET cols 0 var)
    list(GET cols 1 tag)
    list(GET cols 2 fires)
    list(GET cols 3 app)
    list(GET cols 4 fn)
    if(tag STREQUAL "-")
      set(tag "")
    endif()
    set(firesEnum "Fires::OnOne")
    if(fires STREQUAL "value")
      set(firesEnum "Fires::WhenPresent")
    endif()
    set(appEnum "AppKind::Core")
    if(app STREQUAL "gui")
      set(appEnum "AppKind::Gui")
    endif()
    string(APPEND decls "int ${fn}(const std::string& value);\n")
    string(APPEND entries "    {\"${var}\", \"${tag}\", ${firesEnum}, ${appEnum}, &${fn}},\n")
  endforeach()
  file(CONFIGURE OUTPUT ${out_cpp} CONTENT
"// Generated from selftest/switches.tsv; edit that file instead.
#include \"selftest/switch_table.h\"

namespace murla::selftest {

@decls@
const std::vector<SwitchRow>& switchTable() {
  static const std::vector<SwitchRow> rows = {
@entries@  };
  return rows;
}

}  // namespace murla::selftest
" @ONLY)
endfunction()
