#pragma once
// What an HTTP handler's error answers with: a status, the reason phrase (sent as it is) and the body text.
// Each server's error type derives from its own exception base and from this, so the router that catches it
// reads the answer the same way everywhere.

#include <cstdint>
#include <string>
#include <utility>

namespace internal::httpx {

class ErrorAnswer {
 public:
  ErrorAnswer(std::int32_t status, std::string reason, std::string body)
      : status_(status), reason_(std::move(reason)), body_(std::move(body)) {}
  std::int32_t status() const { return status_; }
  const std::string& reason() const { return reason_; }
  const std::string& body() const { return body_; }

 private:
  std::int32_t status_;
  std::string reason_;
  std::string body_;
};

}  // namespace internal::httpx
