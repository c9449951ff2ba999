# The folder table (cmake/layers.tsv) drives the libraries: one static library
# per folder, linked to the folders it may use and nothing else.

# "narration/text" -> "murla_narration_text"
function(murla_folder_target folder out)
  string(REPLACE "/" "_" name "${folder}")
  set(${out} "murla_${name}" PARENT_SCOPE)
endfunction()

# Reads the table into MURLA_FOLDERS (in order) and, per folder, the global
# properties MURLA_KIND_<folder> and MURLA_EDGES_<folder> (folders, with any
# single-header edge reduced to its folder). Never-edges ("!" lines) say what
# must not be linked; the layering check enforces them, the build skips them.
include(${CMAKE_CURRENT_LIST_DIR}/Tables.cmake)
function(murla_read_layers tsv)
  murla_table_rows(${tsv} rows)
  set(folders "")
  foreach(row IN LISTS rows)
    if(row MATCHES "^!")
      continue()
    endif()
    string(REPLACE "|" ";" cols "${row}")
    list(LENGTH cols n)
    if(n LESS 2 OR n GREATER 3)
      message(FATAL_ERROR "layers.tsv: expected folder, kind and edges: ${row}")
    endif()
    list(GET cols 0 folder)
    list(GET cols 1 kind)
    set(edges "")
    if(n EQUAL 3)
      list(GET cols 2 edgeText)
      string(REPLACE " " ";" edgeList "${edgeText}")
      foreach(edge IN LISTS edgeList)
        if(edge STREQUAL "")
          continue()
        endif()
        if(edge MATCHES "\\.h$")
          get_filename_component(edge "${edge}" DIRECTORY)
        endif()
        list(FIND folders "${edge}" known)
        if(known EQUAL -1)
          message(FATAL_ERROR "layers.tsv: ${folder} uses ${edge}, which is not a row above it")
        endif()
        list(APPEND edges "${edge}")
      endforeach()
      list(REMOVE_DUPLICATES edges)
    endif()
    set_property(GLOBAL PROPERTY MURLA_KIND_${folder} "${kind}")
    set_property(GLOBAL PROPERTY MURLA_EDGES_${folder} "${edges}")
    list(APPEND folders "${folder}")
  endforeach()
  set(MURLA_FOLDERS "${folders}" PARENT_SCOPE)
endfunction()

# The folder libraries and the unit tests compile several sources per
# compiler run (a unity build): the headers and templates they share are
# worked through once instead of once a source, which halves the libraries'
# compile time and cuts the unit tests' by more. Sources compiled together
# share their unnamed namespaces, so two helpers of one name in one folder do
# not compile: name them apart, or share one. -DMURLA_UNITY_BUILD=OFF
# compiles every source on its own.
option(MURLA_UNITY_BUILD "Compile several sources per compiler run" ON)
set(MURLA_UNITY_BATCH 8)

# murla_unity_build(<target>): the target as a unity build, when enabled.
function(murla_unity_build target)
  if(MURLA_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${MURLA_UNITY_BATCH})
    # In a unity file every source is an included file, which GCC's check
    # for unnamed-namespace types in headers cannot tell from a header.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# murla_folder_library(<folder> [QT_MOC] [EXTERNAL <libs...>])
# The folder's library from every .cpp directly in it (main.cpp excepted, and
# *_module.cpp: a module of its own that the program loads when it needs it),
# linked to the folders the table lets it use and to the given outside
# libraries. Files are globbed so that adding a source needs no edit here.
# QT_MOC: the folder declares QObject classes (Q_OBJECT and the like), so
# Qt's moc runs over it. Only such folders ask for it: a folder that runs moc
# compiles nothing until every library it uses is built, which would line
# the whole build up folder by folder.
function(murla_folder_library folder)
  cmake_parse_arguments(ARG "QT_MOC" "" "EXTERNAL" ${ARGN})
  get_property(edges GLOBAL PROPERTY MURLA_EDGES_${folder})
  set(deps ${ARG_EXTERNAL})
  foreach(edge IN LISTS edges)
    murla_folder_target("${edge}" dep)
    list(APPEND deps ${dep})
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  list(FILTER sources EXCLUDE REGEX "_module\\.cpp$")
  murla_folder_target("${folder}" target)
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_compile_options(${target} PRIVATE ${MURLA_WARNINGS})
    target_link_libraries(${target} PUBLIC ${deps})
    if(ARG_QT_MOC)
      set_target_properties(${target} PROPERTIES AUTOMOC ON)
    endif()
    murla_unity_build(${target})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${deps})
  endif()
endfunction()
