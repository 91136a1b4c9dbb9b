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

add_executable(tw_supervisor_program ${CMAKE_SOURCE_DIR}/src/platform/process/supervisor.c)
# None of the directory's options (sanitizers, split debug information): the program is freestanding.
set_target_properties(tw_supervisor_program PROPERTIES COMPILE_OPTIONS "" LINK_OPTIONS "" C_COMPILER_LAUNCHER ""
                                                       POSITION_INDEPENDENT_CODE OFF)
target_compile_options(tw_supervisor_program PRIVATE -O2 -Wall -Wextra -ffreestanding -fno-builtin
                       -fno-stack-protector -fno-pie -fno-asynchronous-unwind-tables -fcf-protection=none)
if(TARNWICK_WERROR)
  target_compile_options(tw_supervisor_program PRIVATE -Werror)
endif()
# On x86-64 and AArch64 the program makes its own system calls and needs no C library; on any other
# processor (or when asked, to try that form) it is built with the C library's, linked in statically.
set(tw_supervisor_own_calls_default ON)
if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|aarch64|arm64)$")
  set(tw_supervisor_own_calls_default OFF)
endif()
option(TARNWICK_SUPERVISOR_OWN_SYSCALLS "Build the supervisor program without the C library"
       ${tw_supervisor_own_calls_default})
if(TARNWICK_SUPERVISOR_OWN_SYSCALLS)
  target_link_options(tw_supervisor_program PRIVATE -static -nostdlib -Wl,--strip-all -Wl,--build-id=none)
else()
  target_compile_definitions(tw_supervisor_program PRIVATE TW_SUPERVISOR_WITH_LIBC)
  target_link_options(tw_supervisor_program PRIVATE -static -Wl,--strip-all -Wl,--build-id=none)
endif()
if(LLD_PROGRAM)
  target_link_options(tw_supervisor_program PRIVATE -fuse-ld=lld)
endif()

set(tw_supervisor_source ${CMAKE_BINARY_DIR}/generated/embed/supervisor_program.cpp)
add_custom_command(
  OUTPUT ${tw_supervisor_source}
  COMMAND ${CMAKE_COMMAND} -DINPUT=$<TARGET_FILE:tw_supervisor_program> -DOUTPUT=${tw_supervisor_source}
          -P ${CMAKE_SOURCE_DIR}/cmake/supervisor_program.cmake
  DEPENDS tw_supervisor_program ${CMAKE_SOURCE_DIR}/cmake/supervisor_program.cmake
  COMMENT "Embedding the supervisor program"
  VERBATIM)
target_sources(tw_platform PRIVATE ${tw_supervisor_source})
