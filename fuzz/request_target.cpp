// Request targets as every server splits them (platform::split_target, also the Weixin signature query): an
// origin-form target gives its path as written (beginning with "/", no "?") and its decoded parameters;
// writing the parameters again, every byte but the unreserved ones percent-encoded, gives the same split.
// An absolute-form target (platform::http::split_absolute_target) gives an authority that is a valid Host
// value and an origin form beginning with "/" that the target ends with (or "/" and then what follows the
// authority), and that origin form is no absolute-form target itself.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz.hpp"
#include "platform/http/common.hpp"
#include "platform/http/query.hpp"

namespace {

void check_absolute_form(std::string_view target) {
  auto absolute = platform::http::split_absolute_target(target);
  if (!absolute) return;
  FUZZ_CHECK(platform::http::split_host(absolute->authority).has_value());
  FUZZ_CHECK(absolute->authority.find('@') == std::string_view::npos);
  const std::string& origin = absolute->origin_form;
  FUZZ_CHECK(origin.starts_with('/'));
  FUZZ_CHECK(origin.find('#') == std::string::npos);
  FUZZ_CHECK(target.ends_with(origin) || target.ends_with(std::string_view(origin).substr(1)));
  FUZZ_CHECK(!platform::http::split_absolute_target(origin).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view target = fuzz::text_of(data, size);
  check_absolute_form(target);
  auto split = platform::split_target(target);
  if (!split) return 0;
  FUZZ_CHECK(split->path.starts_with('/'));
  FUZZ_CHECK(split->path.find('?') == std::string::npos);
  FUZZ_CHECK(target.starts_with(split->path));
  std::string again = split->path;
  for (std::size_t i = 0; i < split->query.size(); ++i) {
    again += i == 0 ? '?' : '&';
    again += platform::percent_encode(split->query[i].first) + "=" +
             platform::percent_encode(split->query[i].second);
  }
  auto resplit = platform::split_target(again);
  FUZZ_CHECK(resplit.has_value());
  FUZZ_CHECK(resplit->path == split->path);
  FUZZ_CHECK(resplit->query == split->query);
  return 0;
}
