# Pictures drawn ahead by the build: SVG files drawn into PNG files at fixed
# pixel sizes and compiled into a target as resources. The program reads
# them as PNG, so what it shows at start (the tray icon, a window's icon)
# costs no SVG library; other sizes are still drawn from the SVG.

# The drawing program: the program's own SVG drawing (platform/svg_image.cpp)
# compiled in, so the pictures come out as the program would draw them.
add_executable(murla-draw-pictures ${PROJECT_SOURCE_DIR}/packaging/draw_pictures.cpp
                                   ${PROJECT_SOURCE_DIR}/platform/svg_image.cpp)
target_include_directories(murla-draw-pictures PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(murla-draw-pictures PRIVATE Qt6::Gui)
target_compile_options(murla-draw-pictures PRIVATE ${MURLA_WARNINGS})

# murla_drawn_pictures(<target> <name> PREFIX <resource prefix> SIZES <n>...
#                      SVG <files>...)
# <file base>-<size>.png for each file and size, under <resource prefix>;
# the target registers them with Q_INIT_RESOURCE(<name>).
function(murla_drawn_pictures target name)
  cmake_parse_arguments(ARG "" "PREFIX" "SIZES;SVG" ${ARGN})
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${name})
  set(pngs)
  foreach(svg IN LISTS ARG_SVG)
    get_filename_component(base ${svg} NAME_WLE)
    foreach(size IN LISTS ARG_SIZES)
      list(APPEND pngs ${dir}/${base}-${size}.png)
    endforeach()
  endforeach()
  list(JOIN ARG_SIZES "," sizes)
  add_custom_command(OUTPUT ${dir}/pictures.qrc ${pngs}
                     COMMAND murla-draw-pictures ${dir} ${ARG_PREFIX} ${sizes} ${ARG_SVG}
                     DEPENDS murla-draw-pictures ${ARG_SVG}
                     COMMENT "Drawing the pictures of ${name}" VERBATIM)
  set(source ${CMAKE_CURRENT_BINARY_DIR}/qrc_${name}.cpp)
  add_custom_command(OUTPUT ${source}
                     COMMAND Qt6::rcc --name ${name} --output ${source} ${dir}/pictures.qrc
                     DEPENDS ${dir}/pictures.qrc ${pngs} VERBATIM)
  set_source_files_properties(${source} PROPERTIES SKIP_AUTOGEN ON SKIP_UNITY_BUILD_INCLUSION ON)
  target_sources(${target} PRIVATE ${source})
endfunction()
