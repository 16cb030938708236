# cedev_add_test(NAME name SOURCES ... LIBS ... [SERIAL])
# One test binary, one CTest entry per GoogleTest case. SERIAL: each case
# runs alone, for whole-system runs whose threads should not compete with
# the rest of the suite.
function(cedev_add_test)
  cmake_parse_arguments(T "SERIAL" "NAME" "SOURCES;LIBS" ${ARGN})
  set(_serial "")
  if(T_SERIAL)
    set(_serial RUN_SERIAL TRUE)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock Threads::Threads)
  target_include_directories(${T_NAME} PRIVATE ${CMAKE_SOURCE_DIR})
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "CEDEV_MODULE_PATH=${CEDEV_MODULE_DIR}" TIMEOUT 120 ${_serial})
endfunction()
