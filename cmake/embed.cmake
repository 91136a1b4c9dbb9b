# Embedding of committed data files into the executable. tarnwick_embed_text() adds a generated source to a
# target: a C++ file, written into the build tree at build time, that defines one std::string_view constant
# holding the file's bytes. The file must be printable ASCII with line feeds (it is embedded as raw string
# literals) and must have the given SHA-256, so the build refuses an edited copy.
#
# The same file runs as a script (cmake -P) to write the generated source.

if(CMAKE_SCRIPT_MODE_FILE)
  file(SHA256 "${INPUT}" digest)
  if(NOT digest STREQUAL SHA256)
    message(FATAL_ERROR "${INPUT}: SHA-256 ${digest}, expected ${SHA256}")
  endif()
  file(READ "${INPUT}" content)
  string(REGEX MATCH "[^\n -~]" bad "${content}")
  if(bad OR content MATCHES "\\)tw\"")
    message(FATAL_ERROR "${INPUT}: not embeddable as raw string literals")
  endif()
  file(SIZE "${INPUT}" size)
  set(body "")
  string(LENGTH "${content}" length)
  set(chunk 16384)
  set(offset 0)
  while(offset LESS length)
    string(SUBSTRING "${content}" ${offset} ${chunk} piece)
    string(APPEND body "    R\"tw(${piece})tw\"\n")
    math(EXPR offset "${offset} + ${chunk}")
  endwhile()
  file(WRITE "${OUTPUT}.tmp"
       "// Generated at build time from ${INPUT}; do not edit.\n"
       "#include <string_view>\n\n"
       "namespace ${NAMESPACE} {\n"
       "extern const std::string_view ${NAME};\n"
       "const std::string_view ${NAME}(\n${body}    , ${size});\n"
       "}  // namespace ${NAMESPACE}\n")
  file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
  return()
endif()

# tarnwick_embed_text(<target> <input file> <namespace> <constant name> <sha256>)
function(tarnwick_embed_text target input namespace name sha256)
  set(output ${CMAKE_BINARY_DIR}/generated/embed/${name}.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DNAMESPACE=${namespace} -DNAME=${name}
            -DSHA256=${sha256} -P ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${input} ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
    COMMENT "Embedding ${input}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
endfunction()
