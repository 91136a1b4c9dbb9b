#pragma once
// The intake log of one channel account: every message a channel answers as accepted before its handling is
// appended here, and flushed, before the answer goes out; a line marks it settled once its reply was dealt
// with. A gateway that dies in between leaves its messages in the log, and the next gateway on the home takes
// them over and answers them, in the order they came.
//
// Several gateways may share a home. Each process has an owner identity per home, held as a lock file
// (intake/owners/<owner>.lock) for as long as it lives; an entry names the owner handling it. An entry whose
// owner holds its lock is left alone; one whose owner's lock is free (the process is gone) is claimed, by a
// line naming the new owner, and handled once more: when an account starts, and by every later intake of the
// account, before the new message, so a chat's messages keep their order. Every read and append happens
// while the log's lock file is held, against what the file holds.
//
// A message id is answered once whatever the log holds: a second entry of a message pending or answered (a
// log edited by hand, two gateways that took the same delivery) is waste. A log is believed only as a
// private regular file of this user in this user's private folders (line_file.hpp); any other is left
// alone, and its account takes nothing in until it is mended.
//
// The log stays small: settled entries are dropped when the file is rewritten, and only the last message ids
// answered are kept of them, so that a platform's delivery of a message already answered is known.
//
// Lines, one JSON object each:
//   {"entry":"<id>","owner":"<owner>","message":{...}}   a message taken in
//   {"claim":"<id>","owner":"<owner>"}                   its handling taken over
//   {"settled":"<id>"}                                   its reply dealt with
//   {"answered":"<message id>"}                          a settled message, kept by a rewrite

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "channel/message.hpp"
#include "platform/loop/async.hpp"

namespace channels::intake {

// Message ids of settled entries kept across rewrites.
inline constexpr std::size_t kAnsweredIds = 128;
// How long an intake waits for a log another gateway holds (the platform waits a few seconds for the answer),
// and how long the settling of a reply does.
inline constexpr std::int64_t kIntakeLockWaitMs = 2000;
inline constexpr std::int64_t kSettleLockWaitMs = 10000;

struct IntakeEntry {
  std::string id;
  std::string owner;  // the owner handling it: the last claim's, else the one that took it in
  channel::Message message;
};

// Whether a text is an owner identity: 32 lowercase hexadecimal digits (it names a file).
bool is_owner_id(std::string_view text);

// What a log's lines say, read in order. Lines that are no record, or name no entry they could apply to,
// are waste, dropped by the next rewrite.
class IntakeRecords {
 public:
  void reset();
  void fold(std::string_view line);

  // The entries not settled, in the order they were taken in.
  std::vector<const IntakeEntry*> pending() const;
  const IntakeEntry* find(const std::string& id) const;
  // Whether a message of that id is pending or among the last answered.
  bool knows_message(const std::string& message_id) const;
  std::size_t lines() const { return lines_; }
  std::size_t live_lines() const { return order_.size() + answered_.size(); }
  // A rewrite is due once the dropped lines are many and outnumber the kept ones.
  bool compaction_due() const;
  // The log rewritten: the answered ids, then the pending entries with their current owners.
  std::string compacted() const;

  static std::string entry_line(const std::string& id, const std::string& owner, const channel::Message& m);
  static std::string claim_line(const std::string& id, const std::string& owner);
  static std::string settled_line(const std::string& id);

 private:
  void answered(std::string message_id);

  std::size_t lines_ = 0;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, IntakeEntry> order_;                       // by arrival
  std::unordered_map<std::string, std::uint64_t> ids_;               // entry id -> arrival
  std::unordered_map<std::string, std::uint64_t> pending_messages_;  // message id -> arrival
  std::deque<std::string> answered_;
  std::unordered_map<std::string, std::size_t> answered_count_;
};

// How a chat platform is answered when a message it delivered could not be taken in, decided in this one
// place for every channel: the HTTP status (507 for a full disk or quota, 503 for a log another gateway
// held past the bound, so a later delivery may pass, else 500) and the cause in words. The platform is a
// remote peer that holds no token of the owner, so the words never name a file of the home (the log, its
// lock); the gateway's log keeps the whole text. The words: the system's reason for a failed file
// operation ("No space left on device"), without the operation or the path; "another process holds the
// intake store" for a lock held elsewhere; for a file refused as not this user's private regular file,
// that it is left alone and why; "an internal error" for anything else, whose text may name anything.
struct IntakeFailure {
  int status = 500;
  std::string reason;
};
IntakeFailure intake_failure_of(std::exception_ptr failure);

// This process's owner identity for the intake logs under `intake_dir`, its lock taken at the first call and
// held until the process ends. Raises platform::OsError.
platform::Task<std::string> process_owner(std::string intake_dir);

// The intake directory of a home: <tarnwick product>/gateway/intake.
std::string intake_dir_for_home(const std::string& home);
// The log of a channel's account: <intake>/<channel>/<account as hex>.log.
std::string intake_log_path(const std::string& intake_dir, const std::string& channel_id,
                            const std::string& account_id);

// What an intake took in: the entries of owners that are gone, claimed on the way and to be answered first
// (they came earlier), and the new entry's id, none when the log already holds or lately answered the
// message.
struct Admitted {
  std::vector<IntakeEntry> taken_over;
  std::optional<std::string> entry;
};

class IntakeLog {
 public:
  IntakeLog(std::string intake_dir, std::string path);

  // Takes the message in, and takes over what gone owners left. `then` runs on the loop while the log is
  // still held, so that what it queues keeps the log's order. Raises trelmont::fsx::LockBusy (the log is
  // held elsewhere past the bound) or platform::OsError; nothing was taken in then.
  static platform::Task<void> admit(std::shared_ptr<IntakeLog> log, channel::Message message,
                                    std::function<void(Admitted)> then);
  // Claims every pending entry whose owner is gone and hands them, in order, to `then` (on the loop, while
  // the log is held; not called when there are none).
  static platform::Task<void> take_over(std::shared_ptr<IntakeLog> log,
                                        std::function<void(std::vector<IntakeEntry>)> then);
  // Marks the entry settled (nothing when it is no longer pending).
  static platform::Task<void> settle(std::shared_ptr<IntakeLog> log, std::string id);

  const std::string& path() const;
  // The records as last read (tests).
  const IntakeRecords& records() const;

  struct State;  // the file, its records, the owners seen alive lately

 private:
  std::shared_ptr<State> state_;
};

}  // namespace channels::intake
