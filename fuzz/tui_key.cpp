// The full-screen chat's key decoder: any bytes decode to one key without failing, a character key carries
// a Unicode scalar value, decoding is a function of the bytes alone, and bytes that begin with a sequence of
// the key table shared with the line editor decode to the key it names (every form of Home and End, say).

#include <cstddef>
#include <cstdint>
#include <optional>

#include "fuzz.hpp"
#include "internal/tui/key.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto bytes = fuzz::text_of(data, size);
  internal::tui::Key key = internal::tui::parse_key(bytes);
  if (key.kind == internal::keys::Name::Char) {
    FUZZ_CHECK(key.ch <= 0x10FFFF && !(key.ch >= 0xD800 && key.ch <= 0xDFFF));
  }
  FUZZ_CHECK(internal::tui::parse_key(bytes) == key);
  using internal::keys::Name;
  if (bytes.size() >= 2 && bytes[0] == '\x1b') {
    for (std::size_t n = 1; n <= 5 && n < bytes.size(); ++n) {
      std::optional<internal::keys::Named> named = internal::keys::named(bytes.substr(1, n));
      // The full-screen chat has no use for Clear and Insert, nor for the forms with an implied modifier.
      if (!named || named->implied != internal::keys::Implied::None || named->name == Name::Clear ||
          named->name == Name::Insert)
        continue;
      FUZZ_CHECK(key.kind == named->name);
    }
  }
  return 0;
}
