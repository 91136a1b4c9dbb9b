#include "internal/httpx/json_request.hpp"

#include <optional>

#include "platform/json/value.hpp"
#include "platform/text/utf.hpp"

namespace internal::httpx {

namespace {

// Bodies from this size on are checked and parsed on the worker pool, so a large one does not hold up
// every other connection of the loop.
constexpr std::size_t kOffLoopBytes = 256u << 10;

// The media type of a Content-Type value, without parameters and surrounding blanks.
std::string_view media_type(std::string_view value) {
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return value;
}

struct Parsed {
  std::optional<boost::json::value> value;
  std::exception_ptr utf_failure;
  std::exception_ptr json_failure;
};

Parsed check_and_parse(const std::string& bytes) {
  Parsed out;
  if (!platform::utf::is_valid(bytes)) {
    try {                                   // a plain function, no await (here and below)
      platform::utf::decode_strict(bytes);  // raises the decoding error that names the fault
    } catch (...) {
      out.utf_failure = std::current_exception();
    }
    return out;
  }
  try {
    out.value = platform::json::parse(bytes, platform::json::kMaxDepth);
  } catch (...) {
    // A plain call, no await.
    out.json_failure = std::current_exception();
  }
  return out;
}

}  // namespace

platform::Task<boost::json::value> JsonRequestReader::read_json() {
  // Only a JSON media type is read: a web page cannot send one across sites without a preflight, which the
  // CORS wrapper refuses for foreign origins.
  auto type = request_->header("Content-Type");
  if (!type || !platform::http::iequals(media_type(*type), "application/json"))
    throw JsonError(415, "Request body must be application/json", nullptr);
  std::string bytes;
  try {  // caught by hand: only a body too large
    bytes = co_await request_->body.read_all(platform::http::kMaxBodyBytes);
  } catch (const platform::http::BodyTooLarge&) {
    throw JsonError(413, std::current_exception(), "Request body too large", nullptr);
  }
  Parsed parsed;
  if (bytes.size() >= kOffLoopBytes) {
    parsed = co_await platform::run_blocking([&bytes] { return check_and_parse(bytes); });
  } else {
    parsed = check_and_parse(bytes);
  }
  if (parsed.utf_failure) throw JsonError(400, parsed.utf_failure, "Invalid UTF-8 in request body");
  if (parsed.json_failure) throw JsonError(400, parsed.json_failure, "Invalid JSON in request body");
  co_return std::move(*parsed.value);
}

}  // namespace internal::httpx
