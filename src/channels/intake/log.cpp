#include "channels/intake/log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "channels/intake/line_file.hpp"
#include "platform/digest.hpp"
#include "platform/error.hpp"
#include "platform/json/value.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/lock.hpp"
#include "trelmont/ostrane/layout.hpp"
#include "trelmont/pathx/pathx.hpp"
#include "trelmont/rand/rand.hpp"

namespace channels::intake {

namespace json = boost::json;

namespace {

constexpr std::size_t kWasteBeforeRewrite = 64;
constexpr std::size_t kMaxIdBytes = 128;

std::optional<std::string> text_member(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

bool is_entry_id(std::string_view id) { return !id.empty() && id.size() <= kMaxIdBytes; }

std::string line_of(const json::object& o) { return platform::json::write(o) + "\n"; }

}  // namespace

bool is_owner_id(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// ---- the records ----

void IntakeRecords::reset() { *this = IntakeRecords(); }

void IntakeRecords::fold(std::string_view line) {
  ++lines_;
  std::optional<json::value> parsed = platform::json::parse_or_none(line);
  if (!parsed || !parsed->is_object()) return;
  const json::object& o = parsed->get_object();
  if (o.size() == 3 && o.contains("entry")) {
    auto id = text_member(o, "entry");
    auto owner = text_member(o, "owner");
    const json::value* message = o.if_contains("message");
    if (!id || !is_entry_id(*id) || !owner || !is_owner_id(*owner) || message == nullptr) return;
    if (ids_.contains(*id)) return;
    IntakeEntry entry{*id, *owner, {}};
    try {
      entry.message = channel::Message::from_json(*message);
    } catch (const std::exception&) {
      return;  // not a message: the line is waste
    }
    // A message is answered once, whatever the log holds: a second entry of a message that is pending or
    // was answered (a log edited by hand, two gateways that took the same delivery) is waste.
    if (knows_message(entry.message.id)) return;
    const std::uint64_t at = next_++;
    ids_.emplace(*id, at);
    pending_messages_.emplace(entry.message.id, at);
    order_.emplace(at, std::move(entry));
    return;
  }
  if (o.size() == 2 && o.contains("claim")) {
    auto id = text_member(o, "claim");
    auto owner = text_member(o, "owner");
    if (!id || !owner || !is_owner_id(*owner)) return;
    auto found = ids_.find(*id);
    if (found != ids_.end()) order_.at(found->second).owner = *owner;
    return;
  }
  if (o.size() == 1 && o.contains("settled")) {
    auto id = text_member(o, "settled");
    if (!id) return;
    auto found = ids_.find(*id);
    if (found == ids_.end()) return;
    auto entry = order_.find(found->second);
    std::string message_id = entry->second.message.id;
    pending_messages_.erase(message_id);
    order_.erase(entry);
    ids_.erase(found);
    answered(std::move(message_id));
    return;
  }
  if (o.size() == 1 && o.contains("answered")) {
    auto message_id = text_member(o, "answered");
    if (!message_id) return;
    // A message said to be answered is not answered again: an entry of it that is pending leaves.
    if (auto pending = pending_messages_.find(*message_id); pending != pending_messages_.end()) {
      auto entry = order_.find(pending->second);
      ids_.erase(entry->second.id);
      order_.erase(entry);
      pending_messages_.erase(pending);
    }
    answered(std::move(*message_id));
  }
}

void IntakeRecords::answered(std::string message_id) {
  ++answered_count_[message_id];
  answered_.push_back(std::move(message_id));
  if (answered_.size() <= kAnsweredIds) return;
  auto count = answered_count_.find(answered_.front());
  if (--count->second == 0) answered_count_.erase(count);
  answered_.pop_front();
}

std::vector<const IntakeEntry*> IntakeRecords::pending() const {
  std::vector<const IntakeEntry*> out;
  out.reserve(order_.size());
  for (const auto& [at, entry] : order_) out.push_back(&entry);
  return out;
}

const IntakeEntry* IntakeRecords::find(const std::string& id) const {
  auto found = ids_.find(id);
  return found == ids_.end() ? nullptr : &order_.at(found->second);
}

bool IntakeRecords::knows_message(const std::string& message_id) const {
  return pending_messages_.contains(message_id) || answered_count_.contains(message_id);
}

bool IntakeRecords::compaction_due() const {
  const std::size_t waste = lines_ - live_lines();
  return waste >= kWasteBeforeRewrite && waste >= live_lines();
}

std::string IntakeRecords::compacted() const {
  std::string out;
  for (const auto& id : answered_) out += line_of(json::object{{"answered", id}});
  for (const auto& [at, entry] : order_) out += entry_line(entry.id, entry.owner, entry.message);
  return out;
}

std::string IntakeRecords::entry_line(const std::string& id, const std::string& owner,
                                      const channel::Message& m) {
  return line_of(json::object{{"entry", id}, {"owner", owner}, {"message", m.to_json()}});
}

std::string IntakeRecords::claim_line(const std::string& id, const std::string& owner) {
  return line_of(json::object{{"claim", id}, {"owner", owner}});
}

std::string IntakeRecords::settled_line(const std::string& id) {
  return line_of(json::object{{"settled", id}});
}

IntakeFailure intake_failure_of(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const RefusedFile& refused) {
    return {500, "a file of the intake store is left alone: " + refused.reason()};
  } catch (const trelmont::fsx::LockBusy&) {
    return {503, "another process holds the intake store"};
  } catch (const platform::OsError& error) {
    return {error.code() == ENOSPC || error.code() == EDQUOT ? 507 : 500, std::strerror(error.code())};
  } catch (...) {
    return {500, "an internal error"};
  }
}

// ---- owners ----

namespace {

struct OwnerSlot {
  std::string id;
  std::optional<trelmont::fsx::LockedFile> lock;
  platform::Semaphore gate{1};
  std::unique_ptr<trelmont::fsx::KeptFolder> folder;  // <intake>/owners
};

// This process's owners, by intake directory; held until the process ends, so never destroyed.
std::map<std::string, std::unique_ptr<OwnerSlot>>& owner_slots() {
  static auto* slots =
      new std::map<std::string, std::unique_ptr<OwnerSlot>>;  // NOLINT(cppcoreguidelines-owning-memory)
  return *slots;
}

OwnerSlot& owner_slot(const std::string& intake_dir) {
  auto& slot = owner_slots()[intake_dir];
  if (!slot) {
    slot = std::make_unique<OwnerSlot>();
    const std::vector<std::uint8_t> random = trelmont::rand::bytes(16);
    slot->id = platform::digest::hex(std::string(random.begin(), random.end()));
    slot->folder =
        std::make_unique<trelmont::fsx::KeptFolder>(intake_dir + "/owners", kIntakeFolderDepth + 1);
  }
  return *slot;
}

// The owners' folder of the intake folder, checked.
platform::Task<trelmont::fsx::PrivateFolder> owners_folder(std::string intake_dir) {
  trelmont::fsx::KeptFolder* folder = owner_slot(intake_dir).folder.get();
  co_return co_await platform::run_blocking([folder] { return folder->get(); });
}

std::string owner_lock_name(const std::string& owner) { return owner + ".lock"; }

std::uint64_t next_entry_number() {
  static std::uint64_t next = 0;
  return ++next;
}

// Whether a process holds the lock of `path`. A free lock is taken to remove its file: its owner is gone and
// its identity never comes back. A lock that cannot be tried (other than a missing file) counts as held, so
// nothing is handled twice.
// A lock file of the owners' folder (a link or another user's file there counts as held too), opened
// beneath the folder's checked descriptor.
platform::Task<bool> lock_held(trelmont::fsx::PrivateFolder dir, std::string name) {
  try {
    auto lock = co_await trelmont::fsx::LockedFile::acquire_beneath(dir, name, {.wait_ms = 0, .mode = 0600});
    co_await platform::run_blocking_void([dir, name] { dir.remove(name); });
    lock.release();
    co_return false;
  } catch (const trelmont::fsx::LockBusy&) {
    co_return true;
  } catch (const platform::OsError& failed) {
    co_return failed.code() != ENOENT;
  } catch (const RefusedFile&) {
    co_return true;
  }
}

// Whether the owner's process lives: it holds its lock.
platform::Task<bool> owner_alive(std::string intake_dir, std::string owner, std::string mine) {
  if (owner == mine) co_return true;
  std::optional<trelmont::fsx::PrivateFolder> dir;
  // An owners' folder that cannot be used counts as the owner's lock held: nothing is handled twice.
  if (co_await platform::failure_of(owners_folder(intake_dir), dir)) co_return true;
  co_return co_await lock_held(*dir, owner_lock_name(owner));
}

// The lock files of owners that are gone, and the temporaries of owners that died making theirs.
platform::Task<void> remove_gone_owners(trelmont::fsx::PrivateFolder dir, std::string mine) {
  std::vector<std::string> names;
  (void)co_await platform::failure_of(platform::run_blocking_void([&] { names = dir.names(); }));
  for (const std::string& name : names) {
    const bool lock = name.size() == 37 && name.ends_with(".lock") && is_owner_id(name.substr(0, 32));
    const bool temporary = name.size() == 37 && name.starts_with(".") && name.ends_with(".tmp") &&
                           is_owner_id(name.substr(1, 32));
    if ((lock || temporary) && name.find(mine) == std::string::npos) (void)co_await lock_held(dir, name);
  }
}

}  // namespace

platform::Task<std::string> process_owner(std::string intake_dir) {
  OwnerSlot* owner = &owner_slot(intake_dir);
  if (owner->lock) co_return owner->id;
  co_await owner->gate.acquire();
  struct Open {
    OwnerSlot* owner;
    ~Open() { owner->gate.release(); }
  } open{owner};
  if (!owner->lock) {
    const trelmont::fsx::PrivateFolder dir = co_await owners_folder(intake_dir);
    // Locked under a temporary name and then given its own: a process that finds the file under its name
    // finds it locked (a file made and not yet locked would look like a gone owner's).
    const std::string temporary = "." + owner->id + ".tmp";
    auto lock =
        co_await trelmont::fsx::LockedFile::acquire_beneath(dir, temporary, {.wait_ms = 0, .mode = 0600});
    co_await platform::run_blocking_void(
        [dir, temporary, name = owner_lock_name(owner->id)] { dir.rename(temporary, name); });
    owner->lock.emplace(std::move(lock));
    // What owners that are gone left here is removed once per process: a gateway whose messages were all
    // answered leaves no entry that would lead another to its file.
    co_await remove_gone_owners(dir, owner->id);
  }
  co_return owner->id;
}

std::string intake_dir_for_home(const std::string& home) {
  return trelmont::ostrane::product_dir(trelmont::ostrane::suite_root_for_workspace_root(home), "tarnwick") +
         "/gateway/intake";
}

std::string intake_log_path(const std::string& intake_dir, const std::string& channel_id,
                            const std::string& account_id) {
  // Any account id makes one file name: its bytes in hex, a long one cut and told apart by its digest.
  constexpr std::size_t kNameBytes = 100;
  std::string name = platform::digest::hex(std::string_view(account_id).substr(0, kNameBytes));
  if (account_id.size() > kNameBytes)
    name += "-" + platform::digest::hex(platform::digest::sha256(account_id)).substr(0, 16);
  if (name.empty()) name = "-";
  return intake_dir + "/" + channel_id + "/" + name + ".log";
}

// ---- the log ----

struct IntakeLog::State {
  std::string intake_dir;
  LineFile file;
  IntakeRecords records;
  // Owners found alive, with when (steady milliseconds): an intake asks again only after a while, so that
  // each one does not try every other gateway's lock. A death is seen that much later, never missed.
  std::map<std::string, std::int64_t> alive_at;

  // Blocking: brings the records up to the file, in the folder its lock was taken in.
  void refresh(const trelmont::fsx::PrivateFolder& dir) {
    file.refresh(dir, [this] { records.reset(); }, [this](std::string_view line) { records.fold(line); });
  }
  // Blocking: appends the lines and reads them in; rewrites the file when enough of it is waste. A rewrite
  // that fails (also one refused as the log's folder changed hands) leaves the longer file, which says the
  // same.
  void append(const trelmont::fsx::PrivateFolder& dir, const std::string& lines) {
    file.append(dir, lines);
    fold_all(lines);
    if (!records.compaction_due()) return;
    try {
      const std::string content = records.compacted();
      file.replace(dir, content);
      records.reset();
      fold_all(content);
      // NOLINTNEXTLINE(bugprone-empty-catch): the file as appended stays, whole
    } catch (const platform::Error&) {
    }
  }
  void fold_all(std::string_view lines) {
    for (std::size_t at = lines.find('\n'); at != std::string_view::npos; at = lines.find('\n')) {
      records.fold(lines.substr(0, at));
      lines.remove_prefix(at + 1);
    }
  }
};

namespace {

constexpr std::int64_t kAliveRecheckMs = 2000;

std::int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The log's lock, taken beneath the log's checked folder, and that folder: the log is read and written
// in the folder its lock lies in.
struct HeldLog {
  trelmont::fsx::PrivateFolder dir;
  trelmont::fsx::LockedFile lock;
};

platform::Task<HeldLog> lock_log(std::shared_ptr<IntakeLog::State> state, std::int64_t wait_ms) {
  trelmont::fsx::PrivateFolder dir =
      co_await platform::run_blocking([state] { return state->file.folder(); });
  auto lock = co_await trelmont::fsx::LockedFile::acquire_beneath(dir, state->file.lock_name(),
                                                                  {.wait_ms = wait_ms, .mode = 0600});
  co_return HeldLog{std::move(dir), std::move(lock)};
}

// While the log is held and read: the pending entries whose owner is gone, in order, and the claim lines
// that make them `mine`.
platform::Task<std::pair<std::vector<IntakeEntry>, std::string>> claim_orphans(
    std::shared_ptr<IntakeLog::State> state, std::string mine) {
  std::vector<IntakeEntry> candidates;
  for (const IntakeEntry* entry : state->records.pending())
    if (entry->owner != mine) candidates.push_back(*entry);
  std::map<std::string, bool> alive;
  std::vector<IntakeEntry> orphans;
  std::string lines;
  for (IntakeEntry& entry : candidates) {
    auto known = alive.find(entry.owner);
    if (known == alive.end()) {
      bool lives = false;
      if (auto seen = state->alive_at.find(entry.owner);
          seen != state->alive_at.end() && steady_ms() - seen->second < kAliveRecheckMs)
        lives = true;
      else
        lives = co_await owner_alive(state->intake_dir, entry.owner, mine);
      if (lives)
        state->alive_at[entry.owner] = steady_ms();
      else
        state->alive_at.erase(entry.owner);
      known = alive.emplace(entry.owner, lives).first;
    }
    if (known->second) continue;
    lines += IntakeRecords::claim_line(entry.id, mine);
    entry.owner = mine;
    orphans.push_back(std::move(entry));
  }
  co_return std::pair{std::move(orphans), std::move(lines)};
}

}  // namespace

IntakeLog::IntakeLog(std::string intake_dir, std::string path)
    : state_(std::make_shared<State>(
          State{std::move(intake_dir), LineFile(std::move(path), kIntakeFolderDepth + 1), {}, {}})) {}

const std::string& IntakeLog::path() const { return state_->file.path(); }

const IntakeRecords& IntakeLog::records() const { return state_->records; }

platform::Task<void> IntakeLog::admit(std::shared_ptr<IntakeLog> log, channel::Message message,
                                      std::function<void(Admitted)> then) {
  std::shared_ptr<State> state = log->state_;
  const std::string mine = co_await process_owner(state->intake_dir);
  const std::string candidate = mine + "-" + std::to_string(next_entry_number());
  HeldLog held = co_await lock_log(state, kIntakeLockWaitMs);
  co_await platform::run_blocking_void([state, dir = held.dir] { state->refresh(dir); });
  auto [orphans, lines] = co_await claim_orphans(state, mine);
  Admitted admitted{std::move(orphans), std::nullopt};
  if (!state->records.knows_message(message.id)) {
    lines += IntakeRecords::entry_line(candidate, mine, message);
    admitted.entry = candidate;
  }
  // One append, one flush: the claims and the new entry reach the device together.
  if (!lines.empty())
    co_await platform::run_blocking_void([state, dir = held.dir, lines] { state->append(dir, lines); });
  then(std::move(admitted));
}

platform::Task<void> IntakeLog::take_over(std::shared_ptr<IntakeLog> log,
                                          std::function<void(std::vector<IntakeEntry>)> then) {
  std::shared_ptr<State> state = log->state_;
  const std::string mine = co_await process_owner(state->intake_dir);
  HeldLog held = co_await lock_log(state, kIntakeLockWaitMs);
  co_await platform::run_blocking_void([state, dir = held.dir] { state->refresh(dir); });
  auto [orphans, lines] = co_await claim_orphans(state, mine);
  if (orphans.empty()) co_return;
  co_await platform::run_blocking_void([state, dir = held.dir, lines] { state->append(dir, lines); });
  then(std::move(orphans));
}

platform::Task<void> IntakeLog::settle(std::shared_ptr<IntakeLog> log, std::string id) {
  std::shared_ptr<State> state = log->state_;
  HeldLog held = co_await lock_log(state, kSettleLockWaitMs);
  co_await platform::run_blocking_void([state, dir = held.dir, id] {
    state->refresh(dir);
    if (state->records.find(id) != nullptr) state->append(dir, IntakeRecords::settled_line(id));
  });
}

}  // namespace channels::intake
