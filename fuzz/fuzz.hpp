#pragma once
// What the fuzz targets share: an invariant check that stops the run (the build defines NDEBUG, so no
// assert), the input as text or as a JSON value, a decoder's refusal taken as an answer, and a request or
// response body that hands out an input in pieces.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/common.hpp"
#include "platform/json/value.hpp"

#define FUZZ_CHECK(cond)                                                                \
  do {                                                                                  \
    if (!(cond)) {                                                                      \
      std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                     \
    }                                                                                   \
  } while (false)

namespace fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The JSON value of a text, or none when it is not JSON: most targets stop there, as the reader they drive
// only ever sees parsed values.
inline std::optional<platform::json::value> json_of(std::string_view text) {
  try {
    return platform::json::parse(text);
  } catch (const platform::json::ParseError&) {
    return std::nullopt;
  }
}

inline std::optional<platform::json::value> json_of(const std::uint8_t* data, std::size_t size) {
  return json_of(text_of(data, size));
}

// Runs one decoder over the input; a decoding error is its refusal, an answer like any other.
template <class Decode>
void decode_or_refuse(Decode&& decode) {
  try {
    decode();
  } catch (const platform::json::DecodeError&) {
  }
}

// A body that gives its bytes in pieces of 1 to `piece` bytes, so a reader meets every split of its input.
class PieceReader final : public platform::http::BodyReader {
 public:
  PieceReader(std::string_view bytes, std::size_t piece) : bytes_(bytes), piece_(piece == 0 ? 1 : piece) {}

 protected:
  platform::Task<std::string> read_raw(std::size_t max) override {
    std::size_t n = std::min({max, piece_, bytes_.size()});
    std::string out(bytes_.substr(0, n));
    bytes_.remove_prefix(n);
    co_return out;
  }

 private:
  std::string_view bytes_;
  std::size_t piece_;
};

}  // namespace fuzz
