#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "tarnwick/tarnwick.hpp"
#include "transport/errors.hpp"

namespace tarnwick {

namespace {

// The message of an OpenAI-style error body: {"error": {"message": ...}}, {"error": "..."} or
// {"message": ...}; none for anything else.
std::optional<std::string> provider_message(std::string_view body) {
  platform::json::value v;
  try {
    v = platform::json::parse(transport::trim_blank(body));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const auto* obj = v.if_object();
  if (obj == nullptr) return std::nullopt;
  const platform::json::value* found = nullptr;
  if (const auto* err = obj->if_contains("error")) {
    if (const auto* inner = err->if_object()) {
      found = inner->if_contains("message");
    } else {
      found = err;
    }
  } else {
    found = obj->if_contains("message");
  }
  if (found == nullptr || !found->is_string() || !transport::has_non_blank(found->get_string())) {
    return std::nullopt;
  }
  return std::string(found->get_string());
}

// Every run of blanks that holds a line break becomes one space.
std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = i;
    bool breaks = false;
    while (j < text.size() && (text[j] == ' ' || text[j] == '\t' || text[j] == '\n' || text[j] == '\r')) {
      breaks = breaks || text[j] == '\n' || text[j] == '\r';
      ++j;
    }
    if (j == i) {
      out += text[i++];
    } else {
      out.append(breaks ? std::string_view(" ") : text.substr(i, j - i));
      i = j;
    }
  }
  return out;
}

}  // namespace

std::string failure_line(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& err) {
    const auto* http = dynamic_cast<const transport::HttpError*>(&err);
    std::optional<std::string> message = http ? provider_message(http->body()) : std::nullopt;
    if (message) return one_line(transport::error_summary(transport::HttpError(http->code(), *message)));
    return one_line(transport::error_summary(err));
  } catch (...) {
    return one_line(transport::error_summary(e));
  }
}

}  // namespace tarnwick
