// The full-screen chat's key decoder: any bytes decode to one key without failing, a character key carries
// a Unicode scalar value, decoding is a function of the bytes alone, and bytes that begin with a sequence of
// the key table shared with the line editor decode to the key it names (every form of Home and End, say).
// A character key ends where a lossy decoding ends its first character: cut there, the bytes decode to the
// same text, so a stray byte never takes the bytes after it.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "fuzz.hpp"
#include "internal/tui/key.hpp"
#include "platform/text/utf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto bytes = fuzz::text_of(data, size);
  internal::tui::Key key = internal::tui::parse_key(bytes);
  if (key.kind == internal::keys::Name::Char) {
    FUZZ_CHECK(key.ch <= 0x10FFFF && !(key.ch >= 0xD800 && key.ch <= 0xDFFF));
  }
  FUZZ_CHECK(internal::tui::parse_key(bytes) == key);
  using internal::keys::Name;
  if (!bytes.empty() && bytes[0] != '\x1b') {
    if (std::optional<std::size_t> n = internal::keys::char_length(bytes)) {
      FUZZ_CHECK(*n >= 1 && *n <= 4 && *n <= bytes.size());
      const std::string first = platform::utf::decode_lossy(bytes.substr(0, *n));
      FUZZ_CHECK(platform::utf::decode_lossy(bytes) == first + platform::utf::decode_lossy(bytes.substr(*n)));
      std::size_t pos = 0;
      const char32_t ch = platform::utf::next_code_point(first, pos);
      FUZZ_CHECK(pos == first.size());
      if (static_cast<unsigned char>(bytes[0]) >= 0x80) FUZZ_CHECK(key == internal::tui::Key::character(ch));
    } else {
      FUZZ_CHECK(bytes.size() < 4 && platform::utf::whole_characters_end(bytes) == 0);
    }
  }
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
