/*
 * Splits an origin-form request target into its still percent-encoded path and its decoded query
 * pairs: "/a%20b?x=%31&y" gives "/a%20b", x="1" and y="".
 */
#include "platform/query.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace platform {

std::optional<Target> split_target(std::string_view target) {
  auto parsed = boost::urls::parse_origin_form(target);
  if (!parsed) return std::nullopt;
  Target out;
  out.path = std::string(parsed->encoded_path());
  for (auto param : parsed->params()) out.query.emplace_back(param.key, param.has_value ? param.value : "");
  return out;
}

}  // namespace platform
