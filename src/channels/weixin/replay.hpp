#pragma once
// The memory of signed Weixin callbacks: each (token, timestamp, nonce) taken in within the replay window,
// with a digest of the body it carried, until its timestamp leaves the window. With a home it is kept in a
// file every gateway of the home shares (<intake>/weixin-callbacks.log, read and appended under its lock), so
// a restart does not forget what was seen; without one it lives in the process.
//
// Lines, one JSON object each: {"callback":"<digest of the three>","body":"<digest>","leaves":<seconds>}.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/loop/async.hpp"

namespace trelmont::fsx {
class LockedFile;
}

namespace channels::weixin {

// Signed callbacks remembered at once; past it a new callback is refused until older ones leave the window.
inline constexpr std::size_t kMaxSignedCallbacks = 50000;

// What a signed callback's (token, timestamp, nonce) was seen with before.
enum class SignedCallback { New, Retry, OtherBody, Full };

// The key of what a signature covers: a digest of the token, the timestamp and the nonce, so the memory
// holds no secret (64 hexadecimal digits).
std::string signed_callback_key(std::string_view token, std::string_view timestamp, std::string_view nonce);
// The digest of a callback's body (64 hexadecimal digits).
std::string callback_body_digest(std::string_view body);

class SignedCallbackMemory {
 public:
  void reset() { *this = SignedCallbackMemory(); }
  // A line of the file; one that is no record is waste.
  void fold(std::string_view line);
  // Forgets the callbacks that left the window before `now` (seconds).
  void expire(std::int64_t now);
  // New (unknown), Retry (the same body) or OtherBody; Full when it is unknown and the memory is full.
  SignedCallback find(const std::string& key, const std::string& body_digest) const;
  void remember(std::string key, std::string body_digest, std::int64_t leaves);
  std::size_t size() const { return bodies_.size(); }
  bool compaction_due() const;
  std::string compacted() const;
  static std::string line(const std::string& key, const std::string& body_digest, std::int64_t leaves);

 private:
  std::size_t lines_ = 0;
  std::unordered_map<std::string, std::string> bodies_;     // key -> body digest
  std::deque<std::pair<std::int64_t, std::string>> order_;  // (leaves, key) in arrival order
};

// The memory in the home's file.
class SignedCallbackStore {
 public:
  explicit SignedCallbackStore(std::string path);
  ~SignedCallbackStore();

  // Takes the file's lock (waiting a few seconds for another gateway), reads what was added and forgets
  // what left the window. Raises trelmont::fsx::LockBusy or platform::OsError.
  static platform::Task<trelmont::fsx::LockedFile> hold(std::shared_ptr<SignedCallbackStore> store,
                                                        std::int64_t now);
  // While held: appends a callback taken in (and remembers it, also when the write fails, which raises).
  static platform::Task<void> remember(std::shared_ptr<SignedCallbackStore> store, std::string key,
                                       std::string body_digest, std::int64_t leaves);
  const SignedCallbackMemory& memory() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace channels::weixin
