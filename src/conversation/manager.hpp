#pragma once
// The conversation store: one JSON file per conversation, named after its UUID, in the "conversations"
// directory of the product directory under the suite root of `home`. Files are written whole with an atomic
// replace, as 2-space JSON without a final line end. Saves are records in the file layer's sense: they are
// not flushed to the device one by one; the agent calls `barrier` when a turn ends, and the file layer
// flushes what is left at exit (a killed process loses nothing saved; a power failure may lose the saves
// since the last barrier, never tears a file). `list` gives the ids of the files without opening them;
// `load` gives none (with a warning) for a missing or undecodable file. Loaded conversations are cached, up
// to 100, the least recently used evicted first. Across stores, the process remembers what it last wrote to
// each file (the most recent, up to 32 MiB of files): a load of a file still as that save left it copies the
// saved conversation (with the streamed pieces the file leaves out) instead of decoding the file, so a chat's
// next turn does not read its whole history, and the next save of it writes the events that save wrote from
// their kept texts (the same event objects at the same places; anything else is serialised anew), so a save
// serialises only what is new. The file is still written whole at each save: its events sit inside the
// conversation's object, before its times.
//
// The home is the serving folder or working directory of a chat, a project's checkout: a clone may carry
// the store's folders as links to anywhere. The folders from the suite's `.ostrane` on are walked without
// following a link when the store opens (trelmont::fsx::open_product_folder: a folder that is not used
// raises trelmont::fsx::RefusedEntry), and the store's files are read, written and listed through the
// descriptor that was checked (openat, renameat, a listing of a duplicate), never by a path: nothing can
// swap the folder, and the store needs no /proc. A conversation file is read without blocking, only as a
// regular file (never followed when it is a link) of at most trelmont::fsx::bounds::kConversationFileBytes:
// a refused file is named in one warning line with its reason ("not a regular file", "larger than N
// bytes") and passed over. A save never writes a file past that bound (ConversationTooLarge), and leaves
// out of it what the file does not keep (Conversation::kept: the streamed pieces of an answer).
//
// A file that exists but does not decode is never overwritten by this store: `save` of that id refuses with
// ConversationFileUnreadable, naming the file, until a later `load` reads it successfully.

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "conversation/conversation.hpp"
#include "internal/lru/lru.hpp"
#include "internal/pino/logger.hpp"
#include "platform/error.hpp"
#include "platform/loop/async.hpp"
#include "trelmont/clock/clock.hpp"
#include "trelmont/fsx/private_folder.hpp"
#include "trelmont/uuid/generator.hpp"

namespace conversation {

// The store directory for `home`: <suite root>/.ostrane/products/tarnwick/conversations.
std::string conversation_root(std::string_view home);
// The file of conversation `id`: the store directory joined with the id's lower-case text and ".json".
std::string conversation_file(std::string_view home, const trelmont::uuid::Uuid& id);

// An id given as text (a command argument, a request) that is not a UUID; such an id is never used to build
// a path.
class InvalidConversationId : public platform::Failure {
 public:
  explicit InvalidConversationId(std::string_view text)
      : Failure("Invalid conversation id '" + std::string(text) + "': expected a UUID") {}
};
// Parses a conversation id given as text; raises InvalidConversationId.
trelmont::uuid::Uuid parse_conversation_id(std::string_view text);

// Raised by `save` for a conversation whose existing file could not be read or decoded.
class ConversationFileUnreadable : public platform::Failure {
 public:
  explicit ConversationFileUnreadable(const std::string& path)
      : Failure("Conversation file '" + path +
                "' could not be read; it is kept as it is and not overwritten") {}
};

// Raised by `save` for a conversation whose file would hold more than `bound` bytes
// (trelmont::fsx::bounds::kConversationFileBytes), the most a conversation is read back from: nothing is
// written, and the file keeps what it held.
class ConversationTooLarge : public platform::Failure {
 public:
  ConversationTooLarge(const trelmont::uuid::Uuid& id, const std::string& path, std::uint64_t bound)
      : Failure("Conversation " + id.to_string() + " was not saved: its file would hold more than " +
                std::to_string(bound) +
                " bytes, the most a conversation is read back from, so nothing was written to '" + path +
                "'") {}
};

class Manager {
 public:
  using ConversationPtr = std::shared_ptr<Conversation>;

  // Opens the store, creating its directory (and missing parents) when it does not exist. Without a clock the
  // system clock is used; it must outlive the store and its conversations. Without a logger the store logs to
  // the console, tagged "conversation_manager", at Info. Raises the file-system error.
  static platform::Task<std::shared_ptr<Manager>> open(std::shared_ptr<trelmont::uuid::Source> uuid_source,
                                                       const trelmont::clock::Clock* clock, std::string home,
                                                       std::optional<internal::pino::Logger> logger = {});

  // A new conversation with a fresh version-4 id, created_at and updated_at from two reads of the clock, no
  // events. Neither written nor cached.
  ConversationPtr new_conversation(std::string name, std::optional<std::string> description, std::string cwd,
                                   bool web_search);

  // The conversation with `id`: from the cache, else read from its file and cached. None (with a Warn record
  // naming the file and why) when the file is missing, refused, unreadable or does not decode. Raises when
  // the warning cannot be written, or the cancellation of the calling task.
  platform::Task<ConversationPtr> load(trelmont::uuid::Uuid id);

  // What `load` finds, without its warning: the conversation, or the failure (`missing` for no file;
  // `refusal`, the reason's words, for a file refused as no regular file or past the bound).
  struct Loaded {
    ConversationPtr conversation = nullptr;
    std::exception_ptr failure = nullptr;
    bool missing = false;
    std::optional<std::string> refusal = std::nullopt;
  };
  platform::Task<Loaded> try_load(trelmont::uuid::Uuid id);

  // The ids of the regular files in the store directory named <uuid>.json, in file-name order. Opens no file;
  // an entry of such a name that is a link or a folder is passed over silently, one of another kind (a
  // FIFO, a device) with one warning line.
  platform::Task<std::vector<trelmont::uuid::Uuid>> list();

  // Writes the conversation's file (the directory is created when missing) by atomic replace, mode 0644 for
  // a new file, in one trip to the worker threads and without flushing it to the device. Does not touch the
  // cache or updated_at. Raises the file-system error, or ConversationFileUnreadable or ConversationTooLarge
  // (see above).
  platform::Task<void> save(const Conversation& conversation);

  // Flushes the files saved since the last barrier (and their directories) to the device: the file layer's
  // durability barrier, which covers every record file of the process. Raises the file-system error.
  platform::Task<void> barrier();

  const std::string& home() const { return home_; }
  const internal::pino::Logger& logger() const { return logger_; }
  std::size_t cached() const { return cache_.size(); }

  // `folder`: the store's folder as open checked it.
  Manager(std::shared_ptr<trelmont::uuid::Source> uuid_source, const trelmont::clock::Clock* clock,
          std::string home, trelmont::fsx::PrivateFolder folder, internal::pino::Logger logger);

 private:
  trelmont::uuid::Generator ids_;
  const trelmont::clock::Clock* clock_;

  std::string home_;
  trelmont::fsx::PrivateFolder folder_;
  std::string folder_identity_;  // "<device>:<inode>" of the folder
  internal::pino::Logger logger_;
  internal::lru::Cache<trelmont::uuid::Uuid, ConversationPtr> cache_;
  // Ids whose existing file failed to read or decode at the last load.
  std::unordered_set<trelmont::uuid::Uuid> unreadable_;
};

}  // namespace conversation
