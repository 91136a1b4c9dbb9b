/*
 * Fetches one page in a fixed order: parse the base, resolve and check its host, connect, read the
 * body, then judge the status. Limits and resolver come from the shared settings().
 */
#include "tools/web/get.hpp"

#include "platform/error.hpp"
#include "platform/http/client.hpp"
#include "platform/http/net.hpp"
#include "platform/http/url.hpp"
#include "tools/web/settings.hpp"

namespace tools::web {

platform::Task<std::vector<std::string>> checked_addresses(std::string host) {
  const Resolver& resolve = settings().resolve;
  std::vector<std::string> addresses =
      resolve ? co_await resolve(host) : co_await platform::net::resolve_host(host);
  // An empty list would pass the loop below with nothing checked.
  if (addresses.empty()) throw platform::PlatformError("Cannot resolve " + host + ": no addresses");
  if (!settings().allow_internal_addresses)
    for (const auto& address : addresses)
      if (platform::net::is_internal_address(address))
        throw platform::Failure(host + " resolves to an internal address (" + address +
                                "); web tools only reach public hosts");
  co_return addresses;
}

platform::Task<Answer> get_public(std::string base, std::string target, platform::http::Headers headers,
                                  std::string failure_prefix) {
  platform::Url url = platform::http::parse_base_url(base);
  platform::http::ClientOptions options;
  options.max_body_bytes = settings().max_body_bytes;
  options.idle_timeout_ms = 0;  // one connection per call, closed with it
  // Must run before `url` is moved into the client. Passing the checked list on avoids a second
  // lookup, whose answer could differ.
  options.connect_addresses = co_await checked_addresses(url.host);
  platform::http::Client client(std::move(url), std::move(headers), std::move(options));
  auto response = co_await client.get(target);
  Answer answer;
  answer.status = response.status();
  answer.headers = response.headers();
  answer.body = co_await response.text();
  // Comes after the body is read because the message quotes it: with prefix "HTTP ", a 301 raises
  // "HTTP 301: " and the quoted body.
  if (answer.status < 200 || answer.status > 299)
    throw platform::Failure(failure_prefix + std::to_string(answer.status) + ": " + quote_body(answer.body));
  co_return answer;
}

}  // namespace tools::web
