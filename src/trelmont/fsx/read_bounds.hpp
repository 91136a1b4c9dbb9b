#pragma once
// The bounds of every file the product reads from a project or a home, by kind, in one place. Each such file
// is read through read_record_file (or read_record_file_now, or Beneath::read_regular): opened without
// blocking, taken only as a regular file, and refused before it is read when it holds more than its kind's
// bound, so nothing planted in a cloned project (a FIFO, a link to /dev/zero, a sparse file) can hang or
// exhaust the reader. A refused optional file is named in one warning line with refusal_reason and passed
// over; a refused needed file is refused in one line.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/loop/async.hpp"
#include "trelmont/fsx/fsx.hpp"

namespace trelmont::fsx::bounds {

inline constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// Small text a person writes: a skill, a rule, an instruction file (AGENTS.md and its kind).
inline constexpr std::uint64_t kSkillFileBytes = 1 * kMiB;
inline constexpr std::uint64_t kRuleFileBytes = 1 * kMiB;
inline constexpr std::uint64_t kInstructionFileBytes = 1 * kMiB;
// A git ignore file the walk of a project reads (.gitignore, .git/info/exclude, the user's excludes file): a
// larger one is left to git.
inline constexpr std::uint64_t kIgnoreFileBytes = 1 * kMiB;
// Settings: tarnwick.json, providers.json, models.json, services, keys and tokens.
inline constexpr std::uint64_t kSettingsFileBytes = 4 * kMiB;
// The line chat's history of entered lines.
inline constexpr std::uint64_t kHistoryFileBytes = 4 * kMiB;
// The agent's todo list.
inline constexpr std::uint64_t kTodoFileBytes = 4 * kMiB;
// A saved conversation (every message of a long session, tool outputs included).
inline constexpr std::uint64_t kConversationFileBytes = 64 * kMiB;
// A job definition, a run's or a step's record, a checkpoint, an index.
inline constexpr std::uint64_t kJobFileBytes = 16 * kMiB;
// A coding session's saved record and snapshot (session.json and its siblings), the coding daemon's
// daemon.json.
inline constexpr std::uint64_t kSessionRecordBytes = 16 * kMiB;
// A run's event log or step log, a journal.
inline constexpr std::uint64_t kRunLogBytes = 64 * kMiB;
// A claimant's lock record of the coding daemon (its pid and start time): a longer one is not this program's.
inline constexpr std::uint64_t kClaimantRecordBytes = 1 * kMiB;
// A coding session's durable journal, replayed whole when the session is opened: every turn of a long
// session with its tool outputs, so larger than a run's log.
inline constexpr std::uint64_t kSessionJournalBytes = 2048 * kMiB;
// A dossier, a flow's input, a research note.
inline constexpr std::uint64_t kDossierFileBytes = 64 * kMiB;
// An attachment handed to a job or a chat.
inline constexpr std::uint64_t kAttachmentBytes = 64 * kMiB;
// An artifact a run's step wrote (a report, a deck), read back to be shown, copied or digested.
inline constexpr std::uint64_t kArtifactBytes = 64 * kMiB;
// A page or an asset a server answers from its served folder (index.html, a script, an image), the gateway's
// /ui pages too.
inline constexpr std::uint64_t kServedPageBytes = 64 * kMiB;
// A book's source file the coding daemon's read model inventories (larger: inventoried as unreadable).
inline constexpr std::uint64_t kBookSourceBytes = 64 * kMiB;
// A workspace file a tool hands to the model as a resource (read_resource's file://), of which only what
// the answer can hold is read.
inline constexpr std::uint64_t kResourceFileBytes = 64 * kMiB;
// A capability projection another product writes into a book.
inline constexpr std::uint64_t kProjectionFileBytes = 4 * kMiB;
// The prompt the user names on the command line (exec --prompt-file).
inline constexpr std::uint64_t kPromptFileBytes = 16 * kMiB;
// Text a child process extracted into the product's own temporary folder (a PDF's text, page by page).
inline constexpr std::uint64_t kExtractedTextBytes = 64 * kMiB;

// The refusal a bounded reader raises: a platform::OsError (so a caller that takes any failure of a read
// takes it too) that carries what was refused and the bound it was held to, so whoever reports it needs
// nothing passed again. Its text names the file and the reason: "read (not a regular file) '<path>':
// Invalid argument" (EINVAL), a folder "read '<path>': Is a directory" (EISDIR), "read (larger than N bytes)
// '<path>': File too large" (EFBIG).
class ReadRefused : public platform::OsError {
 public:
  enum class Kind : std::uint8_t { NotRegular, Directory, TooLarge };
  ReadRefused(Kind kind, const std::string& path, std::uint64_t bound);
  Kind kind() const { return kind_; }
  std::uint64_t bound() const { return bound_; }
  // The words a warning line gives: "not a regular file" (a FIFO, a device, a socket, a folder) or "larger
  // than N bytes".
  std::string reason() const;

 private:
  Kind kind_;
  std::uint64_t bound_;
};

// The refusals the bounded readers raise.
ReadRefused not_regular(const std::string& path, bool directory);
ReadRefused larger_than(const std::string& path, std::uint64_t bound);

// Why a read of the bounded kind above refused its file, in the words a warning line gives (a ReadRefused's
// reason; a system's own refusal to open a folder or a device, EISDIR, ENXIO or ENODEV, is "not a regular
// file" too); none when `error` is another failure (a missing file, a read error), which the caller reports
// as it reports any other.
std::optional<std::string> refusal_reason(const std::exception& error);
// What a warning line says of `error`: refusal_reason's words for a refusal, else the error's own text.
std::string read_failure_text(const std::exception& error);

// The one line that says why a read of `path` failed: "'<path>' is not a regular file", "'<path>' is larger
// than N bytes" for a refusal, the error's own text for any other failure.
std::string read_failure_text(const std::exception& error, const std::string& path);

// Says on standard error, in one line once per process, that the optional file `path` is passed over and
// why: "warning: '<path>' is not a regular file; it is passed over" (read_failure_text's words). With
// `reason` alone, for a file refused before any read (an entry a listing found to be no regular file):
// "warning: '<path>' is <reason>; it is passed over".
void warn_passed_over(const std::string& path, const std::exception& error);
void warn_passed_over(const std::string& path, std::string_view reason);
// warn_passed_over when `error` is a refusal of the bounded kind or a RefusedEntry (an entry of a walked
// folder left alone); nothing for any other failure, which the caller reports as it reports any other (a
// missing file, most often, is no fault).
void warn_if_refused(const std::string& path, const std::exception& error);
// Whether the refused file `path` is met for the first time in this process, for a reader that says a
// refusal in words of its own (the skills and rules, loaded again each turn and each agent).
bool first_refusal_of(const std::string& path);

// The bytes of the optional file `path`, read as read_record_file reads it within `bound`; none when it is
// missing, or when it is refused (said with warn_passed_over). Other failures raise.
platform::Task<std::optional<std::string>> read_optional_file(std::string path, std::uint64_t bound);
// The same for an entry a listing found: one that is no regular file there (a link, a FIFO, a device, a
// folder) is said and passed over without being opened.
platform::Task<std::optional<std::string>> read_optional_entry(DirectoryEntry entry, std::uint64_t bound);

}  // namespace trelmont::fsx::bounds
