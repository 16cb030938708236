# cedev_add_test(NAME name SOURCES ... LIBS ...)
# One test binary, one CTest entry per GoogleTest case.
function(cedev_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock Threads::Threads)
  target_include_directories(${T_NAME} PRIVATE ${CMAKE_SOURCE_DIR})
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "CEDEV_MODULE_PATH=${CEDEV_MODULE_DIR}" TIMEOUT 120)
endfunction()
