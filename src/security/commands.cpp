/*
 * Maps a chat message to a security command and carries it out against the shared runtime, giving
 * back the reply text. Parsing is pure and yields a variant; running branches on that variant and
 * uses the chat's scope both to find records and to word the reply. State changes go through the
 * runtime.
 */
#include "security/commands.hpp"

#include <utility>
#include <vector>

#include "platform/text/utf.hpp"

namespace security {

namespace {

std::string joined(std::string_view a, std::string_view b, std::string_view c) {
  std::string out(a);
  out.append("/").append(b).append("/").append(c);
  return out;
}

}  // namespace

std::optional<SecurityChatAction> parse_security_chat_action(std::string_view text) {
  text = platform::utf::trim_blanks(text);
  if (!text.starts_with('/')) return std::nullopt;
  // The command word ends at the first single space; the rest, trimmed, is the argument.
  auto space = text.find(' ');
  // Without a space, find gives npos and the word is the whole text. Only a space splits, so a tab
  // after /pair makes an unknown word.
  std::string_view word = text.substr(0, space);
  std::string_view argument = space == std::string_view::npos
                                  ? std::string_view{}
                                  : platform::utf::trim_blanks(text.substr(space + 1));
  // Trailing words are ignored except by /approve, which needs an argument: /pair now please is
  // still a pairing request, but a bare /approve is no command.
  if (word == "/pair") return Pair{};
  if (word == "/pair-status") return PairStatus{};
  if (word == "/revoke-pair") return RevokePair{};
  if (word == "/approvals") return Approvals{};
  if (word == "/approve" && !argument.empty()) return Approve{std::string(argument)};
  return std::nullopt;
}

platform::Task<std::string> run_security_chat_action(std::shared_ptr<SecurityRuntime> runtime,
                                                     ChatScope scope, SecurityChatAction action,
                                                     std::function<std::string()> new_token,
                                                     std::int32_t now) {
  // The reply form is joined with slashes and omits the thread; the key below, used to match
  // approvals, includes it.
  const std::string where = joined(scope.channel_id, scope.account_id, scope.chat_id);
  const std::string scope_key =
      approval_scope_key(scope.channel_id, scope.account_id, scope.chat_id, scope.thread_id);
  if (std::holds_alternative<Pair>(action)) {
    if (runtime->is_paired(scope.channel_id, scope.account_id, scope.chat_id))
      co_return runtime->pairing_status_text(scope.channel_id, scope.account_id, scope.chat_id);
    // The runtime may hand back an earlier pending request and drop the new token, so the reply
    // must quote request.token.
    auto request = co_await runtime->request_pairing(scope.channel_id, scope.account_id, scope.chat_id,
                                                     scope_key, new_token(), now);
    co_return "Pairing requested for " + where + ".\nToken: `" + request.token +
        "`\nAsk the operator to approve it: POST /v1/security/pairings/approve with {\"token\": \"" +
        request.token + "\"}.";
  }
  if (std::holds_alternative<PairStatus>(action))
    co_return runtime->pairing_status_text(scope.channel_id, scope.account_id, scope.chat_id);
  if (std::holds_alternative<RevokePair>(action)) {
    bool existed = co_await runtime->revoke_pairing(scope.channel_id, scope.account_id, scope.chat_id);
    co_return (existed ? "Pairing revoked for " : "No pairing found for ") + where;
  }
  if (const auto* approve = std::get_if<Approve>(&action)) {
    // Only a token of this chat scope, and never a pairing request: pairing is the operator's decision.
    auto record = runtime->find_approval(approve->token);
    // An unknown token, another scope and a pairing request get the same reply, which does not
    // tell them apart.
    if (!record || record->scope_key != scope_key || record->action_kind == kPairAction)
      co_return render_approval_not_found(approve->token);
    auto approved = co_await runtime->approve_token(approve->token, now);
    // The token is looked up again inside approve_token, so its result can be empty and is checked
    // too.
    co_return approved ? render_approval_confirmed(*approved) : render_approval_not_found(approve->token);
  }
  // Only Approvals is left at this point; a new variant alternative needs its own branch above or
  // it would be answered with this list.
  co_return render_approvals(runtime->list_pending_approvals(scope_key));
}

}  // namespace security
