# One static library per top-level package directory under src/. Sources are found by glob, so adding a file
# needs no edit here; files ending in _test.cpp form the package's test binary.
set(TARNWICK_PACKAGES platform trelmont clock internal ai model oauth plugin job tarnwick cmd)
set(TARNWICK_LIBS "")

foreach(pkg IN LISTS TARNWICK_PACKAGES)
  file(GLOB_RECURSE pkg_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${pkg}/*.cpp)
  set(lib_sources ${pkg_sources})
  list(FILTER lib_sources EXCLUDE REGEX "_test\\.cpp$")
  set(test_sources ${pkg_sources})
  list(FILTER test_sources INCLUDE REGEX "_test\\.cpp$")
  if(NOT lib_sources)
    set(lib_sources ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(tw_${pkg} STATIC ${lib_sources})
  target_include_directories(tw_${pkg} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(tw_${pkg} PUBLIC Boost::json Boost::url Boost::headers fmt::fmt OpenSSL::SSL
                        OpenSSL::Crypto PkgConfig::PCRE2 yaml-cpp Threads::Threads)
  list(APPEND TARNWICK_LIBS tw_${pkg})
  set(TARNWICK_TESTS_${pkg} ${test_sources})
endforeach()

# Packages call one another in both directions (the transports read the model record, the model loader logs
# through the internal logger), so every binary links all package libraries as one group.
add_library(tw_all INTERFACE)
target_link_libraries(tw_all INTERFACE "$<LINK_GROUP:RESCAN,${TARNWICK_LIBS}>")
foreach(lib IN LISTS TARNWICK_LIBS)
  target_link_libraries(tw_all INTERFACE $<TARGET_PROPERTY:${lib},INTERFACE_LINK_LIBRARIES>)
endforeach()

file(GLOB_RECURSE testsupport_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
add_library(tw_testsupport STATIC ${testsupport_sources} ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
target_include_directories(tw_testsupport PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests
                           ${CMAKE_BINARY_DIR}/generated)
target_link_libraries(tw_testsupport PUBLIC tw_all GTest::gtest GTest::gmock)

add_executable(tarnwick ${CMAKE_SOURCE_DIR}/src/main.cpp)
target_link_libraries(tarnwick PRIVATE tw_all mimalloc)
# Exported symbols give the fatal abort handler readable backtrace frames.
set_target_properties(tarnwick PROPERTIES ENABLE_EXPORTS ON)

foreach(pkg IN LISTS TARNWICK_PACKAGES)
  if(TARNWICK_TESTS_${pkg})
    add_executable(test_${pkg} ${TARNWICK_TESTS_${pkg}})
    target_link_libraries(test_${pkg} PRIVATE tw_testsupport GTest::gtest_main)
    gtest_discover_tests(test_${pkg} DISCOVERY_MODE PRE_TEST
                         PROPERTIES ENVIRONMENT "TARNWICK_BIN=$<TARGET_FILE:tarnwick>;TARNWICK_SRC=${CMAKE_SOURCE_DIR}")
    add_dependencies(test_${pkg} tarnwick)
  endif()
endforeach()

# End-to-end tests that drive the built executable.
file(GLOB e2e_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*_test.cpp)
if(e2e_sources)
  add_executable(test_e2e ${e2e_sources})
  target_link_libraries(test_e2e PRIVATE tw_testsupport GTest::gtest_main)
  add_dependencies(test_e2e tarnwick)
  gtest_discover_tests(test_e2e DISCOVERY_MODE PRE_TEST
                       PROPERTIES ENVIRONMENT "TARNWICK_BIN=$<TARGET_FILE:tarnwick>;TARNWICK_SRC=${CMAKE_SOURCE_DIR}")
endif()

if(TARNWICK_BENCH)
  find_package(benchmark REQUIRED)
  file(GLOB bench_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*.cpp)
  foreach(src IN LISTS bench_sources)
    get_filename_component(name ${src} NAME_WE)
    add_executable(bench_${name} ${src})
    target_link_libraries(bench_${name} PRIVATE tw_testsupport benchmark::benchmark)
  endforeach()
endif()
