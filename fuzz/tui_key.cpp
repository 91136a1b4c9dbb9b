// The full-screen chat's key decoder: any bytes decode to one key without failing, a character key carries
// a Unicode scalar value, and decoding is a function of the bytes alone.

#include <cstddef>
#include <cstdint>

#include "fuzz.hpp"
#include "internal/tui/key.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto bytes = fuzz::text_of(data, size);
  internal::tui::Key key = internal::tui::parse_key(bytes);
  if (key.kind == internal::keys::Name::Char) {
    FUZZ_CHECK(key.ch <= 0x10FFFF && !(key.ch >= 0xD800 && key.ch <= 0xDFFF));
  }
  FUZZ_CHECK(internal::tui::parse_key(bytes) == key);
  return 0;
}
