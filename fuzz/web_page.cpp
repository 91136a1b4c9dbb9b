// Fetched pages as web_fetch reads them: the body decoded as UTF-8 with replacements, its text and title
// extracted by its content type (the first byte picks one of a few, the second the character budget), then
// cut to the budget. Text, title and cut text are UTF-8, and an uncut text is the whole text. Extraction is
// one pass, so a slow input is a finding (-timeout).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz.hpp"
#include "platform/text/utf.hpp"
#include "tools/web_fetch/html.hpp"
#include "tools/web_fetch/web_fetch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static const std::array<std::optional<std::string>, 5> kTypes = {
      std::nullopt, std::string("text/html"), std::string("TEXT/HTML; charset=utf-8"),
      std::string("text/plain"), std::string("application/xhtml+xml")};
  const auto& content_type = kTypes[data[0] % kTypes.size()];
  std::int32_t max_chars = 1 + data[1] * 8;
  std::string body = platform::utf::decode_lossy(fuzz::text_of(data + 2, size - 2));
  auto [text, title] = tools::web_fetch::extracted_fetch_text(body, content_type);
  FUZZ_CHECK(platform::utf::is_valid(text));
  FUZZ_CHECK(!title || platform::utf::is_valid(*title));
  auto [cut, truncated] = tools::web_fetch::truncate_text(text, max_chars);
  FUZZ_CHECK(platform::utf::is_valid(cut));
  if (!truncated) FUZZ_CHECK(cut == text);
  (void)tools::web_fetch::strip_html_tags(body);
  (void)tools::web_fetch::html_title(body);
  return 0;
}
