// The cl100k split and encoder. The pieces are the whole text, in order (for valid UTF-8; other text after
// its ill-formed sequences are replaced); encoding a valid text decodes back to it, and `count` agrees with
// `encode`.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz.hpp"
#include "internal/tiktoken/tiktoken.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz::text_of(data, size);
  std::string storage;
  std::string joined;
  for (std::string_view piece : internal::tiktoken::regexp_search_all(text, storage)) {
    FUZZ_CHECK(!piece.empty());
    joined += piece;
  }
  FUZZ_CHECK(joined == (storage.empty() ? std::string(text) : storage));
  if (!storage.empty()) return 0;  // the text was not UTF-8
  const internal::tiktoken::Encoding& enc = internal::tiktoken::cl100k_base();
  std::vector<std::uint32_t> ids = enc.encode(text);
  std::string decoded;
  for (std::uint32_t id : ids) decoded += enc.decode_token(id);
  FUZZ_CHECK(decoded == text);
  FUZZ_CHECK(enc.count(text, 1) == ids.size());
  return 0;
}
