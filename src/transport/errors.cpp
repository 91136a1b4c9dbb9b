#include "transport/errors.hpp"

#include "platform/text/utf.hpp"

namespace transport {

namespace json = platform::json;

json::value HttpError::to_json() const {
  json::object fields;
  fields["code"] = code_;
  fields["body"] = body_;
  return json::array{json::value("HttpError"), json::value(std::move(fields))};
}

std::string HttpError::debug_string() const {
  std::string out = "HttpError { code: " + std::to_string(code_) + ", body: ";
  json::write_string(out, body_);
  return out + " }";
}

AnswerTooLarge::AnswerTooLarge(const std::string& server, std::size_t bound)
    : PlatformError("Refused the answer of the model server " + server + ": it is larger than " +
                    std::to_string(bound) + " bytes (" + std::to_string(bound >> 20) +
                    " MiB), the most of one answer that can be kept in a conversation") {}

namespace {
bool is_blank_char(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
}  // namespace

std::string_view trim_blank(std::string_view s) {
  while (!s.empty() && is_blank_char(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank_char(s.back())) s.remove_suffix(1);
  return s;
}

bool has_non_blank(std::string_view s) {
  for (char c : s)
    if (!is_blank_char(c)) return true;
  return false;
}

std::string error_summary(const std::exception& e) {
  const auto* http = dynamic_cast<const HttpError*>(&e);
  if (!http) return platform::error_text(e);
  std::string head = "HTTP " + std::to_string(http->code());
  std::string_view body = trim_blank(http->body());
  if (body.empty()) return head;
  constexpr std::size_t kLimit = 500;
  if (platform::utf::utf16_length(body) <= kLimit) return head + ": " + std::string(body);
  // A cut that would split a surrogate pair keeps 499 units.
  return head + ": " + std::string(platform::utf::truncate_utf16(body, kLimit)) + "...";
}

std::string error_summary(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return error_summary(ex);
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace transport
