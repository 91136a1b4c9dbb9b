#pragma once
// What every model transport shares: the HTTP-level error, the URL splitter's error and the one-line summary
// callers show to users.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "internal/httpx/uri.hpp"
#include "platform/error.hpp"
#include "platform/json/value.hpp"

namespace transport {

// Raised by the transports as HTTP clients: the response status (408 for the front door's time-out, 401 for a
// credential failure) and the response text or a composed message. Its text form is the qualified case name
// only; `error_summary` shows code and body.
class HttpError : public platform::NamedError {
 public:
  HttpError(std::int32_t code, std::string body)
      : NamedError("internal/openai", "HttpError", "HttpError"), code_(code), body_(std::move(body)) {}
  std::int32_t code() const { return code_; }
  const std::string& body() const { return body_; }
  // ["HttpError", {"code": code, "body": body}]
  platform::json::value to_json() const override;
  // HttpError { code: 401, body: "x" }
  std::string debug_string() const;

 private:
  std::int32_t code_;
  std::string body_;
};

// The most of one model server's answer that is read, in all: a whole JSON body, or a stream's lines together
// with their line feeds. 48 MiB: the most a conversation file may hold to be read back (64 MiB,
// trelmont::fsx::bounds::kConversationFileBytes) less the most a prompt file may hold (16 MiB,
// bounds::kPromptFileBytes), so the record that keeps an answer taken, once, beside its prompt can be read
// back (the record's save refuses one that could not).
inline constexpr std::size_t kAnswerBytes = std::size_t{48} << 20;

// A model server's answer that passed kAnswerBytes: refused once, at the bound (no retry gets a smaller
// one). "Refused the answer of the model server <host:port>: it is larger than <bound> bytes (<MiB> MiB),
// the most of one answer that can be kept in a conversation".
class AnswerTooLarge : public platform::PlatformError {
 public:
  AnswerTooLarge(const std::string& server, std::size_t bound);
};

// A URL without "://".
using internal::httpx::InvalidUri;

// One line for any error: "HTTP <code>[: <trimmed body, at most 500 UTF-16 units>[...]]" for HttpError, the
// error's text form otherwise.
std::string error_summary(const std::exception& e);
std::string error_summary(std::exception_ptr e);

// Trims spaces, tabs, line feeds and carriage returns at both ends.
std::string_view trim_blank(std::string_view s);
// True when `s` holds a character other than space, tab, line feed and carriage return.
bool has_non_blank(std::string_view s);

}  // namespace transport
