// The local model gateway's files and replies as the model loader reads them (the first byte picks one): the
// suite status file that names the gateway's base URL, and the gateway's model catalogue reply. Both are
// parsed as the product parses them (a JSON syntax error gives no URL, or "parse error"). A status names a
// non-blank base URL or none; a URL is used only when it is a loopback one, which the HTTP client then
// connects to as well (or refuses), and the text logged for a refused one carries no user information. A
// catalogue gives non-blank model ids, each of which makes a model, or an error text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz.hpp"
#include "model/loader.hpp"
#include "platform/http/client.hpp"
#include "platform/json/value.hpp"
#include "plugin/portavel/portavel.hpp"

namespace json = platform::json;
namespace pv = plugin::portavel;

namespace {

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

void check_url(const std::string& url) {
  const std::string refusal = pv::gateway_refusal(url);
  FUZZ_CHECK(refusal.empty() == pv::is_loopback_base_url(url));
  const std::string shown = pv::url_without_userinfo(url);
  FUZZ_CHECK(pv::url_without_userinfo(shown) == shown);
  FUZZ_CHECK(shown.size() <= url.size());
  if (pv::is_loopback_base_url(url)) {
    auto parts = pv::portavel_http_parts(url + "/v1/models");
    FUZZ_CHECK(parts.is_ok() && parts.value().second.starts_with("/"));
    // The client the requests go through connects where the check looked, or refuses the URL.
    try {
      platform::http::Client client(parts.value().first, {}, {});
      const std::string& host = client.base().host;
      FUZZ_CHECK(host == "::1" || host == "localhost" || host.starts_with("127."));
    } catch (const platform::Error&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string text(fuzz::text_of(data + 1, size - 1));
  json::value doc;
  try {
    doc = json::parse(text);
  } catch (const platform::Error&) {
    doc = nullptr;  // the status reader's answer to a syntax error; the client's is "parse error"
  }
  if (data[0] & 1) {
    auto url = pv::portavel_base_url_from_status(doc);
    if (url) {
      FUZZ_CHECK(!blank(*url));
      check_url(*url);
    }
    // The same bytes as a URL, as a status may hold any string.
    check_url(text);
    return 0;
  }
  auto catalog = pv::portavel_models_from_json(doc);
  if (!catalog.is_ok()) {
    FUZZ_CHECK(!catalog.error().empty());
    return 0;
  }
  for (const auto& entry : catalog.value()) {
    FUZZ_CHECK(!blank(entry.id));
    FUZZ_CHECK(!entry.owned_by || !blank(*entry.owned_by));
    auto m = model::model_from_portavel_catalog("http://127.0.0.1:15721/brackwell/v1", entry);
    FUZZ_CHECK(m.name == entry.id);
  }
  return 0;
}
