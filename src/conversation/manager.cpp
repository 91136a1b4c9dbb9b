#include "conversation/manager.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <list>
#include <mutex>

#include "platform/allocator.hpp"
#include "platform/failure_is.hpp"
#include "platform/json/stream.hpp"
#include "platform/text/utf.hpp"
#include "trelmont/fsx/atomic.hpp"
#include "trelmont/fsx/atomic_at.hpp"
#include "trelmont/fsx/beneath.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/open.hpp"
#include "trelmont/fsx/project_folder.hpp"
#include "trelmont/fsx/read_bounds.hpp"
#include "trelmont/ostrane/layout.hpp"
#include "trelmont/pathx/pathx.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace conversation {

namespace json = platform::json;
using trelmont::uuid::Uuid;

namespace {

constexpr std::int32_t kCacheCapacity = 100;
constexpr std::string_view kExtension = ".json";

// A file as it was seen: its identity, size and change times (equal only for the same unchanged file).
struct FileStamp {
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp stamp_from(const struct stat& st) {
  return FileStamp{st.st_dev, st.st_ino, static_cast<std::uint64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                   static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

// A conversation file as the store reaches it: the entry `name` of its checked folder `dir` (a link there
// never followed). `key` tells the file apart across stores: the folder's identity and the name.
struct StoredFile {
  int dir = -1;
  std::string name;
  std::string key;
  std::string shown;  // its path, for messages
};

std::optional<FileStamp> stamp_of(const StoredFile& file) {
  struct stat st{};
  if (::fstatat(file.dir, file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return stamp_from(st);
}

// Where a conversation file's events are, kept between saves in chunks: each chunk is the place in the file
// of a run of consecutive events (their texts joined by the separator the file puts between them), or one
// event written in pieces (a large tool output, not taken again). An event is immutable, so a later save of
// the same event objects at the same places writes the same text: a save serialises only the events that
// are new since the last one and reads the others' bytes from the file the last save wrote, which is still
// there while the new one is written beside it. The texts are not held in memory: they would be as large as
// the file.
struct TextChunk {
  std::size_t first = 0;
  std::size_t count = 0;
  std::uint64_t offset = 0;  // in the file written
  std::uint64_t length = 0;
  bool taken_again = true;  // false for an event written in pieces
};
using EventTexts = std::vector<TextChunk>;

// The events of a conversation file sit two containers deep: in the conversation's object, in "events"; two
// of them are apart by a comma, a line end and that depth's indent.
constexpr std::size_t kEventDepth = 2;
constexpr std::string_view kEventSeparator = ",\n    ";
// A tool output larger than this is written in pieces from where it is, never held as text.
constexpr std::size_t kStreamedOutputBytes = std::size_t{64} << 10;
// A chunk is closed once it holds this much; a smaller one takes the next save's new events (its bytes are
// copied once more, at most this much per save). An event changed in place costs the save its chunk.
constexpr std::size_t kChunkBytes = std::size_t{256} << 10;

// What was last written to a file: the conversation, where each of its events is in the file, and the
// file as the write left it.
struct Written {
  std::shared_ptr<const Conversation> conversation;
  std::shared_ptr<const EventTexts> texts;
  FileStamp stamp;
};

// What this process last wrote to each conversation file, kept while the file is as the write left it: the
// next load of that file (the next turn of a chat, by another agent and store) copies it instead of reading
// and decoding the whole file again, so a turn's load does not grow with the chat's history; and the next
// save of it takes the events saved before from the file's bytes. The copy shares the events' immutable
// descriptions. Kept for the most recently written files, up to kWrittenBytes of file in all (their events
// held in memory, their texts only in the files); a file larger than kWrittenFileBytes is not kept.
constexpr std::uint64_t kWrittenBytes = 32ULL << 20;
constexpr std::uint64_t kWrittenFileBytes = 8ULL << 20;

class WrittenFiles {
 public:
  // Called on a worker right after the write.
  void remember(const StoredFile& file, Conversation written, std::shared_ptr<const EventTexts> texts) {
    std::optional<FileStamp> stamp = stamp_of(file);
    std::lock_guard lock(mutex_);
    forget_locked(file.key);
    if (!stamp || stamp->size > kWrittenFileBytes) return;
    entries_.push_front(
        Entry{file.key,
              *stamp,
              {std::make_shared<const Conversation>(std::move(written)), std::move(texts), *stamp}});
    bytes_ += stamp->size;
    while (bytes_ > kWrittenBytes && !entries_.empty()) {
      bytes_ -= entries_.back().stamp.size;
      entries_.pop_back();
    }
  }

  // A copy of what was last written to `file` when it is still as that write left it. On a worker.
  std::optional<Conversation> take(const StoredFile& file) {
    std::optional<FileStamp> stamp = stamp_of(file);
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->key != file.key) continue;
      if (!stamp || *stamp != it->stamp) {
        bytes_ -= it->stamp.size;
        entries_.erase(it);
        return std::nullopt;
      }
      entries_.splice(entries_.begin(), entries_, it);
      Conversation copy = *entries_.front().written.conversation;
      copy.clock = &trelmont::clock::epoch;  // as a conversation read from its file
      return copy;
    }
    return std::nullopt;
  }

  // What was last written to `file`, whatever it holds now (the save compares the file's stamp).
  std::optional<Written> last(const StoredFile& file) {
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries_)
      if (entry.key == file.key) return entry.written;
    return std::nullopt;
  }

 private:
  struct Entry {
    std::string key;
    FileStamp stamp;
    Written written;
  };
  void forget_locked(const std::string& key) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->key != key) continue;
      bytes_ -= it->stamp.size;
      entries_.erase(it);
      return;
    }
  }
  std::mutex mutex_;
  std::list<Entry> entries_;
  std::uint64_t bytes_ = 0;
};

// Never destroyed: saves may still run on the workers while the program ends.
WrittenFiles& written_files() {
  static auto* files = new WrittenFiles();
  return *files;
}

// Whether the two are one event: copies of one share its description.
bool same_event(const event::Event& a, const event::Event& b) {
  return &a.desc() == &b.desc() && a.id() == b.id() && a.created() == b.created();
}

// The file the last save wrote, open for reading while the next save writes its successor beside it; not
// open when the file is no longer as that save left it (written since by someone else, or gone).
class LastFile {
 public:
  LastFile(const StoredFile& file, const std::optional<Written>& last) {
    if (!last) return;
    fd_ = trelmont::fsx::openat_nonblocking(file.dir, file.name.c_str(), trelmont::fsx::Links::NoFollow);
    if (fd_ < 0) return;
    struct stat st{};
    const bool same = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && stamp_from(st) == last->stamp;
    if (!same) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    size_ = static_cast<std::uint64_t>(st.st_size);
  }
  ~LastFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  LastFile(const LastFile&) = delete;
  LastFile& operator=(const LastFile&) = delete;

  // The bytes at [offset, offset + length), when the file holds them; valid until the next call.
  std::optional<std::string_view> bytes(std::uint64_t offset, std::uint64_t length) {
    if (fd_ < 0 || offset > size_ || length > size_ - offset) return std::nullopt;
    const auto size = static_cast<std::size_t>(length);
    // Not filled before it is read into: a chunk is up to a few hundred kilobytes.
    if (size > capacity_) {
      buffer_.reset(new char[size]);
      capacity_ = size;
    }
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::pread(fd_, buffer_.get() + done, size - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      done += static_cast<std::size_t>(n);
    }
    return std::string_view(buffer_.get(), size);
  }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
};

// Writes the events of one save of a conversation file: the chunks of the last write of the file that still
// hold the same events at the same places, from that file's bytes; every other event serialised now. Gathers
// where this write put its chunks, for the next. `written` counts the bytes handed to the file so far.
class EventTextWriter {
 public:
  EventTextWriter(const event::EventList& events, const std::optional<Written>& last, LastFile& file,
                  const std::uint64_t& written)
      : events_(events), last_(last), file_(file), written_(written) {}

  // Writes the events from `index` on (at least one) and gives the index after the last written.
  std::size_t write(std::size_t index, json::TextStream& w) {
    std::optional<std::string_view> kept_text;
    const TextChunk* kept = kept_at(index);
    if (kept) kept_text = file_.bytes(kept->offset, kept->length);
    if (kept_text) {
      if (kept_text->size() >= kChunkBytes) {
        end_pending(w);
        put(index, kept->count, *kept_text, w);
      } else {
        append(index, kept->count, *kept_text, w);
      }
      index += kept->count;
    } else {
      const event::Event& e = events_[index];
      if (!Conversation::kept(e)) {
        // Not written (a streamed piece of an answer): it joins the chunk it follows, with no text of its
        // own.
        if (pending_count_ > 0) ++pending_count_;
      } else if (const auto* output = e.desc().get_if<event::PostToolCall>();
                 output && output->text.size() > kStreamedOutputBytes) {
        end_pending(w);
        e.write_json(w);
        chunks_.push_back({index, 1, 0, 0, false});
      } else {
        one_.clear();
        json::TextStream one([this](std::string_view piece) { one_ += piece; }, true, kEventDepth);
        e.write_json(one);
        one.flush();
        append(index, 1, one_, w);
      }
      ++index;
    }
    if (index == events_.size()) end_pending(w);
    return index;
  }

  EventTexts take_chunks() { return std::move(chunks_); }

 private:
  // The last write's chunk that starts at `index`, when it holds the same events as this save there.
  const TextChunk* kept_at(std::size_t index) {
    if (!last_) return nullptr;
    const EventTexts& chunks = *last_->texts;
    while (cursor_ < chunks.size() && chunks[cursor_].first < index) ++cursor_;
    if (cursor_ == chunks.size()) return nullptr;
    const TextChunk& chunk = chunks[cursor_];
    const auto& before = last_->conversation->event_list;
    const std::size_t end = chunk.first + chunk.count;
    if (chunk.first != index || !chunk.taken_again || end > events_.size() || end > before.size())
      return nullptr;
    for (std::size_t k = index; k < end; ++k) {
      // A block both lists share holds the same events: the check goes on after it.
      if (events_.shares_block_at(before, k)) {
        k = std::min(end, events_.block_end(k)) - 1;
        continue;
      }
      if (!same_event(before[k], events_[k])) return nullptr;
    }
    return &chunk;
  }

  void append(std::size_t first, std::size_t count, std::string_view text, json::TextStream& w) {
    if (pending_count_ == 0)
      pending_first_ = first;
    else
      pending_ += kEventSeparator;
    pending_ += text;
    pending_count_ += count;
    if (pending_.size() >= kChunkBytes) end_pending(w);
  }

  void end_pending(json::TextStream& w) {
    if (pending_count_ == 0) return;
    put(pending_first_, pending_count_, pending_, w);
    pending_.clear();
    pending_count_ = 0;
  }

  // Writes the text of the events [first, first + count) and notes where in the file it went: once the
  // stream has handed everything on, the text is the last of what the file received.
  void put(std::size_t first, std::size_t count, std::string_view text, json::TextStream& w) {
    w.raw(text);
    w.flush();
    chunks_.push_back({first, count, written_ - text.size(), text.size(), true});
  }

  const event::EventList& events_;
  const std::optional<Written>& last_;
  LastFile& file_;
  const std::uint64_t& written_;
  std::size_t cursor_ = 0;
  std::string pending_;
  std::size_t pending_first_ = 0;
  std::size_t pending_count_ = 0;
  std::string one_;
  EventTexts chunks_;
};

// The text of a load failure: a decoding error with its position, anything else as its own text.
std::string failure_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const json::DecodeError& d) {
    return d.decode_text();
  } catch (...) {
    return platform::error_text(e);
  }
}

// The text of the stored conversation file `file` as text allows (trelmont::fsx::as_text), opened without
// following a link and without blocking, taken only as a regular file of at most kConversationFileBytes.
// Raises platform::OsError (ENOENT for a missing file) or, for what is refused, bounds::ReadRefused (EINVAL
// "read (not a regular file)" for a link, a FIFO, a device or a folder, EFBIG for a file past the bound).
std::string read_conversation_file(const StoredFile& stored) {
  constexpr std::uint64_t kBound = trelmont::fsx::bounds::kConversationFileBytes;
  const std::string& shown = stored.shown;
  trelmont::fsx::File file(
      trelmont::fsx::openat_nonblocking(stored.dir, stored.name.c_str(), trelmont::fsx::Links::NoFollow));
  // A link is not followed (ELOOP): it is no regular file of the store.
  if (file.fd() < 0 && errno == ELOOP) throw trelmont::fsx::bounds::not_regular(shown, false);
  if (file.fd() < 0) throw platform::OsError(errno, "open", shown);
  struct stat st{};
  if (::fstat(file.fd(), &st) != 0) throw platform::OsError(errno, "stat", shown);
  if (!S_ISREG(st.st_mode)) throw trelmont::fsx::bounds::not_regular(shown, false);
  if (static_cast<std::uint64_t>(st.st_size) > kBound)
    throw trelmont::fsx::bounds::larger_than(shown, kBound);
  // Valid bytes are the text itself: checked in place, not copied.
  return trelmont::fsx::as_text(trelmont::fsx::read_descriptor(file.fd(), shown, kBound));
}

// The identity ("<device>:<inode>") of the checked folder, which tells its files apart across stores.
std::string identity_of(const trelmont::fsx::PrivateFolder& folder) {
  struct stat st{};
  if (::fstat(folder.fd(), &st) != 0) throw platform::OsError(errno, "stat", folder.path());
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// Writes `snapshot` to its stored file (on a worker thread).
void write_conversation_file(const StoredFile& stored, Conversation snapshot) {
  const std::optional<Written> last = written_files().last(stored);
  auto texts = std::make_shared<EventTexts>();
  trelmont::fsx::write_record_streamed_at(
      stored.dir, stored.name,
      [&](const trelmont::fsx::ContentSink& sink) {
        LastFile file(stored, last);
        std::uint64_t written = 0;
        // A file that the store would refuse to read back is not written: the write stops at the bound
        // and the file keeps what it held.
        const trelmont::fsx::ContentSink counted = [&](std::string_view piece) {
          written += piece.size();
          if (written > trelmont::fsx::bounds::kConversationFileBytes)
            throw ConversationTooLarge(snapshot.id, stored.shown,
                                       trelmont::fsx::bounds::kConversationFileBytes);
          sink(piece);
        };
        EventTextWriter events(snapshot.event_list, last, file, written);
        json::TextStream w(counted, true);
        snapshot.write_json(
            w, [&events](std::size_t index, json::TextStream& out) { return events.write(index, out); });
        w.flush();
        *texts = events.take_chunks();
      },
      0644, stored.shown);
  written_files().remember(stored, std::move(snapshot), std::move(texts));
  // Writing a conversation fills the worker's heap with the pieces of the whole file; a worker keeps freed
  // pages for its own reuse, and as the saves grow with the history those pages made a long chat's
  // resident size grow about twice as fast as its conversation file.
  platform::allocator::release_freed_memory();
}

// The conversation a file's text holds. Raises the parse or decoding error.
Manager::ConversationPtr decode(const std::string& text) {
  return std::make_shared<Conversation>(Conversation::from_json(json::parse(text, json::kMaxDepth), {}));
}

}  // namespace

std::string conversation_root(std::string_view home) {
  auto suite = trelmont::ostrane::suite_root_for_workspace_root(home);
  return trelmont::ostrane::product_artifact(suite, "tarnwick", "conversations");
}

std::string conversation_file(std::string_view home, const Uuid& id) {
  return trelmont::pathx::join(conversation_root(home), id.to_string() + std::string(kExtension));
}

Uuid parse_conversation_id(std::string_view text) {
  try {
    return trelmont::uuid::parse(text);
  } catch (const trelmont::uuid::ParseError&) {
    throw InvalidConversationId(text);
  }
}

Manager::Manager(std::shared_ptr<trelmont::uuid::Source> uuid_source, const trelmont::clock::Clock* clock,
                 std::string home, trelmont::fsx::PrivateFolder folder, internal::pino::Logger logger)
    : ids_(std::move(uuid_source)),
      clock_(clock ? clock : &trelmont::clock::epoch),
      home_(std::move(home)),
      folder_(std::move(folder)),
      folder_identity_(identity_of(folder_)),
      logger_(std::move(logger)),
      cache_(kCacheCapacity) {}

platform::Task<std::shared_ptr<Manager>> Manager::open(std::shared_ptr<trelmont::uuid::Source> uuid_source,
                                                       const trelmont::clock::Clock* clock, std::string home,
                                                       std::optional<internal::pino::Logger> logger) {
  auto log = logger ? std::move(*logger)
                    : internal::pino::logger("conversation_manager", internal::pino::Level::Info,
                                             internal::pino::Transport::console());
  auto folder = co_await platform::run_blocking(
      [&] { return trelmont::fsx::open_product_folder(home, "tarnwick", {"conversations"}, true); });
  co_return std::make_shared<Manager>(std::move(uuid_source), clock, std::move(home), std::move(folder),
                                      std::move(log));
}

Manager::ConversationPtr Manager::new_conversation(std::string name, std::optional<std::string> description,
                                                   std::string cwd, bool web_search) {
  auto c = std::make_shared<Conversation>();
  c->id = ids_.v4();
  c->name = std::move(name);
  c->description = std::move(description);
  c->cwd = std::move(cwd);
  c->created_at = clock_->now();
  c->updated_at = clock_->now();
  c->web_search = web_search;
  c->clock = clock_;
  return c;
}

platform::Task<Manager::Loaded> Manager::try_load(Uuid id) {
  if (auto hit = cache_.get(id)) co_return Loaded{.conversation = *hit};
  const std::string name = id.to_string() + std::string(kExtension);
  StoredFile stored{folder_.fd(), name, folder_identity_ + "/" + name, conversation_file(home_, id)};
  if (!unreadable_.count(id)) {
    std::optional<Conversation> written =
        co_await platform::run_blocking([&stored] { return written_files().take(stored); });
    if (written) {
      auto conversation = std::make_shared<Conversation>(std::move(*written));
      cache_.set(conversation->id, conversation);
      co_return Loaded{.conversation = conversation};
    }
  }
  // One trip to the worker threads, for the read and the decoding, which both grow with the file: a
  // missing file is told by the read's own failure.
  std::optional<ConversationPtr> decoded;
  std::exception_ptr failure = co_await platform::failure_of(
      platform::run_blocking([&] { return decode(read_conversation_file(stored)); }), decoded);
  if (platform::failure_is_errno(failure, ENOENT)) co_return Loaded{.failure = failure, .missing = true};
  if (failure) {
    unreadable_.insert(id);
    Loaded refused{.failure = failure};
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      // Only the reason a refusal gives is kept; every other failure is told as it is.
      refused.refusal = trelmont::fsx::bounds::refusal_reason(e);
    }
    co_return refused;
  }
  ConversationPtr conversation = std::move(*decoded);
  unreadable_.erase(id);
  cache_.set(conversation->id, conversation);
  co_return Loaded{.conversation = conversation};
}

platform::Task<Manager::ConversationPtr> Manager::load(Uuid id) {
  Loaded loaded = co_await try_load(id);
  if (loaded.conversation) co_return loaded.conversation;
  const std::string path = conversation_file(home_, id);
  if (loaded.missing)
    co_await logger_.warn("Conversation with id '" + id.to_string() + "' does not exist at path '" + path +
                          "'");
  else
    co_await logger_.warn("Failed to load conversation from '" + path +
                          "': " + (loaded.refusal ? *loaded.refusal : failure_text(loaded.failure)));
  co_return nullptr;
}

platform::Task<std::vector<Uuid>> Manager::list() {
  const auto entries = co_await platform::run_blocking([this] { return folder_.entries(); });
  std::vector<Uuid> ids;
  for (const auto& entry : entries) {
    const auto& name = entry.name;
    if (name.size() <= 4 || !name.ends_with(kExtension)) continue;
    std::optional<Uuid> id;
    try {
      id = trelmont::uuid::parse(std::string_view(name).substr(0, name.size() - kExtension.size()));
    } catch (const trelmont::uuid::ParseError&) {
      // ignored: a file whose name is not a UUID holds no conversation
    }
    if (!id) continue;
    // A link (never followed) or a folder named like a conversation holds none: it is passed over without a
    // word and never opened; a load by its id still says why it is refused.
    if (entry.kind == trelmont::fsx::FileKind::SymLink || entry.kind == trelmont::fsx::FileKind::Directory)
      continue;
    if (entry.kind != trelmont::fsx::FileKind::Regular) {
      // A FIFO, a device or a socket in the place of a conversation was planted there.
      co_await logger_.warn("Failed to load conversation from '" +
                            trelmont::pathx::join(conversation_root(home_), name) + "': not a regular file");
      continue;
    }
    ids.push_back(*id);
  }
  co_return ids;
}

platform::Task<void> Manager::save(const Conversation& conversation) {
  if (unreadable_.count(conversation.id))
    throw ConversationFileUnreadable(conversation_file(home_, conversation.id));
  const std::string name = conversation.id.to_string() + std::string(kExtension);
  StoredFile stored{folder_.fd(), name, folder_identity_ + "/" + name,
                    conversation_file(home_, conversation.id)};
  // The file in one trip to the worker threads, written in pieces from a copy of the conversation taken
  // here, whose events share their immutable descriptions with the original: the text is never held whole,
  // and the event loop may add events meanwhile. The events the last save of the file wrote are copied
  // from that file's bytes (read while the new file is written beside it), so a save serialises only what
  // is new; the file is still written whole (its events sit inside the conversation's object, before its
  // times). The store's folder is held open while the save runs.
  co_await platform::run_blocking(
      [folder = folder_, stored = std::move(stored), snapshot = conversation]() mutable {
        write_conversation_file(stored, std::move(snapshot));
      });
}

platform::Task<void> Manager::barrier() { co_await trelmont::fsx::durability_barrier(); }

}  // namespace conversation
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
