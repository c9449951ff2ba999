# The project's tables (cmake/layers.tsv, selftest/switches.tsv) are
# tab-separated text with "#" comment lines. murla_table_rows gives a table's
# data lines and reconfigures the build when the file changes.
# Rows come back packed with "|" between columns (CMake lists cannot nest).
function(murla_table_rows tsv out_rows)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${tsv})
  file(STRINGS ${tsv} lines)
  set(rows "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^#" OR line STREQUAL "")
      continue()
    endif()
    string(REPLACE "\t" "|" packed "${line}")
    list(APPEND rows "${packed}")
  endforeach()
  set(${out_rows} "${rows}" PARENT_SCOPE)
endfunction()
