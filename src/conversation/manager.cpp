#include "conversation/manager.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <list>
#include <mutex>

#include "platform/json_stream.hpp"
#include "trelmont/fsx/atomic.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/ostrane/layout.hpp"
#include "trelmont/pathx/pathx.hpp"

// The allocator's collection, present when the program is linked with mimalloc (the release executable).
extern "C" void mi_collect(bool force) __attribute__((weak));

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

std::optional<FileStamp> stamp_of(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{st.st_dev, st.st_ino, static_cast<std::uint64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                   static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

// The text each event of a conversation file was written as, by the event's place in the file (null for an
// event written in pieces, a large tool output). An event is immutable, so a later save of the same event
// object at the same place writes the same text: a save serialises only the events that are new since the
// last one, and writes the others from here.
using EventTexts = std::vector<std::shared_ptr<const std::string>>;

// The events of a conversation file sit two containers deep: in the conversation's object, in "events".
constexpr std::size_t kEventDepth = 2;
// A tool output larger than this is written in pieces from where it is, never held as text.
constexpr std::size_t kStreamedOutputBytes = std::size_t{64} << 10;
// An event whose text is larger than this is not kept (it is serialised again at the next save).
constexpr std::size_t kKeptTextBytes = std::size_t{1} << 20;

// What was last written to a file: the conversation, and the text of each of its events.
struct Written {
  std::shared_ptr<const Conversation> conversation;
  std::shared_ptr<const EventTexts> texts;
};

// What this process last wrote to each conversation file, kept while the file is as the write left it: the
// next load of that file (the next turn of a chat, by another agent and store) copies it instead of reading
// and decoding the whole file again, so a turn's load does not grow with the chat's history; and the next
// save of it writes the events saved before from their texts. The copy shares the events' immutable
// descriptions. Kept for the most recently written files, up to kWrittenBytes of file in all (held about
// twice: the events and their texts); a file larger than kWrittenFileBytes is not kept.
constexpr std::uint64_t kWrittenBytes = 32ULL << 20;
constexpr std::uint64_t kWrittenFileBytes = 8ULL << 20;

class WrittenFiles {
 public:
  // Called on a worker right after the write.
  void remember(const std::string& path, Conversation written, std::shared_ptr<const EventTexts> texts) {
    std::optional<FileStamp> stamp = stamp_of(path);
    std::lock_guard lock(mutex_);
    forget_locked(path);
    if (!stamp || stamp->size > kWrittenFileBytes) return;
    entries_.push_front(
        Entry{path, *stamp, {std::make_shared<const Conversation>(std::move(written)), std::move(texts)}});
    bytes_ += stamp->size;
    while (bytes_ > kWrittenBytes && !entries_.empty()) {
      bytes_ -= entries_.back().stamp.size;
      entries_.pop_back();
    }
  }

  // A copy of what was last written to `path` when the file is still as that write left it. On a worker.
  std::optional<Conversation> take(const std::string& path) {
    std::optional<FileStamp> stamp = stamp_of(path);
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->path != path) continue;
      if (!stamp || *stamp != it->stamp) {
        bytes_ -= it->stamp.size;
        entries_.erase(it);
        return std::nullopt;
      }
      entries_.splice(entries_.begin(), entries_, it);
      Conversation copy = *entries_.front().written.conversation;
      copy.clock = &clock_::epoch;  // as a conversation read from its file
      return copy;
    }
    return std::nullopt;
  }

  // What was last written to `path`, whatever the file holds now (the texts depend only on the events).
  std::optional<Written> last(const std::string& path) {
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries_)
      if (entry.path == path) return entry.written;
    return std::nullopt;
  }

 private:
  struct Entry {
    std::string path;
    FileStamp stamp;
    Written written;
  };
  void forget_locked(const std::string& path) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->path != path) continue;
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

// Writes the event at `index` of a conversation file and gives its text to keep: the text the last write of
// the file had for the same event at the same place, else the event serialised now (a large tool output is
// written in pieces and not kept).
std::shared_ptr<const std::string> write_event(const std::optional<Written>& last, std::size_t index,
                                               const event::Event& e, json::TextStream& w) {
  if (last && index < last->texts->size() && (*last->texts)[index] &&
      same_event(last->conversation->event_list[index], e)) {
    w.raw(*(*last->texts)[index]);
    return (*last->texts)[index];
  }
  if (const auto* output = e.desc().get_if<event::PostToolCall>();
      output && output->text.size() > kStreamedOutputBytes) {
    e.write_json(w);
    return nullptr;
  }
  std::string text;
  json::TextStream one([&text](std::string_view piece) { text += piece; }, true, kEventDepth);
  e.write_json(one);
  one.flush();
  w.raw(text);
  if (text.size() > kKeptTextBytes) return nullptr;
  return std::make_shared<const std::string>(std::move(text));
}

// Hands the memory the calling worker thread freed back to the system. Writing a conversation fills the
// worker's heap with the pieces of the whole file; a worker keeps freed pages for its own reuse, and as the
// saves grow with the history those pages made a long chat's resident size grow about twice as fast as its
// conversation file.
void release_freed_memory() {
  if (mi_collect != nullptr) mi_collect(true);
}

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

// Whether the failure is the operating system's "no such file or directory".
bool is_not_found(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const platform::OsError& os) {
    return os.code() == ENOENT;
  } catch (...) {
    return false;
  }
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

Manager::Manager(std::shared_ptr<trelmont::uuid::Source> uuid_source, const clock_::Clock* clock,
                 std::string home, internal::pino::Logger logger)
    : ids_(std::move(uuid_source)),
      clock_(clock ? clock : &clock_::epoch),
      home_(std::move(home)),
      logger_(std::move(logger)),
      cache_(kCacheCapacity) {}

platform::Task<std::shared_ptr<Manager>> Manager::open(std::shared_ptr<trelmont::uuid::Source> uuid_source,
                                                       const clock_::Clock* clock, std::string home,
                                                       std::optional<internal::pino::Logger> logger) {
  auto log = logger ? std::move(*logger)
                    : internal::pino::logger("conversation_manager", internal::pino::Level::Info,
                                             internal::pino::Transport::console());
  auto root = conversation_root(home);
  if (!co_await trelmont::fsx::exists(root)) co_await trelmont::fsx::make_directory(root, true, true);
  co_return std::make_shared<Manager>(std::move(uuid_source), clock, std::move(home), std::move(log));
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

platform::Task<Manager::ConversationPtr> Manager::load(Uuid id) {
  if (auto hit = cache_.get(id)) co_return *hit;
  auto path = conversation_file(home_, id);
  if (!unreadable_.count(id)) {
    std::optional<Conversation> written =
        co_await platform::run_blocking([path] { return written_files().take(path); });
    if (written) {
      auto conversation = std::make_shared<Conversation>(std::move(*written));
      cache_.set(conversation->id, conversation);
      co_return conversation;
    }
  }
  // The file is read first and its existence asked only when the read fails, so a load makes one trip to
  // the worker threads; the outcome is that of testing existence before reading.
  std::optional<std::string> text;
  std::exception_ptr failure;
  try {
    text = co_await trelmont::fsx::read_file(path);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (platform::is_cancellation(failure)) std::rethrow_exception(failure);
    bool missing = is_not_found(failure) || !co_await trelmont::fsx::exists(path);
    if (missing) {
      co_await logger_.warn("Conversation with id '" + id.to_string() + "' does not exist at path '" + path +
                            "'");
      co_return nullptr;
    }
  }
  ConversationPtr conversation;
  if (!failure) {
    try {
      conversation =
          std::make_shared<Conversation>(Conversation::from_json(json::parse(*text, json::kMaxDepth), {}));
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) {
    if (platform::is_cancellation(failure)) std::rethrow_exception(failure);
    unreadable_.insert(id);
    co_await logger_.warn("Failed to load conversation from '" + path + "': " + failure_text(failure));
    co_return nullptr;
  }
  unreadable_.erase(id);
  cache_.set(conversation->id, conversation);
  co_return conversation;
}

platform::Task<std::vector<Uuid>> Manager::list() {
  auto entries = co_await trelmont::fsx::list_directory(conversation_root(home_));
  std::vector<Uuid> ids;
  for (const auto& entry : entries) {
    const auto& name = entry.name;
    if (entry.kind != trelmont::fsx::FileKind::Regular || name.size() <= 4 || !name.ends_with(kExtension))
      continue;
    try {
      ids.push_back(trelmont::uuid::parse(std::string_view(name).substr(0, name.size() - kExtension.size())));
    } catch (const trelmont::uuid::ParseError&) {
      // ignored: a file whose name is not a UUID holds no conversation
    }
  }
  co_return ids;
}

platform::Task<void> Manager::save(const Conversation& conversation) {
  auto path = conversation_file(home_, conversation.id);
  if (unreadable_.count(conversation.id)) throw ConversationFileUnreadable(path);
  // The directory and the file in one trip to the worker threads. The file is written in pieces from a copy
  // of the conversation taken here, whose events share their immutable descriptions with the original: the
  // text is never held whole, and the event loop may add events meanwhile. The events the last save of the
  // file wrote are written from their kept texts, so a save serialises only what is new; the file is still
  // written whole (its events sit inside the conversation's object, before its times).
  co_await platform::run_blocking([path = std::move(path), snapshot = conversation]() mutable {
    trelmont::fsx::make_directory_blocking(trelmont::pathx::dirname(path), true, true);
    const std::optional<Written> last = written_files().last(path);
    auto texts = std::make_shared<EventTexts>();
    trelmont::fsx::write_record_streamed_blocking(
        path,
        [&](const trelmont::fsx::ContentSink& sink) {
          texts->clear();
          texts->reserve(snapshot.event_list.size());
          json::TextStream w(sink, true);
          snapshot.write_json(w, [&](std::size_t index, const event::Event& e, json::TextStream& out) {
            texts->push_back(write_event(last, index, e, out));
          });
          w.flush();
        },
        0644);
    written_files().remember(path, std::move(snapshot), std::move(texts));
    release_freed_memory();
  });
}

platform::Task<void> Manager::barrier() { co_await trelmont::fsx::durability_barrier(); }

}  // namespace conversation
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
