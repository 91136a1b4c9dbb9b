#pragma once
// Request bodies read under bounds a client cannot stretch: a byte limit per body, a byte budget shared by
// every body being read at once (across all connections of a server), and a time bound on reading one
// body, as the header has. Bytes are charged to the budget before they are held: an announced length at
// once, a chunked body piece by piece; they are given back when the caller lets go of the lease.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "internal/httpx/server.hpp"
#include "platform/async.hpp"

namespace internal::httpx {

class BodyBudget {
 public:
  explicit BodyBudget(std::size_t max_bytes);
  // Bytes charged now by every lease.
  std::size_t held() const;
  std::size_t max_bytes() const;

  // The bytes one body holds against the budget; given back when the lease ends.
  class Lease {
   public:
    explicit Lease(const BodyBudget& budget);
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    // Charges `bytes` more; false (nothing charged) when the budget cannot hold them.
    bool take(std::size_t bytes);
    std::size_t held() const { return held_; }

   private:
    std::shared_ptr<std::size_t> total_;
    std::size_t max_;
    std::size_t held_ = 0;
  };

 private:
  std::shared_ptr<std::size_t> total_;
  std::size_t max_;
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
