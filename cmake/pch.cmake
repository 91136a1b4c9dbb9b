# ccache for every compilation, and precompiled headers built by one target and reused by others, as the build
# makes them (see cmake/package_rules.cmake); the test of scripts/refresh-pch builds a small project with them.
set(TW_PCH_COMPILE ${CMAKE_CURRENT_LIST_DIR}/pch_compile.py)

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # With precompiled headers ccache needs these sloppiness settings to hit; the build directory's path stays
  # out of the keys and paths under the source tree are keyed relative to it, so a fresh clone in another
  # folder reuses the cache. A precompiled header records the folder it was built in, so ccache hashes the
  # sum written beside it (cmake/pch_compile.py) instead of its bytes. That sum covers the content of every
  # file the header was made from, and ccache keys every result on the compiler's size and time as well
  # (its default compiler check) and checks the content of the unit's own headers (direct mode, without
  # file_stat_matches): after an update of a header package or of the compiler, no object built before it
  # comes back.
  # The two builds CI makes (plain, sanitizer) need more than ccache's default 5 GB to stay cached.
  set(CMAKE_CXX_COMPILER_LAUNCHER env CCACHE_NOHASHDIR=1 CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_MAXSIZE=20G
      CCACHE_PCH_EXTSUM=1 CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${CCACHE_PROGRAM})
endif()

# tw_precompile(<target> <header>...): <target> builds the precompiled header of the headers. ccache can reuse
# results built on a precompiled header only when the header carries no time stamps; the header itself is
# built outside ccache, by a launcher that writes the sum ccache hashes for it and the record of its inputs
# scripts/refresh-pch checks.
function(tw_precompile target)
  target_precompile_headers(${target} PRIVATE ${ARGN})
  target_compile_options(${target} PRIVATE -Xclang -fno-pch-timestamp)
  set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER
      "${Python3_EXECUTABLE};${TW_PCH_COMPILE};${CMAKE_SOURCE_DIR};${CMAKE_BINARY_DIR}")
endfunction()

# tw_reuse_pch(<target> <from>): the units of <target> get the precompiled header of <from> alone
# (-include-pch), not the path of the header it stands for beside it, as CMake's own reuse passes: that path
# names the build directory, which would stay in ccache's key.
function(tw_reuse_pch target from)
  set(pch ${CMAKE_BINARY_DIR}/CMakeFiles/${from}.dir/cmake_pch.hxx.pch)
  target_compile_options(${target} PRIVATE -Winvalid-pch "SHELL:-include-pch ${pch}")
  get_target_property(sources ${target} SOURCES)
  set_property(SOURCE ${sources} TARGET_DIRECTORY ${target} APPEND PROPERTY OBJECT_DEPENDS ${pch})
  add_dependencies(${target} ${from})
endfunction()
