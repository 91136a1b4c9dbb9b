# The supervisor program (src/platform/process/supervisor.c): a small static program that
# the executable carries in its own bytes and starts from memory (see src/platform/process/supervisor.hpp), so
# the product stays one file. It is built with flags of its own, none of the project's (no sanitizer, no debug
# information), and its bytes become the array platform::process::supervisor::kProgram of the platform
# library.
#
# The same file runs as a script (cmake -P) to write the array's source from the built program.

if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${INPUT}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REPEAT "[0-9a-f]" 48 line)  # 24 bytes a line
  string(REGEX REPLACE "(${line})" "\\1\n    " hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  file(WRITE "${OUTPUT}.tmp"
       "// Generated at build time from the supervisor program; do not edit.\n"
       "#include <cstddef>\n\n"
       "namespace platform::process::supervisor {\n"
       "extern const unsigned char kProgram[];\n"
       "extern const std::size_t kProgramSize;\n"
       "alignas(16) const unsigned char kProgram[] = {\n    ${bytes}\n};\n"
       "const std::size_t kProgramSize = ${size};\n"
       "}  // namespace platform::process::supervisor\n")
  file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
  return()
endif()

# Builds the supervisor program as `target` with the options given after LINK (compile options before).
function(tw_supervisor_program target)
  cmake_parse_arguments(PARSE_ARGV 1 form "" "" "COMPILE;LINK")
  add_executable(${target} ${CMAKE_SOURCE_DIR}/src/platform/process/supervisor.c)
  # None of the directory's options (sanitizers, split debug information): the program is freestanding.
  set_target_properties(${target} PROPERTIES COMPILE_OPTIONS "" LINK_OPTIONS "" C_COMPILER_LAUNCHER ""
                                             POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(${target} PRIVATE -O2 -Wall -Wextra -ffreestanding -fno-builtin -fno-stack-protector
                         -fno-pie -fno-asynchronous-unwind-tables -fcf-protection=none ${form_COMPILE})
  if(TARNWICK_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  target_link_options(${target} PRIVATE -static -Wl,--strip-all -Wl,--build-id=none ${form_LINK})
  if(LLD_PROGRAM)
    # The read-only data shares the code's segment: one mapping fewer for each start's exec.
    target_link_options(${target} PRIVATE -fuse-ld=lld -Wl,--no-rosegment)
  endif()
endfunction()

# Writes the source of the array that embeds the program `target` to `source`.
function(tw_embed_supervisor_program target source)
  add_custom_command(
    OUTPUT ${source}
    COMMAND ${CMAKE_COMMAND} -DINPUT=$<TARGET_FILE:${target}> -DOUTPUT=${source} -P
            ${CMAKE_SOURCE_DIR}/cmake/supervisor_program.cmake
    DEPENDS ${target} ${CMAKE_SOURCE_DIR}/cmake/supervisor_program.cmake
    COMMENT "Embedding the supervisor program ${target}"
    VERBATIM)
endfunction()

# On x86-64 and AArch64 the program makes its own system calls and needs no C library; on any other
# processor (or when asked, to try that form) it is built with the C library's, linked in statically.
set(tw_supervisor_own_calls_default ON)
if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|aarch64|arm64)$")
  set(tw_supervisor_own_calls_default OFF)
endif()
option(TARNWICK_SUPERVISOR_OWN_SYSCALLS "Build the supervisor program without the C library"
       ${tw_supervisor_own_calls_default})
if(TARNWICK_SUPERVISOR_OWN_SYSCALLS)
  tw_supervisor_program(tw_supervisor_program LINK -nostdlib)
else()
  tw_supervisor_program(tw_supervisor_program COMPILE -DTW_SUPERVISOR_WITH_LIBC)
endif()
set(tw_supervisor_source ${CMAKE_BINARY_DIR}/generated/embed/supervisor_program.cpp)
tw_embed_supervisor_program(tw_supervisor_program ${tw_supervisor_source})
target_sources(tw_platform PRIVATE ${tw_supervisor_source})

# The supervisor's own checks (src/platform/process/supervisor_test.cpp) run against its other forms too:
# the C-library form for this processor, and on x86-64 the one for i386 where a static 32-bit program can be
# linked and run here (Debian: libc6-dev-i386 and lib32gcc-12-dev, which scripts/setup installs). Each is a
# test executable that embeds that form: its array's object comes before the platform library, whose own
# array is then never linked in. Their tests are named <form>.Supervisor.*; a form that cannot be built here
# is one skipped test that says why.
function(tw_supervisor_form_test form)
  cmake_parse_arguments(PARSE_ARGV 1 form "" "" "FLAGS")
  string(TOLOWER ${form} name)
  tw_supervisor_program(tw_supervisor_program_${name} COMPILE -DTW_SUPERVISOR_WITH_LIBC ${form_FLAGS}
                        LINK ${form_FLAGS})
  set(source ${CMAKE_BINARY_DIR}/generated/embed/supervisor_program_${name}.cpp)
  tw_embed_supervisor_program(tw_supervisor_program_${name} ${source})
  add_executable(test_supervisor_${name} ${CMAKE_SOURCE_DIR}/src/platform/process/supervisor_test.cpp ${source})
  target_link_libraries(test_supervisor_${name} PRIVATE tw_platform tw_testsupport GTest::gtest_main)
  gtest_discover_tests(test_supervisor_${name} TEST_PREFIX "${form}." DISCOVERY_MODE PRE_TEST
                       TEST_FILTER "${TW_TEST_FILTER}")
endfunction()

function(tw_supervisor_form_skipped form why)
  add_test(NAME ${form}.Supervisor COMMAND sh -c "echo '${why}'; exit 77")
  set_tests_properties(${form}.Supervisor PROPERTIES SKIP_RETURN_CODE 77)
endfunction()

tw_supervisor_form_test(LibcForm)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  include(CheckCSourceRuns)
  set(CMAKE_REQUIRED_FLAGS -m32)
  set(CMAKE_REQUIRED_LINK_OPTIONS -m32 -static)
  check_c_source_runs("int main(void) { return sizeof(long) == 4 ? 0 : 1; }" TW_RUNS_STATIC_I386)
  unset(CMAKE_REQUIRED_FLAGS)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(TW_RUNS_STATIC_I386)
    tw_supervisor_form_test(I386Form FLAGS -m32)
  else()
    tw_supervisor_form_skipped(I386Form "no static i386 program can be built or run here (libc6-dev-i386, lib32gcc-12-dev)")
  endif()
endif()
