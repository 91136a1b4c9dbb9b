#pragma once
// A model reply over the fuzz input, read in pieces like a body from the network: its lines and its whole
// body come from the platform's body reader, as the platform connector's reply gives them.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz.hpp"
#include "internal/httpx/connector.hpp"

namespace fuzz {

class PieceReply final : public internal::httpx::HttpReply {
 public:
  PieceReply(std::string_view bytes, std::size_t piece, int status = 200)
      : body_(bytes, piece), status_(status) {}
  int status() const override { return status_; }
  const internal::httpx::HeaderList& headers() const override { return headers_; }
  platform::Task<std::optional<std::string>> read_line() override { return body_.read_line(); }
  platform::Task<std::string> read_all() override { return body_.read_all(); }

 private:
  PieceReader body_;
  int status_;
  internal::httpx::HeaderList headers_;
};

}  // namespace fuzz
