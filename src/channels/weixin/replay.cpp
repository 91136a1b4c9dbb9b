/*
 * Remembers which body each signed callback came with, in memory and, for a store, also in a log
 * file that several gateways append to. A store is used in a fixed order: hold takes the lock and
 * brings the memory up to date from the file, the caller looks the callback up with find, and
 * remember appends a new one while the lock is still held. Lines that no longer stand for a
 * remembered key pile up as waste until remember rewrites the file without them.
 */
#include "channels/weixin/replay.hpp"

#include <sys/stat.h>

#include <boost/json.hpp>
#include <cerrno>

#include "channels/intake/line_file.hpp"
#include "platform/digest.hpp"
#include "platform/error.hpp"
#include "platform/json/value.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/lock.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace channels::weixin {

namespace json = boost::json;

namespace {

constexpr std::size_t kWasteBeforeRewrite = 256;
constexpr std::int64_t kLockWaitMs = 2000;

// Only lower-case digits pass, the form the digests here are compared in.
bool is_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

std::string signed_callback_key(std::string_view token, std::string_view timestamp, std::string_view nonce) {
  // Each text with its length first, so no two triples join into the same bytes.
  std::string joined;
  for (std::string_view part : {token, timestamp}) {
    joined += std::to_string(part.size());
    joined += ':';
    joined += part;
  }
  // The nonce needs no length, being all that is left: token "ab", timestamp "1" and nonce "c"
  // join as "2:ab1:1c".
  joined += nonce;
  return platform::digest::hex(platform::digest::sha256(joined));
}

std::string callback_body_digest(std::string_view body) {
  return platform::digest::hex(platform::digest::sha256(body));
}

void SignedCallbackMemory::fold(std::string_view line) {
  // Counted before any check, so a line that is rejected or repeats a key still adds to the waste
  // that brings on a rewrite.
  ++lines_;
  std::optional<json::value> parsed = platform::json::parse_or_none(line);
  if (!parsed || !parsed->is_object()) return;
  const json::object& o = parsed->get_object();
  const json::value* key = o.if_contains("callback");
  const json::value* body = o.if_contains("body");
  const json::value* leaves = o.if_contains("leaves");
  if (o.size() != 3 || key == nullptr || !key->is_string() || body == nullptr || !body->is_string() ||
      leaves == nullptr || !leaves->is_int64())
    return;
  if (!is_digest(key->get_string()) || !is_digest(body->get_string())) return;
  std::string k(key->get_string());
  // The first record of a key wins, so a later line cannot change its body digest. The store's
  // remember relies on this when it folds a line whose key it already holds.
  if (bodies_.contains(k)) return;
  remember(std::move(k), std::string(body->get_string()), leaves->get_int64());
}

// A key whose time equals `now` stays. The scan stops at the first key still valid: with leaving
// times 130 then 100 and `now` 110, both stay until `now` is 131.
void SignedCallbackMemory::expire(std::int64_t now) {
  // A key leaves once its timestamp is out of the window: a callback that old is refused as stale anyway.
  while (!order_.empty() && order_.front().first < now) {
    bodies_.erase(order_.front().second);
    order_.pop_front();
  }
}

SignedCallback SignedCallbackMemory::find(const std::string& key, const std::string& body_digest) const {
  // Looked up before the size is checked, so a full memory still recognises retries and changed
  // bodies; only unknown keys get Full.
  if (auto found = bodies_.find(key); found != bodies_.end())
    return platform::digest::equal_constant_time(found->second, body_digest) ? SignedCallback::Retry
                                                                             : SignedCallback::OtherBody;
  return bodies_.size() >= kMaxSignedCallbacks ? SignedCallback::Full : SignedCallback::New;
}

// The key must be unknown. A second entry in the queue would keep the old digest, and whichever
// entry left first would erase the key.
void SignedCallbackMemory::remember(std::string key, std::string body_digest, std::int64_t leaves) {
  // Arrival order keeps the queue nearly sorted; a key behind a later one stays a little longer.
  order_.emplace_back(leaves, key);
  bodies_.emplace(std::move(key), std::move(body_digest));
}

bool SignedCallbackMemory::compaction_due() const {
  // Lines can be fewer than keys, as when nothing is read from a file, and the unsigned difference
  // would then wrap to a huge number.
  const std::size_t waste = lines_ > size() ? lines_ - size() : 0;
  // 300 lines for 40 keys are 260 waste, enough on both counts; 1000 lines for 600 keys are 400
  // waste, less than the keys a rewrite would have to copy.
  return waste >= kWasteBeforeRewrite && waste >= size();
}

std::string SignedCallbackMemory::compacted() const {
  std::string out;
  for (const auto& [leaves, key] : order_)
    if (auto found = bodies_.find(key); found != bodies_.end()) out += line(key, found->second, leaves);
  return out;
}

std::string SignedCallbackMemory::line(const std::string& key, const std::string& body_digest,
                                       std::int64_t leaves) {
  return platform::json::write(json::object{{"callback", key}, {"body", body_digest}, {"leaves", leaves}}) +
         "\n";
}

// ---- the store ----

struct SignedCallbackStore::State {
  intake::LineFile file;
  SignedCallbackMemory memory;
  // While held: the checked folder the lock was taken in, where the file is read and written.
  trelmont::fsx::PrivateFolder dir;
};

SignedCallbackStore::SignedCallbackStore(std::string path)
    : state_(std::make_shared<State>(
          State{intake::LineFile(std::move(path), intake::kIntakeFolderDepth), {}, {}})) {}

SignedCallbackStore::~SignedCallbackStore() = default;

const SignedCallbackMemory& SignedCallbackStore::memory() const { return state_->memory; }

platform::Task<trelmont::fsx::LockedFile> SignedCallbackStore::hold(
    std::shared_ptr<SignedCallbackStore> store, std::int64_t now) {
  // The blocking jobs hold this pointer by value, so the state lives until they end.
  std::shared_ptr<State> state = store->state_;
  trelmont::fsx::PrivateFolder dir =
      co_await platform::run_blocking([state] { return state->file.folder(); });
  auto lock = co_await trelmont::fsx::LockedFile::acquire_beneath(dir, state->file.lock_name(),
                                                                  {.wait_ms = kLockWaitMs, .mode = 0600});
  // Set only once the lock is held, since the state is shared and another holder may still be
  // using its folder.
  state->dir = std::move(dir);
  co_await platform::run_blocking_void([state] {
    state->file.refresh(
        state->dir, [&] { state->memory.reset(); }, [&](std::string_view line) { state->memory.fold(line); });
  });
  // Must follow the refresh, which also folds lines that have already run out; left in, they would
  // count towards the limit.
  state->memory.expire(now);
  // The caller must keep the lock through find and remember, or another gateway could take in the
  // same callback in between.
  co_return lock;
}

platform::Task<void> SignedCallbackStore::remember(std::shared_ptr<SignedCallbackStore> store,
                                                   std::string key, std::string body_digest,
                                                   std::int64_t leaves) {
  std::shared_ptr<State> state = store->state_;
  // Built before the next line moves the key and the digest away.
  const std::string line = SignedCallbackMemory::line(key, body_digest, leaves);
  state->memory.remember(std::move(key), std::move(body_digest), leaves);
  co_await platform::run_blocking_void([state, line] {
    state->file.append(state->dir, line);
    // The key is already known, so this only counts the line, without its newline.
    state->memory.fold(std::string_view(line).substr(0, line.size() - 1));
    if (!state->memory.compaction_due()) return;
    const std::string content = state->memory.compacted();
    try {
      state->file.replace(state->dir, content);
      // NOLINTNEXTLINE(bugprone-empty-catch): the file as appended stays, whole
    } catch (const platform::Error&) {
      // The count of lines is unchanged, so the next remember tries the rewrite again.
      return;
    }
    // Folding the new content afresh makes the line count match the file again, which brings the
    // waste back to 0.
    state->memory.reset();
    std::string_view rest(content);
    for (std::size_t at = rest.find('\n'); at != std::string_view::npos; at = rest.find('\n')) {
      state->memory.fold(rest.substr(0, at));
      rest.remove_prefix(at + 1);
    }
  });
}

}  // namespace channels::weixin
