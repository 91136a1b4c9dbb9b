/*
 * Keeps chat pairings and action approvals in memory, saves them as one JSON state file and
 * answers whether a chat or action is allowed. A runtime comes from create, which loads settings
 * and stored state before handing it out. Requests add pending records, an approval changes their
 * status, and consuming or revoking removes them. Each change is made in memory first and then
 * saved as a whole snapshot, with numbered saves so that an older one cannot replace a newer one.
 * Lookups read the memory only.
 */
#include "security/security.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <system_error>

#include "model/config.hpp"
#include "platform/text/shown.hpp"
#include "platform/text/utf.hpp"
#include "trelmont/clock/clock.hpp"
#include "trelmont/fsx/atomic.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/project_folder.hpp"
#include "trelmont/fsx/read_bounds.hpp"
#include "trelmont/fsx/state_file.hpp"
#include "trelmont/ostrane/layout.hpp"

namespace security {

namespace json = platform::json;

namespace {

// Runs a member decoder, putting the member name in front of the path of a failure.
template <typename F>
auto at(std::string_view name, F&& f) -> decltype(f()) {
  // Nested calls build the path from the inside out: a bad status in the second approval gains
  // status, then index 1, then approvals.
  try {
    return f();
  } catch (const json::DecodeError& e) {
    throw e.prefixed(std::string(name));
  }
}

std::string string_member(const json::object& o, std::string_view name) {
  const auto* v = o.if_contains(name);
  // Thrown outside at because the message is already made from the name; wrapping it would put the
  // name in the path as well.
  if (!v) throw json::DecodeError(json::missing_field(name));
  return at(name, [&] { return json::string_from_json(*v); });
}

std::int32_t int32_of(const json::value& v) {
  if (!json::is_number(v)) throw json::DecodeError(std::string(json::kIntExpectedNumber));
  // The fraction is dropped towards zero before the range check, so 2147483647.5 is accepted as
  // 2147483647 while 2147483648 overflows. Checking as a double matters because casting an
  // out-of-range double to an integer is undefined.
  double d = std::trunc(json::as_double(v));
  if (std::isnan(d) || d < std::numeric_limits<std::int32_t>::min() ||
      d > std::numeric_limits<std::int32_t>::max())
    throw json::DecodeError(std::string(json::kIntOverflow));
  return static_cast<std::int32_t>(d);
}

std::int32_t int32_member(const json::object& o, std::string_view name) {
  const auto* v = o.if_contains(name);
  if (!v) throw json::DecodeError(json::missing_field(name));
  return at(name, [&] { return int32_of(*v); });
}

std::optional<std::int32_t> optional_int32_member(const json::object& o, std::string_view name) {
  const auto* v = o.if_contains(name);
  // Only an absent member means none; a member that is present but not a number is an error.
  if (!v) return std::nullopt;
  return at(name, [&] { return int32_of(*v); });
}

// A pairing and an approval are both a record of texts, then its status, its creation time and its optional
// approval time: the texts' members (in order) with their fields.
template <typename Record>
using TextFields = std::array<std::pair<std::string_view, std::string Record::*>, 5>;

// This table drives both writing and reading, so the two directions cannot disagree on names. Its
// order is the member order in the file. Each text listed is required on load, so adding one makes
// state files written earlier fail to decode.
constexpr TextFields<PairingRecord> kPairingTexts{{{"key", &PairingRecord::key},
                                                   {"channel_id", &PairingRecord::channel_id},
                                                   {"account_id", &PairingRecord::account_id},
                                                   {"recipient", &PairingRecord::recipient},
                                                   {"status", &PairingRecord::status}}};
constexpr TextFields<ApprovalRecord> kApprovalTexts{{{"token", &ApprovalRecord::token},
                                                     {"action_kind", &ApprovalRecord::action_kind},
                                                     {"action_target", &ApprovalRecord::action_target},
                                                     {"scope_key", &ApprovalRecord::scope_key},
                                                     {"status", &ApprovalRecord::status}}};

template <typename Record>
json::value decision_json(const Record& r, const TextFields<Record>& texts) {
  json::object o;
  for (const auto& [name, field] : texts) o[name] = r.*field;
  o["created_at"] = r.created_at;
  // Left out rather than written as null, since the reader accepts an absent time but not a null
  // one.
  if (r.approved_at) o["approved_at"] = *r.approved_at;
  return o;
}

template <typename Record>
Record decision_from_json(const json::value& v, std::string_view type, const TextFields<Record>& texts) {
  const auto& o = json::object_from_json(v, type);
  Record r;
  // Texts are read in table order, so with several bad members the first one in the table is
  // reported.
  for (const auto& [name, field] : texts) r.*field = string_member(o, name);
  r.created_at = int32_member(o, "created_at");
  r.approved_at = optional_int32_member(o, "approved_at");
  return r;
}

template <typename Record>
std::vector<Record> records_member(const json::object& o, std::string_view name) {
  const auto* v = o.if_contains(name);
  if (!v) throw json::DecodeError(json::missing_field(name));
  return at(name, [&] {
    std::vector<Record> out;
    const auto& arr = json::array_from_json(*v);
    // Counted by index because a failure must name the position of the bad record; one bad record
    // rejects the whole list.
    for (std::size_t i = 0; i < arr.size(); ++i) {
      try {
        out.push_back(Record::from_json(arr[i]));
      } catch (const json::DecodeError& e) {
        throw e.prefixed(i);
      }
    }
    return out;
  });
}

template <typename Record>
void put(std::vector<std::pair<std::string, Record>>& map, const std::string& key, Record record) {
  // A linear search over a vector keeps insertion order. Replacing a record leaves it in its old
  // place, so approving the first of three entries does not move it to the end of a listing.
  auto it = std::find_if(map.begin(), map.end(), [&](const auto& e) { return e.first == key; });
  if (it != map.end())
    it->second = std::move(record);
  else
    map.emplace_back(key, std::move(record));
}

template <typename Record>
std::vector<Record> values(const std::vector<std::pair<std::string, Record>>& map) {
  // The map keys can be dropped because a record carries its own key or token, from which load
  // rebuilds the map.
  std::vector<Record> out;
  out.reserve(map.size());
  for (const auto& [key, record] : map) out.push_back(record);
  return out;
}

}  // namespace

json::value PairingRecord::to_json() const { return decision_json(*this, kPairingTexts); }

PairingRecord PairingRecord::from_json(const json::value& v) {
  return decision_from_json<PairingRecord>(v, "PairingRecord", kPairingTexts);
}

json::value ApprovalRecord::to_json() const { return decision_json(*this, kApprovalTexts); }

ApprovalRecord ApprovalRecord::from_json(const json::value& v) {
  return decision_from_json<ApprovalRecord>(v, "ApprovalRecord", kApprovalTexts);
}

json::value PersistedSecurityState::to_json() const {
  json::object o;
  // Both arrays are written even when empty, because the reader treats a missing one as an error.
  auto& p = o["pairings"].emplace_array();
  for (const auto& r : pairings) p.push_back(r.to_json());
  auto& a = o["approvals"].emplace_array();
  for (const auto& r : approvals) a.push_back(r.to_json());
  return o;
}

PersistedSecurityState PersistedSecurityState::from_json(const json::value& v) {
  const auto& o = json::object_from_json(v, "PersistedSecurityState");
  PersistedSecurityState s;
  s.pairings = records_member<PairingRecord>(o, "pairings");
  s.approvals = records_member<ApprovalRecord>(o, "approvals");
  return s;
}

std::string persisted_state_path(const std::string& home) {
  return trelmont::ostrane::product_artifact(trelmont::ostrane::suite_root_for_workspace_root(home),
                                             "tarnwick", "security/state.json");
}

std::vector<std::string> config_path_candidates(const std::string& home, const std::string& workspace_root) {
  // The order matters to load_security_config, where a later readable candidate replaces an
  // earlier one. When both roots are the same, the path is listed once and so not read twice.
  std::vector<std::string> out{model::tarnwick_root_config_path(workspace_root)};
  if (home != workspace_root) out.push_back(model::tarnwick_root_config_path(home));
  return out;
}

platform::Task<std::optional<json::value>> load_security_config(std::string home,
                                                                std::string workspace_root) {
  std::optional<json::value> document;
  // The loop does not stop at the first hit: if both files load, the home document replaces the
  // workspace one entirely, without merging members. A candidate that fails to read or parse
  // leaves the earlier document as it was.
  for (const auto& candidate : config_path_candidates(home, workspace_root)) {
    // An unreadable or broken candidate is passed over as the other readers of tarnwick.json do.
    (void)co_await platform::failure_of([&]() -> platform::Task<void> {
      if (co_await trelmont::fsx::exists(candidate))
        document = json::parse_settings(
            co_await trelmont::fsx::read_product_file(candidate, trelmont::fsx::bounds::kSettingsFileBytes));
    });
  }
  co_return document;
}

std::optional<std::string> json_string_at(const json::value& v, std::string_view name) {
  const auto* o = v.if_object();
  if (!o) return std::nullopt;
  const auto* m = o->if_contains(name);
  if (!m || !m->is_string()) return std::nullopt;
  // The text is returned trimmed, and a blank one counts as absent: " on " gives on, while a few
  // spaces give none and so let the caller's default apply.
  auto text = platform::utf::trim_blanks(m->get_string());
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::optional<bool> json_bool_at(const json::value& v, std::string_view name) {
  const auto* o = v.if_object();
  if (!o) return std::nullopt;
  const auto* m = o->if_contains(name);
  // There is no conversion from text, so the string "true" gives none and the caller keeps its
  // default.
  if (!m || !m->is_bool()) return std::nullopt;
  return m->get_bool();
}

std::string configured_session_dm_scope(const std::optional<json::value>& document) {
  // Each level may be missing or of the wrong type; any such gap ends in the default scope instead
  // of an error.
  if (document && document->is_object())
    if (const auto* session = document->get_object().if_contains("session"); session && session->is_object())
      if (auto scope = json_string_at(*session, "dmScope")) return *scope;
  return std::string(kDefaultDmScope);
}

CommandPolicy configured_command_policy(const std::optional<json::value>& document) {
  if (!document || !document->is_object()) return default_command_policy;
  const auto* commands = document->get_object().if_contains("commands");
  if (!commands) return default_command_policy;
  // Starts from the struct's own defaults and replaces members one by one, so a wrong type in one
  // setting does not affect the others. A commands value that is not an object leaves them all at
  // those defaults.
  CommandPolicy p;
  p.native = json_string_at(*commands, "native").value_or(p.native);
  p.native_skills = json_string_at(*commands, "nativeSkills").value_or(p.native_skills);
  p.restart = json_bool_at(*commands, "restart").value_or(p.restart);
  p.owner_display = json_string_at(*commands, "ownerDisplay").value_or(p.owner_display);
  return p;
}

std::string pairing_key(std::string_view channel_id, std::string_view account_id,
                        std::string_view recipient) {
  // Channel weixin, account a and recipient u1 give weixin:a:u1. This text is stored as the key of
  // a pairing and as the target of its approval request, so changing the format would cut off
  // saved records.
  std::string key(channel_id);
  key.append(":").append(account_id).append(":").append(recipient);
  return key;
}

std::string approval_scope_key(std::string_view channel_id, std::string_view account_id,
                               std::string_view chat_id, const std::optional<std::string>& thread_id) {
  std::string key = pairing_key(channel_id, account_id, chat_id);
  // A blank thread counts as no thread, giving the key of the chat itself. Otherwise the thread is
  // appended untrimmed, so t1 and t1 with a trailing space are different scopes.
  if (thread_id && !platform::utf::trim_blanks(*thread_id).empty()) key.append(":").append(*thread_id);
  return key;
}

std::int32_t record_time(std::int64_t epoch_ms) {
  // Keeps the low 32 bits of the millisecond count: 4294967301 becomes 5. The result can be
  // negative and wraps about every 49.7 days, so two record times do not show which came first.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(epoch_ms)));
}

std::string render_pairing_required(std::string_view policy) {
  return "This conversation requires pairing under dmPolicy=" + std::string(policy) +
         ". Use `/pair` to approve this chat before sending normal messages.";
}

std::string render_pending_approval(const ApprovalRecord& r) {
  return "Approval required for " + r.action_kind + " " + r.action_target + ".\nToken: `" + r.token +
         "`\nApprove with `/approve " + r.token + "` and rerun the command.";
}

std::string render_approvals(const std::vector<ApprovalRecord>& records) {
  // The reply for an empty list has its own wording; otherwise there is one line per record, in
  // the order given.
  if (records.empty()) return "No pending approvals.";
  std::string out = "Pending approvals:";
  for (const auto& r : records) out += "\n- `" + r.token + "` " + r.action_kind + " " + r.action_target;
  return out;
}

std::string render_approval_confirmed(const ApprovalRecord& r) {
  return "Approved token `" + r.token + "` for " + r.action_kind + " " + r.action_target + ".";
}

std::string render_approval_not_found(std::string_view token) {
  return "Approval token not found: `" + std::string(token) + "`";
}

platform::Task<std::shared_ptr<SecurityRuntime>> SecurityRuntime::create(std::string home,
                                                                         std::string workspace_root,
                                                                         WarnSink warn) {
  auto rt = std::make_shared<SecurityRuntime>();
  rt->home_ = std::move(home);
  rt->workspace_root_ = std::move(workspace_root);
  rt->warn_ = std::move(warn);
  // Loading is awaited before the pointer is returned, so callers do not see a runtime with its
  // state still unread.
  co_await rt->load();
  co_return rt;
}

void SecurityRuntime::warn(const std::string& message) const {
  // Without a sink the message goes to standard error, so load can report problems either way.
  if (warn_)
    warn_(message);
  else
    platform::terminal::say(stderr, "[security][warn] " + message);
}

platform::Task<void> SecurityRuntime::load() {
  auto document = co_await load_security_config(home_, workspace_root_);
  dm_scope_ = configured_session_dm_scope(document);
  command_policy_ = configured_command_policy(document);
  // Emptied before the file is looked at, so every early return below leaves no pairings and no
  // approvals.
  pairings_.clear();
  approvals_.clear();
  std::string path = persisted_state_path(home_);
  std::optional<bool> present;
  (void)co_await platform::failure_of(trelmont::fsx::exists(path), present);
  // A failed existence check is treated like an absent file: the runtime starts empty and without
  // a warning.
  if (!present.value_or(false)) co_return;
  std::optional<std::string> read;
  if (auto failure = co_await platform::failure_of(
          trelmont::fsx::read_product_file(path, trelmont::fsx::bounds::kSettingsFileBytes), read)) {
    warn("Failed to read security state from " + path + ": " + platform::error_text(failure));
    co_return;
  }
  std::string text = trelmont::fsx::as_text(std::move(*read));
  // An empty file is a valid start with no records; it must be caught here because parsing it as
  // JSON would fail and count as damage.
  if (text.empty()) co_return;
  // Decoding goes into a local state, so a file that breaks halfway adds none of its records to
  // the maps.
  PersistedSecurityState state;
  std::optional<std::string> failure;
  try {
    state = PersistedSecurityState::from_json(json::parse(text));
  } catch (const json::DecodeError& e) {
    failure = e.decode_text();
  } catch (const std::exception& e) {
    failure = platform::error_text(e);
  }
  if (failure) {
    // Keep the damaged file for the operator instead of letting the next save overwrite it.
    std::string aside = path + ".corrupt-" + std::to_string(trelmont::clock::epoch.now());
    // With an error code, rename reports failure through ec instead of throwing, so a failed move
    // ends in the warning and startup goes on.
    std::error_code ec;
    std::filesystem::rename(path, aside, ec);
    warn("Failed to load security state from " + path + ": " + *failure +
         (ec ? "; could not move it aside: " + ec.message() : "; moved it to " + aside));
    co_return;
  }
  for (auto& r : state.pairings) {
    // The key is copied first because put takes it by reference while the record is moved from. If
    // two records share a key, the later one wins.
    std::string key = r.key;
    put(pairings_, key, std::move(r));
  }
  for (auto& r : state.approvals) {
    std::string token = r.token;
    put(approvals_, token, std::move(r));
  }
}

platform::Task<void> SecurityRuntime::save() {
  std::string path = persisted_state_path(home_);
  // The credential writer creates the directory owner-only and the file 0600, by atomic replace.
  PersistedSecurityState state{values(pairings_), values(approvals_)};
  // The text is made and numbered before the first suspension, so no other change can slip between
  // them and a higher number means a state at least as new.
  std::string text = json::write(state.to_json());
  std::uint64_t seq = ++issued_;
  auto permit = co_await write_lock_.acquire_permit();
  // A later save that already reached the file carries a newer state than this one.
  if (seq > written_) {
    co_await trelmont::fsx::write_state_credential_file(path, std::move(text));
    // Set only after the write returns, so a failed write does not count. If save 2 is written
    // first, save 1 then finds 1 > 2 false and skips; its change is already in the text of save 2.
    written_ = seq;
  }
}

std::vector<PairingRecord> SecurityRuntime::pairings() const { return values(pairings_); }
std::vector<ApprovalRecord> SecurityRuntime::approvals() const { return values(approvals_); }

platform::Task<PairingRecord> SecurityRuntime::approve_pairing(std::string channel_id, std::string account_id,
                                                               std::string recipient, std::int32_t now) {
  std::string key = pairing_key(channel_id, account_id, recipient);
  // Looked up before the put so that the creation time survives: a pairing requested at 100 and
  // approved at 200 keeps 100 and gets 200 as its approval time. With no earlier record, both are
  // now. No pending request is needed here.
  auto it = std::find_if(pairings_.begin(), pairings_.end(), [&](const auto& e) { return e.first == key; });
  PairingRecord r{key,
                  std::move(channel_id),
                  std::move(account_id),
                  std::move(recipient),
                  "approved",
                  it != pairings_.end() ? it->second.created_at : now,
                  now};
  put(pairings_, key, r);
  co_await save();
  co_return r;
}

platform::Task<bool> SecurityRuntime::revoke_pairing(std::string channel_id, std::string account_id,
                                                     std::string recipient) {
  std::string key = pairing_key(channel_id, account_id, recipient);
  // Removes a pairing in any status, pending ones included. The count is kept for the answer, and
  // the state is saved even when nothing matched.
  auto removed = std::erase_if(pairings_, [&](const auto& e) { return e.first == key; });
  co_await save();
  co_return removed > 0;
}

platform::Task<ApprovalRecord> SecurityRuntime::request_approval(std::string token, std::string action_kind,
                                                                 std::string action_target,
                                                                 std::string scope_key, std::int32_t now) {
  ApprovalRecord r{
      token,       std::move(action_kind), std::move(action_target), std::move(scope_key), "pending", now,
      std::nullopt};
  // A token already in use is overwritten, whatever its status, and is pending again; callers must
  // supply a fresh one.
  put(approvals_, token, r);
  co_await save();
  co_return r;
}

platform::Task<std::optional<ApprovalRecord>> SecurityRuntime::approve_token(std::string token,
                                                                             std::int32_t now) {
  auto it =
      std::find_if(approvals_.begin(), approvals_.end(), [&](const auto& e) { return e.first == token; });
  if (it == approvals_.end()) co_return std::nullopt;
  // Works on any kind of action and does not look at the scope. The chat command checks both
  // before it calls this, and a new caller has to do the same where it matters.
  it->second.status = "approved";
  it->second.approved_at = now;
  // Copied before the save, because other calls may change the vector while this one is suspended
  // and the iterator would then be invalid.
  ApprovalRecord r = it->second;
  co_await save();
  co_return r;
}

platform::Task<bool> SecurityRuntime::consume_approval(std::string action_kind, std::string action_target,
                                                       std::string scope_key) {
  // All of scope, kind and target must match an approved record; a pending one does not count.
  auto it = std::find_if(approvals_.begin(), approvals_.end(), [&](const auto& e) {
    const auto& r = e.second;
    return r.scope_key == scope_key && r.action_kind == action_kind && r.action_target == action_target &&
           r.status == "approved";
  });
  if (it == approvals_.end()) co_return false;
  // Erasing makes an approval good for one use: a second identical call returns false unless
  // another approved record matches.
  approvals_.erase(it);
  co_await save();
  co_return true;
}

platform::Task<ApprovalRecord> SecurityRuntime::request_pairing(std::string channel_id,
                                                                std::string account_id, std::string recipient,
                                                                std::string scope_key, std::string token,
                                                                std::int32_t now) {
  std::string key = pairing_key(channel_id, account_id, recipient);
  // Repeating the request returns the pending record with its first token and saves nothing. The
  // new token and scope are then unused, so a caller must show the token from the returned record.
  for (const auto& [t, r] : approvals_)
    if (r.action_kind == "channel.pair" && r.action_target == key && r.status == "pending") co_return r;
  auto it = std::find_if(pairings_.begin(), pairings_.end(), [&](const auto& e) { return e.first == key; });
  // An approved pairing is not set back to pending, so a further request cannot take away access
  // that was already granted.
  if (it == pairings_.end() || it->second.status != "approved")
    put(pairings_, key,
        PairingRecord{key, std::move(channel_id), std::move(account_id), std::move(recipient), "pending", now,
                      std::nullopt});
  // The target is the pairing key, which is how approve_pairing_request gets from the token back
  // to the pairing.
  ApprovalRecord r{token, "channel.pair", key, std::move(scope_key), "pending", now, std::nullopt};
  put(approvals_, token, r);
  co_await save();
  co_return r;
}

platform::Task<std::optional<PairingRecord>> SecurityRuntime::approve_pairing_request(std::string token,
                                                                                      std::int32_t now) {
  // The status and kind are part of the search, so a token for another action, or one already
  // used, gives none.
  auto request = std::find_if(approvals_.begin(), approvals_.end(), [&](const auto& e) {
    return e.first == token && e.second.action_kind == "channel.pair" && e.second.status == "pending";
  });
  if (request == approvals_.end()) co_return std::nullopt;
  // The key is copied because erasing the request below destroys the record it comes from.
  std::string key = request->second.action_target;
  auto pairing =
      std::find_if(pairings_.begin(), pairings_.end(), [&](const auto& e) { return e.first == key; });
  // Both records are found before either is changed, so a missing pairing returns none and leaves
  // the request in place.
  if (pairing == pairings_.end()) co_return std::nullopt;
  approvals_.erase(request);
  pairing->second.status = "approved";
  pairing->second.approved_at = now;
  // Taken before the save for the caller, since the iterator may not outlive the suspension.
  PairingRecord approved = pairing->second;
  co_await save();
  co_return approved;
}

bool SecurityRuntime::is_paired(std::string_view channel_id, std::string_view account_id,
                                std::string_view recipient) const {
  std::string key = pairing_key(channel_id, account_id, recipient);
  // A record alone is not enough: a pending pairing is still unpaired.
  return std::any_of(pairings_.begin(), pairings_.end(),
                     [&](const auto& e) { return e.first == key && e.second.status == "approved"; });
}

std::optional<ApprovalRecord> SecurityRuntime::find_approval(std::string_view token) const {
  // Finds the token in any status and scope, so the caller has to check those. The result is a
  // copy and does not follow later changes.
  for (const auto& [key, r] : approvals_)
    if (key == token) return r;
  return std::nullopt;
}

std::string SecurityRuntime::pairing_status_text(std::string_view channel_id, std::string_view account_id,
                                                 std::string_view recipient) const {
  return std::string(is_paired(channel_id, account_id, recipient) ? "Pairing status: approved for "
                                                                  : "Pairing status: not approved for ") +
         std::string(channel_id) + "/" + std::string(account_id) + "/" + std::string(recipient);
}

bool SecurityRuntime::allows_native_commands(bool fallback) const {
  const auto& w = command_policy_.native;
  // Only these exact lower-case words decide; other values, such as ON or auto, leave the choice
  // to the caller's fallback.
  if (w == "on" || w == "true" || w == "enabled") return true;
  if (w == "off" || w == "false" || w == "disabled") return false;
  return fallback;
}

std::vector<ApprovalRecord> SecurityRuntime::list_pending_approvals(std::string_view scope_key) const {
  std::vector<ApprovalRecord> out;
  // The scope must be equal, not a prefix, so a chat does not list the requests of its threads.
  // Records come out in the order they were first added.
  for (const auto& [key, r] : approvals_)
    if (r.scope_key == scope_key && r.status == "pending") out.push_back(r);
  return out;
}

std::optional<ApprovalRecord> SecurityRuntime::matching_pending_approval(std::string_view action_kind,
                                                                         std::string_view action_target,
                                                                         std::string_view scope_key) const {
  // If several pending records match, the earliest added is returned; approved ones are passed
  // over and are left to consume_approval.
  for (const auto& [key, r] : approvals_)
    if (r.scope_key == scope_key && r.action_kind == action_kind && r.action_target == action_target &&
        r.status == "pending")
      return r;
  return std::nullopt;
}

}  // namespace security
