#include "internal/httpx/post_json.hpp"

#include "platform/json/value.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace internal::httpx {

platform::Task<PostJsonResult> post_json(std::string_view url, const boost::json::value& value,
                                         platform::http::ClientOptions options) {
  std::string target(url);
  auto response =
      co_await platform::http::fetch(platform::http::Method::Post, target, platform::json::write(value),
                                     {{"Content-Type", "application/json"}}, options);
  std::string body = co_await response.text();
  co_return PostJsonResult{std::move(response), std::move(body)};
}

}  // namespace internal::httpx
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
