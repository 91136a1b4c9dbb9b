#pragma once
// The chat-security runtime of the gateway: the direct-message scope and the command policy read from
// tarnwick.json, and the DM pairings and one-time action approvals persisted in "security/state.json" of the
// product directory. The runtime lives on the gateway's event loop; every change updates the maps first and
// then writes the whole state file (owner-only, replaced atomically). A state file that cannot be decoded is
// moved aside with a warning instead of being overwritten by the next save.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

namespace security {

// One DM pairing: the chat `recipient` of `channel_id`/`account_id` may talk to the agent when `status` is
// exactly "approved". Times are epoch milliseconds reduced to their low 32 bits.
struct PairingRecord {
  std::string key;
  std::string channel_id;
  std::string account_id;
  std::string recipient;
  std::string status;
  std::int32_t created_at = 0;
  std::optional<std::int32_t> approved_at;

  platform::json::value to_json() const;
  static PairingRecord from_json(const platform::json::value& v);
  friend bool operator==(const PairingRecord&, const PairingRecord&) = default;
};

// One one-time approval of an action in one chat scope; `status` is "pending" or "approved".
struct ApprovalRecord {
  std::string token;
  std::string action_kind;
  std::string action_target;
  std::string scope_key;
  std::string status;
  std::int32_t created_at = 0;
  std::optional<std::int32_t> approved_at;

  platform::json::value to_json() const;
  static ApprovalRecord from_json(const platform::json::value& v);
  friend bool operator==(const ApprovalRecord&, const ApprovalRecord&) = default;
};

// The content of state.json. from_json raises platform::json::DecodeError with the offending path.
struct PersistedSecurityState {
  std::vector<PairingRecord> pairings;
  std::vector<ApprovalRecord> approvals;

  platform::json::value to_json() const;
  static PersistedSecurityState from_json(const platform::json::value& v);
};

// The "commands" section of the configuration.
struct CommandPolicy {
  std::string native = "auto";
  std::string native_skills = "auto";
  bool restart = true;
  std::string owner_display = "raw";
  friend bool operator==(const CommandPolicy&, const CommandPolicy&) = default;
};
inline const CommandPolicy default_command_policy{};

inline constexpr std::string_view kDefaultDmScope = "per-account-channel-peer";

// <suite root of home>/.ostrane/products/tarnwick/security/state.json
std::string persisted_state_path(const std::string& home);
// tarnwick.json of the working directory's suite, then (when `home` differs as a string) of the home's.
std::vector<std::string> config_path_candidates(const std::string& home, const std::string& workspace_root);
// The document of the last candidate that exists and parses, or none; unreadable or broken files are skipped.
platform::Task<std::optional<platform::json::value>> load_security_config(std::string home,
                                                                          std::string workspace_root);
// "session"."dmScope" trimmed, else "per-account-channel-peer".
std::string configured_session_dm_scope(const std::optional<platform::json::value>& document);
// The "commands" section with a default for each missing or ill-typed member.
CommandPolicy configured_command_policy(const std::optional<platform::json::value>& document);
// The member's string trimmed of space, tab, CR and LF, when `v` is an object and the result is not empty.
std::optional<std::string> json_string_at(const platform::json::value& v, std::string_view name);
// The member's value when `v` is an object and the member is a JSON boolean.
std::optional<bool> json_bool_at(const platform::json::value& v, std::string_view name);
// channel:account:recipient, untrimmed and unescaped.
std::string pairing_key(std::string_view channel_id, std::string_view account_id, std::string_view recipient);
// channel:account:chat, with ":<thread>" appended when the thread is present and not blank.
std::string approval_scope_key(std::string_view channel_id, std::string_view account_id,
                               std::string_view chat_id, const std::optional<std::string>& thread_id);
// The current epoch milliseconds reduced to their low 32 bits, as the records store them.
std::int32_t record_time(std::int64_t epoch_ms);

// Reply texts of chat security.
std::string render_pairing_required(std::string_view policy);
std::string render_pending_approval(const ApprovalRecord& record);
std::string render_approvals(const std::vector<ApprovalRecord>& records);
std::string render_approval_confirmed(const ApprovalRecord& record);
std::string render_approval_not_found(std::string_view token);

class SecurityRuntime {
 public:
  using WarnSink = std::function<void(const std::string&)>;

  // Builds the runtime with the defaults and loads it. Never fails for a missing or broken file; a state
  // file that does not decode is renamed to "<path>.corrupt-<epoch ms>" and reported through `warn`
  // (standard error when none is given).
  static platform::Task<std::shared_ptr<SecurityRuntime>> create(std::string home, std::string workspace_root,
                                                                 WarnSink warn = {});

  // Re-reads the configuration and the state file.
  platform::Task<void> load();
  // Writes both maps to the state file; raises the file-system error (the maps keep the change). Overlapping
  // saves end with the file holding the latest one issued.
  platform::Task<void> save();

  const std::string& dm_scope() const { return dm_scope_; }
  const CommandPolicy& command_policy() const { return command_policy_; }
  const std::string& home() const { return home_; }
  std::vector<PairingRecord> pairings() const;
  std::vector<ApprovalRecord> approvals() const;

  // Records (or re-approves) the pairing; keeps the created time of an existing record.
  platform::Task<PairingRecord> approve_pairing(std::string channel_id, std::string account_id,
                                                std::string recipient, std::int32_t now);
  // Removes the pairing; true when one existed. Saves in either case.
  platform::Task<bool> revoke_pairing(std::string channel_id, std::string account_id, std::string recipient);
  // Records a new pending approval under `token`.
  platform::Task<ApprovalRecord> request_approval(std::string token, std::string action_kind,
                                                  std::string action_target, std::string scope_key,
                                                  std::int32_t now);
  // Approves a known token; none (and no save) for an unknown one.
  platform::Task<std::optional<ApprovalRecord>> approve_token(std::string token, std::int32_t now);
  // Removes the first approved record matching all three; false (and no save) when none matches.
  platform::Task<bool> consume_approval(std::string action_kind, std::string action_target,
                                        std::string scope_key);

  // A chat's request to be paired: a pairing record with status "pending" under the pairing key and a
  // pending approval (action "channel.pair", target the pairing key) under `token`, saved together. A request
  // still pending for the key is returned as it is, without a new token or a save.
  platform::Task<ApprovalRecord> request_pairing(std::string channel_id, std::string account_id,
                                                 std::string recipient, std::string scope_key,
                                                 std::string token, std::int32_t now);
  // The operator's approval of a pending pairing request: the pairing becomes "approved" and the request is
  // removed. None (and no save) for a token that names no pending pairing request.
  platform::Task<std::optional<PairingRecord>> approve_pairing_request(std::string token, std::int32_t now);

  bool is_paired(std::string_view channel_id, std::string_view account_id, std::string_view recipient) const;
  std::optional<ApprovalRecord> find_approval(std::string_view token) const;
  std::string pairing_status_text(std::string_view channel_id, std::string_view account_id,
                                  std::string_view recipient) const;
  // The "native" command policy: "on"/"true"/"enabled" allow, "off"/"false"/"disabled" refuse, any other
  // word gives `fallback`.
  bool allows_native_commands(bool fallback) const;
  std::vector<ApprovalRecord> list_pending_approvals(std::string_view scope_key) const;
  std::optional<ApprovalRecord> matching_pending_approval(std::string_view action_kind,
                                                          std::string_view action_target,
                                                          std::string_view scope_key) const;

 private:
  void warn(const std::string& message) const;

  std::string home_;
  std::string workspace_root_;
  WarnSink warn_;
  std::string dm_scope_{kDefaultDmScope};
  CommandPolicy command_policy_;
  // Insertion-ordered maps: pairing key -> record, token -> record.
  std::vector<std::pair<std::string, PairingRecord>> pairings_;
  std::vector<std::pair<std::string, ApprovalRecord>> approvals_;
  platform::Semaphore write_lock_{1};
  std::uint64_t issued_ = 0;
  std::uint64_t written_ = 0;
};

}  // namespace security
