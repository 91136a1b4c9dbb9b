#pragma once
// The failure of a channel operation and the result values that carry it. Expected failures (a platform that
// refuses a send, an account that is not started) are values on the failure side of a `Result`, so callers
// can show them; only platform failures such as a cancelled task are raised.

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "platform/error.hpp"

namespace channel {

class ChannelError {
 public:
  enum class Kind {
    NotConfigured,
    ConnectionFailed,
    SendMessageFailed,
    InvalidRecipient,
    RateLimited,
    Unknown
  };

  ChannelError(Kind kind, std::string message, std::optional<std::int64_t> retry_after_ms = std::nullopt)
      : kind_(kind), message_(std::move(message)), retry_after_ms_(retry_after_ms) {}

  static ChannelError not_configured(std::string m) { return {Kind::NotConfigured, std::move(m)}; }
  static ChannelError connection_failed(std::string m) { return {Kind::ConnectionFailed, std::move(m)}; }
  static ChannelError send_message_failed(std::string m) { return {Kind::SendMessageFailed, std::move(m)}; }
  static ChannelError invalid_recipient(std::string m) { return {Kind::InvalidRecipient, std::move(m)}; }
  static ChannelError rate_limited(std::string m, std::optional<std::int64_t> retry_after_ms) {
    return {Kind::RateLimited, std::move(m), retry_after_ms};
  }
  static ChannelError unknown(std::string m) { return {Kind::Unknown, std::move(m)}; }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  const std::optional<std::int64_t>& retry_after_ms() const { return retry_after_ms_; }

  // The message; for RateLimited with a delay, followed by " (retry after <n>ms)".
  std::string display() const;
  // The case and its labelled fields: `SendMessageFailed { message: "busy" }`,
  // `RateLimited { message: "slow", retry_after_ms: Some(1500) }`.
  std::string debug() const;

  // Tagged by the case: {"RateLimited": {"message": "slow", "retry_after_ms": 1500}} (a missing delay is left
  // out).
  boost::json::value to_json() const;

  friend bool operator==(const ChannelError&, const ChannelError&) = default;

 private:
  Kind kind_;
  std::string message_;
  std::optional<std::int64_t> retry_after_ms_;
};

// The case name of a kind ("NotConfigured", ...).
const char* kind_name(ChannelError::Kind kind);

// A value or a ChannelError.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(ChannelError error)
      : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  const T& value() const { return std::get<0>(v_); }
  T& value() { return std::get<0>(v_); }
  const ChannelError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, ChannelError> v_;
};

// Success without a value, or a ChannelError.
template <>
class Result<void> {
 public:
  Result() = default;
  Result(ChannelError error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return !error_; }
  const ChannelError& error() const { return *error_; }

 private:
  std::optional<ChannelError> error_;
};

// The failure of the extension registry and of the webhook request helpers; its text is the message.
class ExtensionError : public platform::PlatformError {
 public:
  using PlatformError::PlatformError;
};

}  // namespace channel
