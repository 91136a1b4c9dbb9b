# How the libraries, test binaries, the executable and the benchmarks are made from the tw_package() lines of
# cmake/packages.cmake.

set(TARNWICK_PACKAGES "")  # declared libraries, bottom layer first
set(TARNWICK_PACKAGE_DIRS "")
# A test that only runs as a helper process of another test (which starts its binary with --gtest_filter; run
# on its own it skips) sits in a suite whose name ends in "Child" (StoreWriterChild.SavesMemoriesUntilKilled).
# ctest is not given those: what a suite lists as not run is then only what was skipped.
set(TW_TEST_FILTER "-*Child.*")

function(tw_target_name out dir)
  string(REPLACE "/" "_" name "tw_${dir}")
  set(${out} ${name} PARENT_SCOPE)
endfunction()

# tw_package(<dir> DEPS <libraries...> [PRIVATE <libraries...>]): records one library; the targets are made
# by tw_build_packages(), once every directory that claims sources is known.
function(tw_package dir)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "DEPS;PRIVATE;TESTS")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "tw_package(${dir}): unexpected '${arg_UNPARSED_ARGUMENTS}' (DEPS ... PRIVATE ... TESTS ...)")
  endif()
  if(NOT IS_DIRECTORY ${CMAKE_SOURCE_DIR}/src/${dir})
    message(FATAL_ERROR "tw_package(${dir}): there is no directory src/${dir}")
  endif()
  # What the package's tests use besides the package's own libraries: any library, declared anywhere.
  set(tests "")
  foreach(dep IN LISTS arg_TESTS)
    tw_target_name(dep_target ${dep})
    list(APPEND tests ${dep_target})
  endforeach()
  set_property(GLOBAL PROPERTY TW_TESTS_${dir} ${tests})
  foreach(kind DEPS PRIVATE)
    set(resolved "")
    foreach(dep IN LISTS arg_${kind})
      if(dep IN_LIST TARNWICK_PACKAGES)
        tw_target_name(dep_target ${dep})
        list(APPEND resolved ${dep_target})
      elseif(TARGET ${dep})
        list(APPEND resolved ${dep})
      else()
        message(FATAL_ERROR "tw_package(${dir}): '${dep}' is neither a library declared above it nor a "
                            "third-party target (a library may only use the ones below it)")
      endif()
    endforeach()
    set_property(GLOBAL PROPERTY TW_${kind}_${dir} ${resolved})
  endforeach()
  list(APPEND TARNWICK_PACKAGES ${dir})
  set(TARNWICK_PACKAGES ${TARNWICK_PACKAGES} PARENT_SCOPE)
endfunction()

# Precompiled headers: what nearly every unit includes (standard library basics, the awaitable type, the
# Boost.JSON value), built once and reused by every library (tw_pch) and, with GoogleTest added, by every test
# binary (tw_pch_test). Our own headers stay out, so editing one rebuilds no precompiled header.
set(TW_PCH_HEADERS
    <algorithm> <chrono> <cstdint> <deque> <exception> <functional> <map> <memory> <optional> <set> <string>
    <string_view> <unordered_map> <utility> <variant> <vector>
    <boost/asio/awaitable.hpp> <boost/asio/this_coro.hpp>
    <boost/json/array.hpp> <boost/json/object.hpp> <boost/json/string.hpp> <boost/json/value.hpp>)

function(tw_make_pch_targets)
  if(NOT TARNWICK_PCH)
    return()
  endif()
  add_library(tw_pch STATIC ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  target_include_directories(tw_pch PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(tw_pch PRIVATE Boost::json Boost::headers)
  tw_precompile(tw_pch ${TW_PCH_HEADERS})
  add_library(tw_pch_test STATIC ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  target_include_directories(tw_pch_test PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests
                                                 ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(tw_pch_test PRIVATE Boost::json Boost::headers GTest::gtest GTest::gmock)
  tw_precompile(tw_pch_test ${TW_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
endfunction()

# The debug information of a unit of test code: line tables, unless TARNWICK_TEST_FULL_DEBUG_INFO (see
# CMakeLists.txt).
function(tw_test_debug_info target)
  if(NOT TARNWICK_TEST_FULL_DEBUG_INFO)
    target_compile_options(${target} PRIVATE $<$<CONFIG:Debug,RelWithDebInfo>:-gline-tables-only>)
  endif()
endfunction()

# Gives a library (kind lib) or a test or benchmark program (kind test) its precompiled header.
function(tw_use_common_pch target kind)
  if(NOT TARNWICK_PCH)
    return()
  endif()
  if(kind STREQUAL "test")
    tw_reuse_pch(${target} tw_pch_test)
  else()
    tw_reuse_pch(${target} tw_pch)
  endif()
endfunction()

# Unity builds of the test binaries: the test files of one folder compile together, a few to a unit, so the
# headers, the precompiled header and the inline code they share (GoogleTest's assertions and printers,
# std::string, the awaitable frames) are compiled once for the unit instead of once per file, which takes a
# sixth off the test binaries' compile time. Only files of the same folder share a unit, in name order, so a
# file added to a folder can collide only with its neighbours there: two files of one unit must not define
# the same name in their anonymous namespaces (or as static functions), and none may leave a `using` that
# makes another's calls ambiguous. A file that does compiles on its own: list it in TW_UNITY_ALONE below (or
# rename the helper). TARNWICK_UNITY_TESTS=OFF compiles every test file on its own (a faster rebuild after an
# edit of one test file).
option(TARNWICK_UNITY_TESTS "Compile the test files of a folder together, a few to a unit" ON)
set(TW_UNITY_BATCH 4)
set(TW_UNITY_ALONE
    src/acp/execute_test.cpp
    src/channels/feishu/long_connection_test.cpp
    src/cmd/main/flow_adapter/helper_dsl_test.cpp
    src/cmd/main/flow_adapter/validators_test.cpp
    src/gateway/server/jobs/jobs_api_test.cpp
    src/gateway/server/runs/coordination_test.cpp
    src/gateway/server/runs/mailbox_test.cpp
    src/gateway/server/runs/pipeline_test.cpp
    src/internal/spawn/manager_test.cpp
    src/job/memory/service_test.cpp
    src/job/provider_task/runner_test.cpp
    src/job/provider_task/subplan_test.cpp
    src/job/research/wiki_plan_test.cpp
    src/job/store/store_test.cpp
    src/scrivel/packages/manifest_test.cpp
    src/scrivel/planning/planner_test.cpp
    src/scrivel/tasks/sync_test.cpp
    src/trelmont/spawn/stdin_timeout_test.cpp
    tests/channel_chat_test.cpp
    tests/chat_key_bytes_test.cpp
    tests/daemon_test.cpp
    tests/file_bytes_test.cpp
    tests/flow_adapter_test.cpp
    tests/flow_attest_test.cpp
    tests/git_children_test.cpp
    tests/home_chain_test.cpp
    tests/home_files_test.cpp
    tests/non_utf8_paths_test.cpp
    tests/paste_test.cpp
    tests/services_test.cpp
    tests/static_sandbox_test.cpp
    tests/task_api_test.cpp
    tests/task_server_test.cpp
)

function(tw_unity_test_units target)
  if(NOT TARNWICK_UNITY_TESTS)
    return()
  endif()
  # The units are written here rather than by CMake's own unity build, whose units include each file by its
  # absolute path: ours name it relative to the source tree (found through the include path below), so a unit
  # reads the same in every clone and ccache reuses its object in a fresh one (see CCACHE_BASEDIR).
  get_target_property(sources ${target} SOURCES)
  list(SORT sources)
  set(kept "")
  set(units "")
  set(folder "")
  set(count 0)
  set(content "")
  foreach(src IN LISTS sources)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
    if(rel IN_LIST TW_UNITY_ALONE)
      list(APPEND kept ${src})
      continue()
    endif()
    get_filename_component(dir ${rel} DIRECTORY)
    if(content AND (NOT dir STREQUAL folder OR count EQUAL TW_UNITY_BATCH))
      list(LENGTH units n)
      set(unit ${CMAKE_BINARY_DIR}/unity/${target}/${target}_${n}.cpp)
      file(CONFIGURE OUTPUT ${unit} CONTENT "${content}" @ONLY)
      list(APPEND units ${unit})
      set(content "")
      set(count 0)
    endif()
    set(folder ${dir})
    string(APPEND content "#include \"${rel}\"\n")
    math(EXPR count "${count} + 1")
  endforeach()
  if(content)
    list(LENGTH units n)
    set(unit ${CMAKE_BINARY_DIR}/unity/${target}/${target}_${n}.cpp)
    file(CONFIGURE OUTPUT ${unit} CONTENT "${content}" @ONLY)
    list(APPEND units ${unit})
  endif()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${units})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
endfunction()

# How the tarnwick executable is linked (and tarnwick-watched, the same program with the test suite's stall
# detector): `target` gets the product's allocator and link options.
function(tw_link_like_the_product target)
  # The sanitizers bring their own allocator and C++ runtime support.
  if(NOT TARNWICK_SANITIZE AND NOT TARNWICK_FUZZ AND NOT TARNWICK_TSAN)
    target_link_libraries(${target} PRIVATE mimalloc)
    # The C++ runtime links statically too, so starting the program loads only libc, libm and mimalloc.
    # The executable is position-independent, so its own code and data are placed at a random address as
    # the libraries, heap and stack are: the same binary serves the network-facing gateway and daemon. That
    # costs start-up time: its constant tables (vtables, OpenSSL's and our own tables, 540 KB) hold about
    # 35,000 pointers the loader rewrites at every start, copying each of their pages, which makes
    # `tarnwick version` about 1.7x `git --version`. TARNWICK_PIE=OFF links it at a fixed address instead
    # (about 1.3x), for builds that want the faster start over the randomised layout. Every symbol is bound
    # at start (-z now) so the whole relocated table stays read-only. The start-up code of the units
    # (.text.startup) is kept together, so running the static initialisers maps a few pages instead of one
    # stretch of the file for each.
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc -Wl,-z,now
                        -Wl,-z,keep-text-section-prefix)
    # The functions every start runs (the loader's relocation targets, the static initialisers, main, the
    # dispatch: about 290 of them, listed by scripts/startup-order) are placed together at the start of the
    # text. Scattered through 19 MB of it, each cost the 64 KiB the kernel maps around every page fault of a
    # file mapping, about 3.4 MiB of the resident set of `tarnwick version`; together they take a few hundred
    # KiB. A function the list misses only costs its page again; a name of the list that matches no symbol
    # (a function a change renamed, removed or has inlined everywhere) fails the link, the linker naming it
    # ("symbol ordering file: no such symbol: ..."), so the list never goes stale unseen: scripts/startup-order
    # writes it anew. The link has no other warning, so its warnings are errors.
    if(LLD_PROGRAM)
      set(tw_startup_order ${CMAKE_SOURCE_DIR}/cmake/startup-order.txt)
      target_link_options(${target} PRIVATE -Wl,--symbol-ordering-file=${tw_startup_order}
                          -Wl,--fatal-warnings)
      set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${tw_startup_order})
    endif()
    if(TARNWICK_PIE)
      target_link_options(${target} PRIVATE -Wl,-z,pack-relative-relocs)
    else()
      target_link_options(${target} PRIVATE -no-pie)
    endif()
  endif()
  # No symbol is exported: the fatal abort handler prints the program's frames as offsets in the executable,
  # which addr2line resolves.
endfunction()

function(tw_build_packages)
  # Each top-level directory of src/ needs its line: a package nobody declared would silently be left out.
  file(GLOB top_dirs LIST_DIRECTORIES true RELATIVE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/src/*)
  foreach(top IN LISTS top_dirs)
    if(IS_DIRECTORY ${CMAKE_SOURCE_DIR}/src/${top} AND NOT top IN_LIST TARNWICK_PACKAGES)
      message(FATAL_ERROR "src/${top} has no tw_package(${top} DEPS ...) line in cmake/packages.cmake")
    endif()
  endforeach()

  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.cpp ${CMAKE_SOURCE_DIR}/src/*.hpp)
  set(layers_stamp ${CMAKE_BINARY_DIR}/check-layers.stamp)
  add_custom_command(
    OUTPUT ${layers_stamp}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/check-layers --stamp ${layers_stamp}
    DEPENDS ${all_sources} ${CMAKE_SOURCE_DIR}/scripts/check-layers ${CMAKE_SOURCE_DIR}/cmake/packages.cmake
    COMMENT "Checking #include lines against the layer order"
    VERBATIM)
  add_custom_target(tw_check_layers ALL DEPENDS ${layers_stamp})

  tw_make_pch_targets()
  set(all_libs "")
  foreach(dir IN LISTS TARNWICK_PACKAGES)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${dir}/*.cpp)
    # Subdirectories declared as libraries of their own keep their sources.
    foreach(other IN LISTS TARNWICK_PACKAGES)
      string(FIND "${other}" "${dir}/" at)
      if(at EQUAL 0)
        list(FILTER sources EXCLUDE REGEX "^${CMAKE_SOURCE_DIR}/src/${other}/")
      endif()
    endforeach()
    list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
    # The stall detector is compiled apart, for the test programs only (tw_stall_watch below).
    list(FILTER sources EXCLUDE REGEX "/src/platform/loop/stall\\.cpp$")
    # So is the full-screen chat's layout report (tw_tui_layout_report below).
    list(FILTER sources EXCLUDE REGEX "/src/internal/tui/layout_report\\.cpp$")
    if(NOT sources)
      set(sources ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
    endif()
    tw_target_name(lib ${dir})
    add_library(${lib} STATIC ${sources})
    target_include_directories(${lib} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
    get_property(public_deps GLOBAL PROPERTY TW_DEPS_${dir})
    get_property(private_deps GLOBAL PROPERTY TW_PRIVATE_${dir})
    target_link_libraries(${lib} PUBLIC ${public_deps} PRIVATE ${private_deps})
    tw_use_common_pch(${lib} lib)
    list(APPEND all_libs ${lib})
  endforeach()

  # Test support: fake servers, temporary directories, running the built executable.
  file(GLOB_RECURSE testsupport_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
  add_library(tw_testsupport STATIC ${testsupport_sources} ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  target_include_directories(tw_testsupport PUBLIC ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(tw_testsupport PUBLIC tw_internal GTest::gtest GTest::gmock)
  # Every binary linking the support sets each test's name in its environment (tests/support/test_name.cpp),
  # which nothing else references.
  target_link_options(tw_testsupport INTERFACE -Wl,--undefined=tarnwick_test_name_listener)
  tw_use_common_pch(tw_testsupport test)
  tw_test_debug_info(tw_testsupport)

  # The event loop's stall detector, for the test binaries and tarnwick-watched only: its object is linked
  # into each of them directly, and its static initialiser sets the loop's watch (platform::watch_the_loop);
  # the platform library holds none of it. See TARNWICK_STALL_DETECTOR.
  add_library(tw_stall_watch OBJECT ${CMAKE_SOURCE_DIR}/src/platform/loop/stall.cpp)
  target_link_libraries(tw_stall_watch PRIVATE tw_platform)  # its headers and their definitions
  target_compile_definitions(tw_stall_watch PRIVATE TARNWICK_STALL_DETECTOR=$<BOOL:${TARNWICK_STALL_DETECTOR}>)

  # The full-screen chat's layout report, for tarnwick-watched only: its static initialiser sets the chat's
  # frame watch when the environment asks for the report (src/internal/tui/layout_report.cpp).
  add_library(tw_tui_layout_report OBJECT ${CMAKE_SOURCE_DIR}/src/internal/tui/layout_report.cpp)
  target_link_libraries(tw_tui_layout_report PRIVATE tw_internal)

  add_executable(tarnwick ${CMAKE_SOURCE_DIR}/src/main.cpp)
  target_link_libraries(tarnwick PRIVATE tw_cmd)
  # The layer check runs beside the compilations, not before them (it takes about half a second, which an
  # edit would otherwise wait for first); the executable, and through it every test binary, waits for it.
  add_dependencies(tarnwick tw_check_layers)
  tw_link_like_the_product(tarnwick)
  # tarnwick-watched: the same program linked with the working stall detector, which the suite's tests of a
  # loop held by large work run (they find it beside tarnwick) so that such a loop fails them. Built for the
  # tests only (scripts/run makes tarnwick alone).
  add_executable(tarnwick_watched ${CMAKE_SOURCE_DIR}/src/main.cpp)
  set_target_properties(tarnwick_watched PROPERTIES OUTPUT_NAME tarnwick-watched EXCLUDE_FROM_ALL ON)
  target_link_libraries(tarnwick_watched PRIVATE tw_cmd tw_stall_watch tw_tui_layout_report)
  add_dependencies(tarnwick_watched tw_check_layers)
  tw_link_like_the_product(tarnwick_watched)

  # One test binary per top-level package. Tests are leaves above every library: each binary links them all.
  # Each variable is a property of its own: gtest_discover_tests writes every list item of its PROPERTIES as
  # one argument, so a two-item ENVIRONMENT list would set the first variable and take the second for a
  # property name.
  set(test_env ENVIRONMENT "TARNWICK_BIN=$<TARGET_FILE:tarnwick>" ENVIRONMENT_MODIFICATION
               "TARNWICK_SRC=set:${CMAKE_SOURCE_DIR}")
  foreach(dir IN LISTS TARNWICK_PACKAGES)
    if(dir MATCHES "/")
      continue()
    endif()
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${dir}/*_test.cpp)
    if(tests)
      # A test binary links the libraries of its own package (with what they use) and the ones its tests
      # declare (TESTS), not every library: an edit relinks only the test binaries that can see it.
      set(test_libs "")
      foreach(other IN LISTS TARNWICK_PACKAGES)
        if(other STREQUAL dir OR other MATCHES "^${dir}/")
          tw_target_name(other_target ${other})
          get_property(other_tests GLOBAL PROPERTY TW_TESTS_${other})
          list(APPEND test_libs ${other_target} ${other_tests})
        endif()
      endforeach()
      add_executable(test_${dir} ${tests})
      target_link_libraries(test_${dir} PRIVATE ${test_libs} tw_testsupport tw_stall_watch GTest::gtest_main)
      tw_unity_test_units(test_${dir})
      tw_use_common_pch(test_${dir} test)
      tw_test_debug_info(test_${dir})
      gtest_discover_tests(test_${dir} DISCOVERY_MODE PRE_TEST TEST_FILTER "${TW_TEST_FILTER}"
                           PROPERTIES ${test_env})
      # Only a binary whose tests run the executable waits for it: the others link as soon as their own
      # libraries are built, beside the executable's link rather than after it.
      set(runs_executable FALSE)
      foreach(test IN LISTS tests)
        file(STRINGS ${test} uses REGEX "run_tarnwick\\(|tarnwick_bin\\(|TARNWICK_BIN" LIMIT_COUNT 1)
        if(uses)
          set(runs_executable TRUE)
          break()
        endif()
      endforeach()
      if(runs_executable)
        add_dependencies(test_${dir} tarnwick tarnwick_watched)
      endif()
    endif()
  endforeach()

  # End-to-end tests that drive the built executable.
  file(GLOB e2e_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*_test.cpp)
  if(e2e_sources)
    add_executable(test_e2e ${e2e_sources})
    target_link_libraries(test_e2e PRIVATE tw_testsupport tw_stall_watch GTest::gtest_main)
    tw_unity_test_units(test_e2e)
    tw_use_common_pch(test_e2e test)
    tw_test_debug_info(test_e2e)
    add_dependencies(test_e2e tarnwick tarnwick_watched)
    gtest_discover_tests(test_e2e DISCOVERY_MODE PRE_TEST TEST_FILTER "${TW_TEST_FILTER}"
                         PROPERTIES ${test_env})
  endif()

  # scripts/build (through scripts/refresh-pch) on a small project of its own whose precompiled header a
  # package update made stale; in the plain build only, as it builds the same in every build.
  # The pool's hand-off stress test for a million rounds in the thread sanitizer's build (the suite's own
  # run of it there makes a fifth as many): about 80 s on an idle machine, many times that on a busy one. Its
  # verdict is the watchdog's (a job that never starts, named); the time-out is only the bound of a hung run,
  # the CI run's own hour, so a slow machine's pace never decides it.
  if(TARNWICK_TSAN)
    add_test(NAME BlockingPool.AMillionRoundsOfBurstsUnderTheThreadSanitizer
             COMMAND test_platform --gtest_filter=BlockingPool.BurstsOfJobsOnOneCoreAllStart)
    set_tests_properties(BlockingPool.AMillionRoundsOfBurstsUnderTheThreadSanitizer PROPERTIES
                         ENVIRONMENT "TW_POOL_STRESS_ROUNDS=1000000" TIMEOUT 3600)
  endif()
  # The worker pool's hand-off as a model (src/platform/loop/handoff.pml), searched exhaustively by the spin
  # model checker where it is installed (scripts/setup installs it): no wake is lost or left owed; and with
  # the fault the pool once had put back (a wake counted only once a job was found), the search finds the
  # job left queued, which shows the model can tell. In the plain build only: it checks no compiled code.
  find_program(SPIN_PROGRAM spin)
  if(SPIN_PROGRAM AND NOT TARNWICK_SANITIZE AND NOT TARNWICK_FUZZ AND NOT TARNWICK_TSAN)
    add_test(NAME PoolHandoffModel.NoWakeIsLostOrLeftOwed
             COMMAND bash ${CMAKE_SOURCE_DIR}/src/platform/loop/handoff_model_check.sh ${CMAKE_C_COMPILER} holds)
    add_test(NAME PoolHandoffModel.AWakeCountedOnlyWithAJobIsFound
             COMMAND bash ${CMAKE_SOURCE_DIR}/src/platform/loop/handoff_model_check.sh ${CMAKE_C_COMPILER} fails
                     -DOWED_WAKE)
  endif()
  if(NOT TARNWICK_SANITIZE AND NOT TARNWICK_FUZZ AND NOT TARNWICK_TSAN)
    add_test(NAME BuildScripts.StalePrecompiledHeadersAreBuiltAgain
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/scripts/refresh_pch_test.py
                     ${CMAKE_SOURCE_DIR} ${CMAKE_CXX_COMPILER} ${CMAKE_COMMAND})
    # scripts/check-reads on objects compiled from planted readers, each named with its file and what it
    # calls, and on this build's own product objects, which pass.
    add_test(NAME BuildScripts.CheckReadsNamesAPlantedReader
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/scripts/check_reads_test.py
                     ${CMAKE_SOURCE_DIR} ${CMAKE_CXX_COMPILER} ${CMAKE_BINARY_DIR})
    # scripts/check-writes on objects compiled from planted writers to standard output or standard error,
    # each named with its file and how it writes, and on this build's own product objects, which pass.
    add_test(NAME BuildScripts.CheckWritesNamesAPlantedWriter
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/scripts/check_writes_test.py
                     ${CMAKE_SOURCE_DIR} ${CMAKE_CXX_COMPILER} ${CMAKE_BINARY_DIR})
    # scripts/check-git-children on planted sources, each way to name the git program outside the starter
    # named with its file and line, and on this checkout, which passes.
    add_test(NAME BuildScripts.GitStartsOnlyThroughItsStarter
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/scripts/check_git_children_test.py
                     ${CMAKE_SOURCE_DIR})
    # scripts/check-home-folders on this tree: every call outside the file layer that makes a folder by its
    # path is one that never makes a folder in the home's state folder.
    add_test(NAME BuildScripts.NoFolderInTheHomeIsMadeByItsPath
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/check-home-folders ${CMAKE_SOURCE_DIR})
    # Each script README.md names runs as the README writes it (`bash scripts/x`, `python3 scripts/x`, or
    # by itself), without a syntax error.
    add_test(NAME BuildScripts.EveryScriptTheReadmeNamesRunsAsWritten
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/scripts/readme_scripts_test.py
                     ${CMAKE_SOURCE_DIR})
    # scripts/run-test-binaries on build folders of its own: a test binary that leaves a process running
    # fails the run, which names and ends it.
    add_test(NAME BuildScripts.ARunThatLeavesAProcessFails
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/scripts/left_processes_test.py
                     ${CMAKE_SOURCE_DIR})
  endif()

  # Small programs that end-to-end tests drive (tests/programs/<name>.cpp builds <name> beside tarnwick).
  file(GLOB probe_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/programs/*.cpp)
  foreach(src IN LISTS probe_sources)
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${all_libs} mimalloc)
    if(TARGET test_e2e)
      add_dependencies(test_e2e ${name})
    endif()
  endforeach()

  # Shared libraries that end-to-end tests load into the built executable (tests/preload/<name>.cpp builds
  # <name>.so beside tarnwick), built without the sanitizers: they run before the executable's runtime is up.
  file(GLOB preload_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/preload/*.cpp)
  foreach(src IN LISTS preload_sources)
    get_filename_component(name ${src} NAME_WE)
    add_library(${name} MODULE ${src})
    target_compile_options(${name} PRIVATE -fno-sanitize=all)
    target_link_options(${name} PRIVATE -fno-sanitize=all)
    target_link_libraries(${name} PRIVATE ${CMAKE_DL_LIBS})
    set_target_properties(${name} PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY $<TARGET_FILE_DIR:tarnwick>)
    if(TARGET test_e2e)
      add_dependencies(test_e2e ${name})
    endif()
  endforeach()

  # The benchmarks: bench_<name> from bench/<name>.cpp. They are part of every build with TARNWICK_BENCH;
  # otherwise only the target `benches` builds them (scripts/test does, so a change cannot break one unseen).
  # The sanitizer builds leave them out.
  if(TARNWICK_BENCH)
    find_package(benchmark REQUIRED)
  elseif(NOT TARNWICK_SANITIZE AND NOT TARNWICK_FUZZ AND NOT TARNWICK_TSAN)
    find_package(benchmark QUIET)
  endif()
  if(TARGET benchmark::benchmark)
    add_custom_target(benches)
    file(GLOB bench_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*.cpp)
    foreach(src IN LISTS bench_sources)
      get_filename_component(name ${src} NAME_WE)
      add_executable(bench_${name} ${src})
      if(NOT TARNWICK_BENCH)
        set_target_properties(bench_${name} PROPERTIES EXCLUDE_FROM_ALL ON)
      endif()
      target_link_libraries(bench_${name} PRIVATE ${all_libs} tw_testsupport benchmark::benchmark mimalloc)
      tw_use_common_pch(bench_${name} test)
      tw_test_debug_info(bench_${name})
      add_dependencies(benches bench_${name})
    endforeach()
  endif()
endfunction()
