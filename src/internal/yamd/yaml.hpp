#pragma once
// The YAML reader of the program (over yaml-cpp, which only yaml.cpp includes). It reads standard YAML
// block and flow mappings, sequences, quoted, plain and block scalars, anchors and aliases, and turns a
// document into a JSON value:
//   - mappings become objects (keys in document order), sequences arrays;
//   - plain scalars are typed by the YAML 1.2 core schema: null, ~ and the empty value are null;
//     true/True/TRUE and false/False/FALSE booleans; decimal, 0o octal and 0x hexadecimal integers numbers
//     (integers beyond 64 bits as doubles); decimal floats numbers; everything else text. ".inf" and ".nan"
//     have no JSON form and stay text;
//   - quoted and block scalars, and scalars tagged !!str, are always text.
// It rejects rather than guesses: syntax errors, a NUL byte anywhere in the text (YAML's characters leave it
// out; "\0" inside double quotes writes one), a key that appears twice in one mapping, a key that is not
// text (a number, a boolean, null, a sequence or mapping), nesting deeper than 1024 levels and documents
// that expand (through aliases) beyond a million values raise YamlError.

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/json/value.hpp"

namespace internal::yamd {

// A YAML text the reader refuses. Its text is the message, with the position where one is known:
// "YAML error at line L, column C: <what>".
class YamlError : public platform::PlatformError {
 public:
  using PlatformError::PlatformError;
};

// The first document of a YAML stream as a JSON value; none for a stream without documents. What follows
// the first document is not read.
std::optional<platform::json::value> read_first_document(std::string_view text);

}  // namespace internal::yamd
