#pragma once
// Request bodies read under bounds a client cannot stretch: a byte limit per body, a byte budget shared by
// every body being read at once (across all connections of a server), and a time bound on reading one
// body, as the header has; within the budget, each key a body is charged under (its route, its peer's
// address) holds at most a share. Bytes are charged to the budget before they are held: an announced length
// at once, a chunked body piece by piece; they are given back when the caller lets go of the lease.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/httpx/server.hpp"
#include "platform/loop/async.hpp"

namespace internal::httpx {

class BodyBudget {
 public:
  // `share_bytes`: what the bodies charged under one key (a route, a peer address) may hold at once, so
  // that no one route or peer takes the whole budget; 0: no share, every key may take it all.
  explicit BodyBudget(std::size_t max_bytes, std::size_t share_bytes = 0);
  // Bytes charged now by every lease.
  std::size_t held() const;
  std::size_t max_bytes() const;

  struct State;

  // The bytes one body holds against the budget (and against the shares of its keys); given back when the
  // lease ends.
  class Lease {
   public:
    explicit Lease(const BodyBudget& budget, std::vector<std::string> keys = {});
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    // Charges `bytes` more; false (nothing charged) when the budget or a key's share cannot hold them.
    bool take(std::size_t bytes);
    std::size_t held() const { return held_; }

   private:
    std::shared_ptr<State> state_;
    std::vector<std::string> keys_;
    std::size_t held_ = 0;
  };

 private:
  std::shared_ptr<State> state_;
};

enum class BodyRefusal : std::uint8_t {
  None,
  TooLarge,  // past the body's own limit (413)
  Busy,      // past the shared budget (503)
  TimedOut,  // not read within the time bound (408)
};

struct BoundedBody {
  std::string bytes;
  BodyRefusal refusal = BodyRefusal::None;
};

// Reads the request's whole body: refuses a Content-Length past `limit` before reading anything, charges
// the lease for what it holds (refusing once the budget is spent), and stops after `timeout_ms` (0: no
// bound). A refused read leaves the rest of the body unread: the connection should be closed.
platform::Task<BoundedBody> read_bounded_body(Request& request, std::size_t limit, BodyBudget::Lease& lease,
                                              std::int64_t timeout_ms);

}  // namespace internal::httpx
