#include "job/answer_json.hpp"

#include <boost/json/parse_options.hpp>
#include <boost/json/parser.hpp>

#include "platform/text/utf.hpp"

namespace job {

std::optional<boost::json::value> leading_json_object(std::string_view answer) {
  auto trimmed = platform::utf::trim_blanks(answer);
  auto start = trimmed.find('{');
  if (start == std::string_view::npos) return std::nullopt;
  auto text = trimmed.substr(start);
  boost::json::parse_options options;
  options.max_depth = platform::json::kMaxDepth;
  boost::json::parser parser({}, options);
  boost::system::error_code ec;
  // Stops where the first complete value ends; the rest of the answer is never looked at.
  parser.write_some(text.data(), text.size(), ec);
  if (ec) return std::nullopt;
  // Text that ended inside the object leaves the parser without a complete value.
  try {
    return parser.release();
  } catch (const boost::system::system_error&) {
    return std::nullopt;
  }
}

}  // namespace job
