/*
 * Keeps chat sessions in memory as an ordered list of key and entry pairs and mirrors that list to
 * one JSON file. Changes are made in memory first; save then serializes the whole list and
 * replaces the file, one save at a time. Loading goes the other way: it decodes the file into a
 * separate list and swaps it in only when every item was valid. Entries are written through the
 * record forms below but read by a more forgiving hand-written reader. Pointers and references
 * handed out point into the list, so they last only until it next changes.
 */
#include "gateway/server/core/sessions.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <exception>
#include <functional>

#include "gateway/protocol/records.hpp"
#include "internal/jsonx/record.hpp"
#include "platform/error.hpp"
#include "platform/json/value.hpp"
#include "trelmont/fsx/atomic.hpp"
#include "trelmont/fsx/atomic_at.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/project_folder.hpp"
#include "trelmont/fsx/read_bounds.hpp"
#include "trelmont/fsx/state_file.hpp"

namespace gateway::server {

namespace {

// Used relative to an open folder in save, while load and the fallback write go through
// store_file(), so the name here and the one in store_file() must stay the same.
constexpr std::string_view kStoreName = "sessions.json";

using boost::json::object;
using protocol::ObjectReader;
using protocol::required;

// Absent, null and wrongly typed members all read as none, so a title of 5 is dropped without an
// error. An empty string still counts as present.
std::optional<std::string> lenient_text(const object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// The latest planned proposal is kept as it stands, but it must be an object.
Json proposal_object(const Json& value, const Path& at) {
  if (!value.is_object()) protocol::decode_fail(at, platform::json::expected_object("JobProposal"));
  return value;
}

}  // namespace
}  // namespace gateway::server

namespace internal::jsonx {

JSONX_RECORD_FORM(gateway::server::SessionMessage, field("id", &R::id), field("role", &R::role),
                  field("kind", &R::kind), field("content", &R::content), field("timestamp", &R::timestamp),
                  field("metadata", &R::metadata));

// The candidate is written unchanged and passes through proposal_object when read, so a value that
// is no object fails the decode.
JSONX_RECORD_FORM(gateway::server::PlanModeState, field("request_text", &R::request_text),
                  field("notes", &R::notes),
                  field<Via<std::identity{}, gateway::server::proposal_object>>("latest_candidate",
                                                                                &R::latest_candidate),
                  field("updated_at", &R::updated_at));

}  // namespace internal::jsonx

// Written by the form; read by SessionEntry::from_json, which is lenient and stays hand-written.
namespace internal::jsonx {

// A new member needs a line here and one in SessionEntry::from_json; with only this one it would
// be saved and then lost at the next load.
JSONX_RECORD_FORM(gateway::server::SessionEntry, field("session_id", &R::session_id),
                  field("title", &R::title), field("updated_at", &R::updated_at),
                  field("channel", &R::channel), field("model_override", &R::model_override),
                  field("provider_override", &R::provider_override), field("cwd", &R::cwd),
                  field("plan_mode", &R::plan_mode), field("messages", &R::messages),
                  field("linked_proposal_id", &R::linked_proposal_id),
                  field("linked_run_id", &R::linked_run_id));

}  // namespace internal::jsonx

namespace gateway::server {

JSONX_RECORD_CODECS(SessionMessage, PlanModeState)
JSONX_RECORD_WRITERS(SessionEntry)

SessionEntry SessionEntry::from_json(const Json& v, const Path& path) {
  if (!v.is_object()) protocol::decode_fail(path, "SessionEntry: expected object");
  const auto& o = v.get_object();
  SessionEntry e;
  // The one member an entry cannot do without; it must be a string, so 7 is refused as if it were
  // missing.
  auto id = lenient_text(o, "session_id");
  if (!id) protocol::decode_fail(path, "SessionEntry: missing session_id");
  e.session_id = std::move(*id);
  e.title = lenient_text(o, "title");
  // Fractions are cut toward zero and large values clamped: 1.9 gives 1, -1.9 gives -1 and 1e12
  // gives 2147483647. Anything but a number leaves 0.
  if (const auto* u = o.if_contains("updated_at"); u != nullptr && platform::json::is_number(*u))
    e.updated_at = platform::json::to_int32(platform::json::as_double(*u));
  e.channel = lenient_text(o, "channel");
  e.model_override = lenient_text(o, "model_override");
  e.provider_override = lenient_text(o, "provider_override");
  e.cwd = lenient_text(o, "cwd");
  // Null counts as absent, but any other value must decode in full: an empty object fails on the
  // missing request_text.
  if (const auto* p = o.if_contains("plan_mode"); p != nullptr && !p->is_null()) {
    try {
      e.plan_mode = PlanModeState::from_json(*p, path);
    } catch (const platform::json::DecodeError& err) {
      protocol::decode_fail(path, "SessionEntry.plan_mode: " + err.decode_text());
    }
  }
  // A value that is no array gives an empty list, yet a single bad message inside an array fails
  // the whole entry, and with it the load.
  if (const auto* m = o.if_contains("messages"); m != nullptr && m->is_array()) {
    for (const auto& item : m->get_array()) {
      try {
        e.messages.push_back(SessionMessage::from_json(item, path));
      } catch (const platform::json::DecodeError& err) {
        protocol::decode_fail(path, "SessionEntry.messages: " + err.decode_text());
      }
    }
  }
  e.linked_proposal_id = lenient_text(o, "linked_proposal_id");
  e.linked_run_id = lenient_text(o, "linked_run_id");
  return e;
}

// Touches no file; the store starts empty until load is awaited. The semaphore has one permit,
// which is what makes saves take turns.
SessionManager::SessionManager(std::string store_dir, const trelmont::clock::Clock& clock)
    : store_dir_(std::move(store_dir)),
      clock_(&clock),
      save_lock_(std::make_shared<platform::Semaphore>(1)) {}

// Scans the list in order and returns null for an unknown key. The pointer goes stale when an
// entry is added or removed or the store is loaded.
const SessionEntry* SessionManager::get(const std::string& key) const {
  for (const auto& [k, entry] : entries_)
    if (k == key) return &entry;
  return nullptr;
}

// The cwd is used only for a new entry; a known key keeps the one it has. Nothing is written to
// disk until a save follows.
SessionEntry& SessionManager::get_or_create(const std::string& key, std::optional<std::string> cwd) {
  for (auto& [k, entry] : entries_)
    if (k == key) return entry;
  SessionEntry e;
  e.session_id = key;
  // Only the low 32 bits of the clock are kept: 0x100000007 becomes 7.
  e.updated_at = protocol::low32(clock_->now());
  e.cwd = std::move(cwd);
  entries_.emplace_back(key, std::move(e));
  return entries_.back().second;
}

void SessionManager::put(const std::string& key, SessionEntry entry) {
  for (auto& [k, existing] : entries_) {
    if (k == key) {
      existing = std::move(entry);
      return;
    }
  }
  entries_.emplace_back(key, std::move(entry));
}

// Erasing closes the gap, so the remaining entries keep their order. It changes memory only.
bool SessionManager::reset(const std::string& key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key) {
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

// The arguments are taken by value so that they outlive the caller's while the coroutine is
// suspended. The entry is in memory before the save begins and stays there if the save fails.
platform::Task<void> SessionManager::save_entry(std::string key, SessionEntry entry) {
  put(key, std::move(entry));
  co_await save();
}

platform::Task<bool> SessionManager::reset_and_save(std::string key) {
  // An unknown key returns early and leaves the file untouched.
  if (!reset(key)) co_return false;
  co_await save();
  co_return true;
}

platform::Task<void> SessionManager::save() {
  // This copy is declared before the permit, so it is destroyed after it and the semaphore still
  // exists when the permit is given back.
  auto lock = save_lock_;
  auto permit = co_await lock->acquire_permit();
  // The list is read only after the permit is held, so a save that had to wait writes the entries
  // as they are now, not as they were when it was asked for.
  boost::json::array items;
  items.reserve(entries_.size());
  for (const auto& [key, entry] : entries_) {
    object o;
    o.emplace("session_key", key);
    o.emplace("entry", entry.to_json());
    items.push_back(std::move(o));
  }
  // The job owns copies of the paths and the finished bytes, so entries_ may change while the file
  // is being written.
  co_await platform::run_blocking_void(
      [dir = store_dir_, file = store_file(), bytes = platform::json::write(items)] {
        // Beneath the checked folders of a state folder (the home's made 0700, never through a link planted
        // meanwhile), the file replaced at 0600; a store elsewhere is made by its path, as before.
        if (auto folder = trelmont::fsx::open_state_folder(dir, trelmont::fsx::LooseFolder::SetBack)) {
          trelmont::fsx::replace_at(folder->fd(), std::string(kStoreName), bytes, 0600, file);
          return;
        }
        try {
          trelmont::fsx::make_directory_blocking(dir, true, true);
        } catch (const std::exception&) {
          // A failure is ignored: the write below reports a directory that could not be made.
        }
        trelmont::fsx::write_atomic_blocking(file, bytes, 0644);
      });
}

// Takes no save permit and replaces the entries instead of merging them. With no file the current
// entries stay, whereas a file holding "[]" empties the store.
platform::Task<void> SessionManager::load() {
  const auto file = store_file();
  if (!co_await trelmont::fsx::exists(file)) co_return;
  auto text = trelmont::fsx::as_text(
      co_await trelmont::fsx::read_product_file(file, trelmont::fsx::bounds::kJobFileBytes));
  std::vector<std::pair<std::string, SessionEntry>> loaded;
  try {
    auto doc = platform::json::parse(text);
    if (!doc.is_array()) protocol::decode_fail({}, std::string(platform::json::kExpectedArray));
    const auto& items = doc.get_array();
    for (std::size_t i = 0; i < items.size(); ++i) {
      // Gives errors the item's position, so a second item without an entry is reported at "/1".
      auto at = protocol::with_index({}, i);
      ObjectReader r(items[i], at, "PersistedSession");
      auto key = r.text("session_key");
      auto entry = r.take("entry", SessionEntry::from_json);
      auto k = required(r, key, "session_key");
      auto e = required(r, entry, "entry");
      // For a repeated key the later entry wins but keeps the earlier place: keys a, b, a with ids
      // 1, 2, 3 load as a with 3, then b with 2.
      auto same =
          std::find_if(loaded.begin(), loaded.end(), [&](const auto& item) { return item.first == k; });
      if (same != loaded.end()) {
        same->second = std::move(e);
      } else {
        loaded.emplace_back(std::move(k), std::move(e));
      }
    }
  } catch (const platform::json::DecodeError& err) {
    // Text that is JSON but has the wrong shape ends here, and text that is no JSON at all in the
    // handler below; both messages name the file.
    throw platform::Failure("Failed to load gateway sessions from " + file + ": " + err.decode_text());
  } catch (const platform::json::ParseError& err) {
    throw platform::Failure("Failed to load gateway sessions from " + file + ": " + err.text());
  }
  // Reached only when every item decoded, so a bad file leaves the entries in memory as they were.
  entries_ = std::move(loaded);
}

}  // namespace gateway::server
