# Reads selftest/switches.tsv: one row per self-test switch, in chain order.
# Columns (tab-separated): variable, tag, fires (flag|value), app (core|gui),
# function, ctest (yes|no), timeout seconds, labels (comma-separated).
# Lines starting with '#' are comments.
function(murla_read_switch_table tsv out_rows)
  file(STRINGS ${tsv} lines)
  set(rows "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^#" OR line STREQUAL "")
      continue()
    endif()
    string(REPLACE "\t" ";" cols "${line}")
    list(LENGTH cols n)
    if(NOT n EQUAL 8)
      message(FATAL_ERROR "switches.tsv: expected 8 columns, got ${n}: ${line}")
    endif()
    string(REPLACE ";" "|" packed "${cols}")
    list(APPEND rows "${packed}")
  endforeach()
  set(${out_rows} "${rows}" PARENT_SCOPE)
endfunction()

function(murla_generate_switch_table tsv out_cpp)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${tsv})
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
