# Resource scripts: compiled with windres into a 32-bit .res, whose bytes a
# program carries and the dialog framework stand-in reads
# (platform/mfc/res_reader.h).
#
# cedev_add_resources(TARGET tgt RC path/to/file.rc [DEPENDS ...])
#   Compiles the script and adds to `tgt` a generated source that hands the
#   .res to mfc_res::RegisterProgramResources at static initialisation, so
#   mfc_res::ProgramResources() gives its resources. `tgt` must link the
#   reader (cemfc, or ceres where the framework is not wanted) and must not
#   carry a second copy of it. The script's folder and CEDEV_ICON_DIR (the
#   generated icons) are on the include path; files the script #includes
#   from its own folder are dependencies, and so are the generated icons.
#   DEPENDS: further files or targets the script needs. The .res itself is
#   left at ${CMAKE_CURRENT_BINARY_DIR}/<tgt>.res for tests that read it.
#
# cedev_compile_rc(OUTPUT file.res RC path/to/file.rc [DEPENDS ...])
#   Only the compilation, for a .res that is read as a file (tests).
#
# Without windres (CEDEV_HAVE_WINDRES false) both leave their targets out
# and say so; callers check CEDEV_HAVE_WINDRES for what depends on them.

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED CEDEV_RES_EMBED_IN)
  # Build-time step: turn the .res into a C++ source. Run as
  # cmake -DCEDEV_RES_EMBED_IN=x.res -DCEDEV_RES_EMBED_OUT=x.cpp -P Resources.cmake
  file(READ "${CEDEV_RES_EMBED_IN}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  if(hex_length EQUAL 0)
    message(FATAL_ERROR "${CEDEV_RES_EMBED_IN} is empty")
  endif()
  # 16 bytes a line.
  set(bytes "")
  math(EXPR last "${hex_length} - 1")
  foreach(at RANGE 0 ${last} 32)
    string(SUBSTRING "${hex}" ${at} 32 chunk)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," chunk "${chunk}")
    string(APPEND bytes "    ${chunk}\n")
  endforeach()
  file(WRITE "${CEDEV_RES_EMBED_OUT}.tmp"
"// Generated from ${CEDEV_RES_EMBED_IN} by cmake/Resources.cmake; do not edit.
#include \"platform/mfc/res_program.h\"

namespace {
const unsigned char kProgramRes[] = {
${bytes}};
[[maybe_unused]] const bool kProgramResRegistered =
    (mfc_res::RegisterProgramResources(kProgramRes, sizeof kProgramRes), true);
}  // namespace
")
  file(RENAME "${CEDEV_RES_EMBED_OUT}.tmp" "${CEDEV_RES_EMBED_OUT}")
  return()
endif()

set(CEDEV_RESOURCES_SCRIPT ${CMAKE_CURRENT_LIST_FILE})
# Icons that tools/icongen draws at build time; scripts name them by file
# name only ("tarnex.ico") and find them on the include path.
set(CEDEV_ICON_DIR ${CMAKE_BINARY_DIR}/icons)
set(CEDEV_GENERATED_ICONS ${CEDEV_ICON_DIR}/tarnex.ico)

find_program(CEDEV_WINDRES NAMES i686-w64-mingw32-windres x86_64-w64-mingw32-windres windres
             DOC "windres, the resource compiler")
find_program(CEDEV_RC_PREPROCESSOR NAMES cpp DOC "C preprocessor for resource scripts")
if(CEDEV_WINDRES AND CEDEV_RC_PREPROCESSOR)
  set(CEDEV_HAVE_WINDRES TRUE)
else()
  set(CEDEV_HAVE_WINDRES FALSE)
  message(WARNING "windres or cpp not found: the programs' resources and the targets that need "
                  "them are left out (./dev installs binutils-mingw-w64-i686 and cpp)")
endif()

function(cedev_compile_rc)
  cmake_parse_arguments(R "" "OUTPUT;RC" "DEPENDS" ${ARGN})
  if(NOT CEDEV_HAVE_WINDRES)
    message(STATUS "No windres: ${R_RC} is not compiled")
    return()
  endif()
  get_filename_component(rc "${R_RC}" ABSOLUTE)
  get_filename_component(rc_dir "${rc}" DIRECTORY)
  # The script's own #include "..." files, so that editing resource.h
  # rebuilds the .res (windres writes no dependency file).
  file(STRINGS "${rc}" include_lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  set(included "")
  foreach(line IN LISTS include_lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" name "${line}")
    if(EXISTS "${rc_dir}/${name}")
      list(APPEND included "${rc_dir}/${name}")
    endif()
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${rc}")
  # The target is resolved when the build is generated, wherever tools/
  # comes in the order of folders.
  set(icon_deps ${CEDEV_GENERATED_ICONS} cedev_icons)
  add_custom_command(
    OUTPUT ${R_OUTPUT}
    COMMAND ${CEDEV_WINDRES} --target=pe-i386 --preprocessor=${CEDEV_RC_PREPROCESSOR}
            --preprocessor-arg=-xc -I ${rc_dir} -I ${CEDEV_ICON_DIR}
            --input-format=rc --output-format=res -i ${rc} -o ${R_OUTPUT}
    DEPENDS ${rc} ${included} ${icon_deps} ${R_DEPENDS}
    COMMENT "Compiling resources ${R_RC}"
    VERBATIM)
endfunction()

function(cedev_add_resources)
  cmake_parse_arguments(R "" "TARGET;RC" "DEPENDS" ${ARGN})
  if(NOT CEDEV_HAVE_WINDRES)
    message(STATUS "No windres: ${R_TARGET} is built without its resources")
    return()
  endif()
  set(res ${CMAKE_CURRENT_BINARY_DIR}/${R_TARGET}.res)
  set(src ${CMAKE_CURRENT_BINARY_DIR}/${R_TARGET}_resources.cpp)
  cedev_compile_rc(OUTPUT ${res} RC ${R_RC} DEPENDS ${R_DEPENDS})
  add_custom_command(
    OUTPUT ${src}
    COMMAND ${CMAKE_COMMAND} -DCEDEV_RES_EMBED_IN=${res} -DCEDEV_RES_EMBED_OUT=${src}
            -P ${CEDEV_RESOURCES_SCRIPT}
    DEPENDS ${res} ${CEDEV_RESOURCES_SCRIPT}
    COMMENT "Embedding ${R_TARGET}.res"
    VERBATIM)
  target_sources(${R_TARGET} PRIVATE ${src})
  target_include_directories(${R_TARGET} PRIVATE ${CMAKE_SOURCE_DIR})
endfunction()
