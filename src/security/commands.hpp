#pragma once
// The security commands a chat can send: "/pair", "/pair-status", "/revoke-pair", "/approve <token>" and
// "/approvals". A chat cannot pair itself: "/pair" records a pending pairing request with a fresh token that
// only the operator can approve through the gateway API; "/approve" accepts only tokens requested in the
// same chat scope and never a pairing request.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/loop/async.hpp"
#include "security/security.hpp"

namespace security {

inline constexpr std::string_view kPairAction = "channel.pair";

struct Pair {};
struct PairStatus {};
struct RevokePair {};
struct Approve {
  std::string token;
};
struct Approvals {};
using SecurityChatAction = std::variant<Pair, PairStatus, RevokePair, Approve, Approvals>;

// The command of a chat text, or none when the text is not a security command.
std::optional<SecurityChatAction> parse_security_chat_action(std::string_view text);

// Where a command was sent.
struct ChatScope {
  std::string channel_id;
  std::string account_id;
  std::string chat_id;
  std::optional<std::string> thread_id;
};

// Carries out the command and gives the reply text; raises the runtime's save errors. `new_token` makes the
// token of a new pairing request; `now` is the record time.
platform::Task<std::string> run_security_chat_action(std::shared_ptr<SecurityRuntime> runtime,
                                                     ChatScope scope, SecurityChatAction action,
                                                     std::function<std::string()> new_token,
                                                     std::int32_t now);

}  // namespace security
