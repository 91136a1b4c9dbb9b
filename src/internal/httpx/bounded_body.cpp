#include "internal/httpx/bounded_body.hpp"

#include <charconv>
#include <map>
#include <utility>
#include <vector>

#include "platform/error.hpp"

// The request and the lease are references the caller keeps until the read has ended: it awaits the call
// in the statement that makes it (docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace internal::httpx {

struct BodyBudget::State {
  std::size_t max = 0;
  std::size_t share = 0;
  std::size_t total = 0;
  std::map<std::string, std::size_t, std::less<>> by_key;  // keys holding bytes now
};

BodyBudget::BodyBudget(std::size_t max_bytes, std::size_t share_bytes)
    : state_(std::make_shared<State>(State{max_bytes, share_bytes, 0, {}})) {}

std::size_t BodyBudget::held() const { return state_->total; }
std::size_t BodyBudget::max_bytes() const { return state_->max; }

BodyBudget::Lease::Lease(const BodyBudget& budget, std::vector<std::string> keys)
    : state_(budget.state_), keys_(std::move(keys)) {}

BodyBudget::Lease::~Lease() {
  state_->total -= held_;
  if (held_ == 0) return;
  for (const auto& key : keys_) {
    auto it = state_->by_key.find(key);
    if (it == state_->by_key.end()) continue;
    it->second -= held_;
    if (it->second == 0) state_->by_key.erase(it);
  }
}

bool BodyBudget::Lease::take(std::size_t bytes) {
  State& s = *state_;
  if (bytes > s.max || s.total > s.max - bytes) return false;
  if (s.share > 0) {
    for (const auto& key : keys_) {
      auto it = s.by_key.find(key);
      const std::size_t held = it == s.by_key.end() ? 0 : it->second;
      if (bytes > s.share || held > s.share - bytes) return false;
    }
  }
  s.total += bytes;
  held_ += bytes;
  for (const auto& key : keys_) s.by_key[key] += bytes;
  return true;
}

namespace {

std::optional<std::uint64_t> announced_length(const Request& request) {
  auto field = request.header("Content-Length");
  if (!field) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(field->data(), field->data() + field->size(), value);
  if (error != std::errc() || end != field->data() + field->size()) return std::nullopt;
  return value;
}

platform::Task<BoundedBody> read_all_charged(Request& request, std::optional<std::uint64_t> announced,
                                             std::size_t limit, BodyBudget::Lease& lease) {
  BoundedBody out;
  if (announced) {
    // Charged and sized once; past the announced length the server refuses the request itself.
    if (!lease.take(static_cast<std::size_t>(*announced))) co_return BoundedBody{{}, BodyRefusal::Busy};
    out.bytes.reserve(static_cast<std::size_t>(*announced));
  }
  // A body of unknown length is kept as the pieces it came in, each charged as it comes, and joined at
  // its end: no growing buffer leaves copies behind while many connections are reading.
  std::vector<std::string> pieces;
  std::size_t total = 0;
  for (;;) {
    // Small pieces: many connections may be reading at once, each holding its piece.
    std::string piece = co_await request.body.read_some(std::size_t{16} << 10);
    if (piece.empty()) break;
    if (piece.size() > limit - total) co_return BoundedBody{{}, BodyRefusal::TooLarge};
    total += piece.size();
    if (announced) {
      out.bytes += piece;
      continue;
    }
    if (!lease.take(piece.size())) co_return BoundedBody{{}, BodyRefusal::Busy};
    pieces.push_back(std::move(piece));
  }
  if (!announced) {
    out.bytes.reserve(total);
    for (std::string& piece : pieces) {
      out.bytes += piece;
      std::string().swap(piece);
    }
  }
  co_return out;
}

}  // namespace

platform::Task<BoundedBody> read_bounded_body(Request& request, std::size_t limit, BodyBudget::Lease& lease,
                                              std::int64_t timeout_ms) {
  const std::optional<std::uint64_t> announced = announced_length(request);
  if (announced && *announced > limit) co_return BoundedBody{{}, BodyRefusal::TooLarge};
  if (timeout_ms <= 0) co_return co_await read_all_charged(request, announced, limit, lease);
  try {
    co_return co_await platform::with_timeout<BoundedBody>(
        timeout_ms, [&]() { return read_all_charged(request, announced, limit, lease); });
    // NOLINTNEXTLINE(bugprone-empty-catch): the time-out is the refusal below
  } catch (const platform::TimeoutError&) {
  }
  co_return BoundedBody{{}, BodyRefusal::TimedOut};
}

}  // namespace internal::httpx

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
