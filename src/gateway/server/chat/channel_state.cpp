/*
 * Keeps channel states in a vector in memory and mirrors them to one JSON file. The record
 * declarations tie struct fields to JSON keys, load decodes the file through them and save writes
 * the whole list back. Changes go through put, and the save_ methods follow it with save, so
 * memory is updated before the file. Overlapping saves are ordered by the issued_ and written_
 * counters under a single-permit semaphore.
 */
#include "gateway/server/chat/channel_state.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <system_error>

#include "internal/jsonx/record.hpp"
#include "trelmont/clock/clock.hpp"
#include "trelmont/fsx/atomic.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/project_folder.hpp"
#include "trelmont/fsx/read_bounds.hpp"
#include "trelmont/fsx/state_file.hpp"

namespace gs = gateway::server;

namespace internal::jsonx {

JSONX_RECORD_FORM(gs::PersistedChannelAccount, field("account_id", &R::account_id),
                  field("config", &R::config), field("auto_start", &R::auto_start));
JSONX_MISSING_ORDER(gs::PersistedChannelAccount, "config", "auto_start", "account_id");

JSONX_RECORD_FORM(gs::PersistedChannelState, field("channel_id", &R::channel_id), field("config", &R::config),
                  field("accounts", &R::accounts));
JSONX_MISSING_ORDER(gs::PersistedChannelState, "config", "channel_id", "accounts");

}  // namespace internal::jsonx

namespace gateway::server {

namespace json = platform::json;

namespace {

// A JSON array of records, each decoded at its index.
template <class T>
std::vector<T> records_from_json(const boost::json::value& v, const channel::Path& path) {
  // Each element gets its own copy of the path with its index added, so an error in the third
  // record is reported under index 2.
  const auto* arr = v.if_array();
  if (!arr) throw json::DecodeError(std::string(json::kExpectedArray), path);
  std::vector<T> out;
  out.reserve(arr->size());
  for (std::size_t i = 0; i < arr->size(); ++i) {
    channel::Path at = path;
    at.emplace_back(i);
    out.push_back(T::from_json((*arr)[i], at));
  }
  return out;
}

}  // namespace

JSONX_RECORD_CODECS(PersistedChannelAccount, PersistedChannelState)

platform::Task<void> ChannelStateStore::load() {
  if (!co_await trelmont::fsx::exists(path_)) co_return;
  std::string text = trelmont::fsx::as_text(
      co_await trelmont::fsx::read_product_file(path_, trelmont::fsx::bounds::kSettingsFileBytes));
  // Decoding goes into a local list so that a bad record leaves the states in memory untouched.
  std::vector<PersistedChannelState> decoded;
  std::string failure;
  try {
    decoded = records_from_json<PersistedChannelState>(json::parse(text), {});
  } catch (const json::DecodeError& e) {
    failure = e.decode_text();
  } catch (const json::ParseError& e) {
    failure = platform::error_text(e);
  }
  if (!failure.empty()) {
    // The damaged file holds the operator's accounts: keep it beside the store instead of letting the next
    // save overwrite it.
    std::string aside = path_ + ".corrupt-" + std::to_string(trelmont::clock::epoch.now());
    // With an error code the rename does not throw, so a failed move cannot hide the original
    // cause; the message mentions the new name only if the move worked.
    std::error_code ec;
    std::filesystem::rename(path_, aside, ec);
    throw platform::Failure("Failed to load channel state from " + path_ + ": " + failure +
                            (ec ? "" : " (moved to " + aside + ")"));
  }
  // Going through put keeps channel ids unique: if the file lists one twice, the later record wins
  // but takes the earlier one's position.
  states_.clear();
  for (auto& state : decoded) put(std::move(state));
}

platform::Task<void> ChannelStateStore::save() {
  boost::json::array all;
  for (const auto& [id, state] : states_) all.push_back(state.to_json());
  std::string text = json::write(all);
  // The text and its number are taken without a suspension between them, so a higher number means
  // a later snapshot.
  std::uint64_t seq = ++issued_;
  auto permit = co_await write_lock_.acquire_permit();
  // A later save that already reached the file carries newer states than this one.
  if (seq > written_) {
    co_await trelmont::fsx::write_state_credential_file(path_, std::move(text));
    // Set only after the write succeeded, so a failed save does not make a waiting one skip its
    // own write.
    written_ = seq;
  }
}

platform::Task<void> ChannelStateStore::save_config(std::string channel_id, channel::ChannelConfig config) {
  PersistedChannelState state = ensure_channel_state(channel_id);
  // This must run before the configuration is moved away below. With entries a and b and a
  // configuration naming b and c, only b stays; c gets no entry here.
  std::erase_if(state.accounts,
                [&](const PersistedChannelAccount& a) { return !config.accounts.contains(a.account_id); });
  state.config = std::move(config);
  put(std::move(state));
  co_await save();
}

platform::Task<void> ChannelStateStore::save_account_runtime(std::string channel_id, std::string account_id,
                                                             boost::json::value config, bool auto_start) {
  // Works on a copy, a default state if the channel is unknown, and changes only the account list,
  // not the channel's configuration.
  PersistedChannelState state = ensure_channel_state(channel_id);
  // Removing the old entry first keeps account ids unique; saving a in the list a, b gives b, a.
  std::erase_if(state.accounts, [&](const PersistedChannelAccount& a) { return a.account_id == account_id; });
  state.accounts.push_back(PersistedChannelAccount{account_id, std::move(config), auto_start});
  put(std::move(state));
  co_await save();
}

std::vector<PersistedChannelState> ChannelStateStore::list_states() const {
  std::vector<PersistedChannelState> out;
  out.reserve(states_.size());
  for (const auto& [id, state] : states_) out.push_back(state);
  return out;
}

// An existing channel is replaced in its place, so the insertion order shown by list_states and
// written to the file does not change.
void ChannelStateStore::put(PersistedChannelState state) {
  auto it = std::find_if(states_.begin(), states_.end(),
                         [&](const auto& e) { return e.first == state.channel_id; });
  if (it != states_.end()) {
    it->second = std::move(state);
  } else {
    // The key is copied out before the state is moved into the new entry.
    std::string id = state.channel_id;
    states_.emplace_back(std::move(id), std::move(state));
  }
}

bool ChannelStateStore::contains(const std::string& channel_id) const {
  return std::any_of(states_.begin(), states_.end(), [&](const auto& e) { return e.first == channel_id; });
}

// The result is a copy in both cases, so a change to it reaches the store only through put.
PersistedChannelState ChannelStateStore::ensure_channel_state(const std::string& channel_id) const {
  for (const auto& [id, state] : states_)
    if (id == channel_id) return state;
  return PersistedChannelState{channel_id, channel::default_config(), {}};
}

}  // namespace gateway::server
