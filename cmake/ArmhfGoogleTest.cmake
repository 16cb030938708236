# GoogleTest for a cross build, from the sources of Debian's googletest
# package: included right after project() by cmake/toolchain-armhf.cmake,
# before the top level's find_package(GTest), which then takes these
# targets through a config file written here.
set(CEDEV_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH
    "GoogleTest sources for cross builds (Debian's googletest package)")
if(NOT EXISTS ${CEDEV_GOOGLETEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "No GoogleTest sources in ${CEDEV_GOOGLETEST_SOURCE} "
                      "(apt-get install googletest; ./dev test-armhf does)")
endif()

set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
# Added before the project's warning options, so -Werror never judges
# GoogleTest's own sources.
add_subdirectory(${CEDEV_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

# GoogleTest names its targets GTest::gtest, GTest::gtest_main, GTest::gmock
# itself; older sources that do not get the names here.
foreach(lib gtest gtest_main gmock gmock_main)
  if(NOT TARGET GTest::${lib})
    add_library(GTest::${lib} ALIAS ${lib})
  endif()
endforeach()

set(_config_dir ${CMAKE_BINARY_DIR}/googletest/config)
file(WRITE ${_config_dir}/GTestConfig.cmake
"# Written by cmake/ArmhfGoogleTest.cmake: the targets are built in this tree.
if(NOT TARGET GTest::gtest_main OR NOT TARGET GTest::gmock)
  set(GTest_FOUND FALSE)
  set(GTest_NOT_FOUND_MESSAGE \"GoogleTest is built in the tree only after project()\")
endif()
")
set(GTest_DIR ${_config_dir} CACHE PATH "GoogleTest built in this tree" FORCE)
unset(_config_dir)
