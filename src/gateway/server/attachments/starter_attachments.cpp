/*
 * Carries files that chat messages bring into a run's workspace and records the outcome in the
 * run's JSON input. ThreadAttachmentTable pools attachments per thread; later the run input names
 * the ones to have, and materialize_starter_attachments_for_workspace passes each new one to a
 * fetcher, extracts text and writes two manifests. The Feishu download streams into the same
 * folder through a temporary file. Merging, the table and materialisation share one identity, the
 * id or else the url, so they agree on what a duplicate is. A download reported as failed, or a
 * failed write of the file itself, becomes an "unresolved" entry with a note, and the remaining
 * attachments still get their turn.
 */
#include "gateway/server/attachments/starter_attachments.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <charconv>
#include <list>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "channels/feishu/account.hpp"
#include "channels/feishu/client.hpp"
#include "gateway/server/chat/channel_state.hpp"
#include "job/proposal/intake.hpp"
#include "platform/error.hpp"
#include "platform/http/client.hpp"
#include "platform/json/value.hpp"
#include "platform/text/utf.hpp"
#include "trelmont/fsx/atomic_at.hpp"
#include "trelmont/fsx/beneath.hpp"
#include "trelmont/fsx/project_folder.hpp"
#include "trelmont/fsx/read_bounds.hpp"
#include "trelmont/fsx/sys.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace gateway::server {

namespace json = boost::json;
namespace ai = internal::attachment_ingestion;
using job::E2EStarterAttachment;

namespace {

// The id when not blank, else the url; used as it is (untrimmed).
const std::string& identity_of(const std::string& id, const std::string& url) {
  // The result refers to one of the two arguments, so it must not outlive them; entry_key below
  // returns a copy instead.
  return platform::utf::is_blank(id) ? url : id;
}

}  // namespace

std::string thread_attachment_key(const std::string& channel_id, const std::string& account_id,
                                  const channel::Message& message) {
  // With channel "feishu", account "main", chat "c1" and thread " t9 " the key is
  // "feishu:main:c1:t9". A blank thread id ends it in ":chat", so messages outside a thread share
  // one entry per chat.
  std::string key = channel_id + ":" + account_id + ":" + message.chat_id + ":";
  std::string thread = message.thread_id ? platform::utf::trimmed(*message.thread_id) : std::string();
  return key + (thread.empty() ? std::string("chat") : thread);
}

std::vector<E2EStarterAttachment> starter_attachments_from_channel(
    const std::vector<channel::Attachment>& attachments, const std::string& message_id) {
  // Blankness is only a test here: an id that is not blank is stored untrimmed.
  std::optional<std::string> carrier;
  if (!platform::utf::is_blank(message_id)) carrier = message_id;
  std::vector<E2EStarterAttachment> out;
  out.reserve(attachments.size());
  for (const channel::Attachment& a : attachments) {
    std::optional<std::int32_t> size;
    // A size that does not fit 32 bits is left absent rather than wrapped: 2147483647 is kept,
    // 3000000000 is not. The Feishu download does not consult this value; it counts the bytes it
    // receives.
    if (a.size && *a.size >= INT32_MIN && *a.size <= INT32_MAX) size = static_cast<std::int32_t>(*a.size);
    out.push_back(E2EStarterAttachment{a.id, a.mime_type, a.url, a.filename, size, carrier});
  }
  return out;
}

std::string attachment_artifact_name(std::string_view id) {
  std::string out(id);
  // Replacement is byte for byte, so the length stays the same and "a/b" becomes "a_b". The cast
  // matters where char is signed: bytes of 0x80 and above would otherwise compare below 0x20, and
  // UTF-8 text would be turned into underscores.
  for (char& c : out)
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '_';
  return out;
}

std::vector<E2EStarterAttachment> merge_starter_attachments(const std::vector<E2EStarterAttachment>& first,
                                                            const std::vector<E2EStarterAttachment>& second) {
  std::vector<E2EStarterAttachment> out;
  std::unordered_set<std::string> seen;
  // The order of the arguments decides which record survives: {A, B} merged with {B, C} gives A,
  // B, C with B as `first` had it. Attachments with neither id nor url share the empty identity,
  // so one of them remains.
  for (const auto* list : {&first, &second})
    for (const E2EStarterAttachment& a : *list)
      if (seen.insert(identity_of(a.id, a.url)).second) out.push_back(a);
  return out;
}

// ---- per-thread memory ----

struct ThreadAttachmentTable::Impl {
  std::size_t max_per_thread;
  std::size_t max_threads;
  // Keys, least recently updated first; each entry points at its place in the list.
  std::list<std::string> order;
  struct Entry {
    std::vector<E2EStarterAttachment> attachments;
    // List iterators stay valid while other elements come and go, so an entry can be unlinked from
    // the order without a search.
    std::list<std::string>::iterator place;
  };
  // Holds exactly the keys that are in `order`, each once. Code that adds or removes a key has to
  // change both.
  std::unordered_map<std::string, Entry> entries;
};

ThreadAttachmentTable::ThreadAttachmentTable(std::size_t max_per_thread, std::size_t max_threads)
    : impl_(std::make_unique<Impl>()) {
  impl_->max_per_thread = max_per_thread;
  impl_->max_threads = max_threads;
}

// Defined here because Impl is complete only in this file, and unique_ptr needs the complete type
// to destroy it.
ThreadAttachmentTable::~ThreadAttachmentTable() = default;

void ThreadAttachmentTable::remember(const std::string& channel_id, const std::string& account_id,
                                     const channel::Message& message) {
  // The return comes before the order is touched, so a message without attachments does not make
  // its thread count as recently updated either.
  if (message.attachments.empty()) return;
  std::string key = thread_attachment_key(channel_id, account_id, message);
  auto found = impl_->entries.find(key);
  std::vector<E2EStarterAttachment> stored;
  if (found != impl_->entries.end()) {
    // The entry is taken out whole and put back at the end of the order, which is what keeps the
    // list sorted by last update. Taking it out before the size check below also means that
    // updating a known thread in a full table pushes no other thread out.
    stored = std::move(found->second.attachments);
    impl_->order.erase(found->second.place);
    impl_->entries.erase(found);
  }
  std::vector<E2EStarterAttachment> merged =
      merge_starter_attachments(stored, starter_attachments_from_channel(message.attachments, message.id));
  // The front holds the oldest files: with a limit of 20 and 23 merged, the first 3 go. A file
  // sent again keeps its old position and its first message id, because the stored list is merged
  // first.
  if (merged.size() > impl_->max_per_thread)
    merged.erase(merged.begin(), merged.end() - static_cast<std::ptrdiff_t>(impl_->max_per_thread));
  // Must come before the loop: with a limit of 0 its condition would hold even for an empty table,
  // and front() on an empty list is undefined.
  if (impl_->max_threads == 0) return;
  // Makes room for one entry, so the table ends at the limit at most. The map entry is erased
  // first because the key passed to it lives in the list element that pop_front destroys.
  while (impl_->entries.size() >= impl_->max_threads) {
    impl_->entries.erase(impl_->order.front());
    impl_->order.pop_front();
  }
  // The list takes a copy of the key before the next line moves it into the map.
  auto place = impl_->order.insert(impl_->order.end(), key);
  impl_->entries.emplace(std::move(key), Impl::Entry{std::move(merged), place});
}

std::vector<E2EStarterAttachment> ThreadAttachmentTable::entry(const std::string& key) const {
  // The caller gets a copy, which later updates do not change. Reading leaves the order alone, so
  // a thread that is read but not updated still ages.
  auto found = impl_->entries.find(key);
  return found == impl_->entries.end() ? std::vector<E2EStarterAttachment>{} : found->second.attachments;
}

std::vector<E2EStarterAttachment> ThreadAttachmentTable::starter_attachments(
    const std::string& channel_id, const std::string& account_id, const channel::Message& message) const {
  // Remembered files come first, so a file repeated in this message keeps its remembered record.
  // The per-thread limit is not applied to the result: 20 remembered and 3 new files give 23.
  return merge_starter_attachments(entry(thread_attachment_key(channel_id, account_id, message)),
                                   starter_attachments_from_channel(message.attachments, message.id));
}

std::size_t ThreadAttachmentTable::thread_count() const { return impl_->entries.size(); }

// ---- run input ----

std::optional<std::string> intake_string_field(const std::optional<json::value>& input,
                                               std::string_view key) {
  if (!input || !input->is_object()) return std::nullopt;
  const json::value* v = input->as_object().if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  std::string text = platform::utf::trimmed(std::string_view(v->as_string()));
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> feishu_resource_type_for_attachment(const E2EStarterAttachment& attachment) {
  for (const char* type : {"file", "image", "audio", "video"})
    if (attachment.url.starts_with(std::string("feishu://") + type + "/")) return std::string(type);
  return std::nullopt;
}

namespace {

// Decodes all or nothing: when from_json throws for one element, those already decoded are dropped
// too, so callers do not see a partial list. T needs a static from_json that reports a bad element
// by a std::exception.
template <class T>
std::vector<T> decode_list(const std::optional<json::value>& input, std::string_view key) {
  if (!input || !input->is_object()) return {};
  const json::value* v = input->as_object().if_contains(key);
  if (v == nullptr || !v->is_array()) return {};
  std::vector<T> out;
  try {
    for (const json::value& element : v->as_array()) out.push_back(T::from_json(element));
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

// Returns a copy, so the caller's input stays as it was. An absent or non-object input gives an
// empty object, which is why the merge below has an object to write to in every case.
json::object members_of(const std::optional<json::value>& input) {
  if (input && input->is_object()) return input->as_object();
  return {};
}

}  // namespace

std::vector<E2EStarterAttachment> starter_attachments_from_input(const std::optional<json::value>& input) {
  return decode_list<E2EStarterAttachment>(input, "starter_attachments");
}

std::vector<ai::MaterializedStarterAttachment> materialized_starter_attachments_from_input(
    const std::optional<json::value>& input) {
  return decode_list<ai::MaterializedStarterAttachment>(input, "materialized_starter_attachments");
}

json::value merge_materialized_starter_attachments_into_input(
    const std::optional<json::value>& input, const std::string& workspace_root,
    const std::vector<ai::MaterializedStarterAttachment>& entries) {
  // The list replaces the one already in the input, it does not extend it. Callers therefore pass
  // the full set, earlier entries included, as the materialisation does.
  json::object out = members_of(input);
  json::array list;
  for (const auto& e : entries) list.push_back(e.to_json());
  out["materialized_starter_attachments"] = std::move(list);
  out["starter_attachment_manifest_path"] = ai::starter_attachment_manifest_json_path(workspace_root);
  out["starter_attachment_manifest_markdown_path"] =
      ai::starter_attachment_manifest_markdown_path(workspace_root);
  return out;
}

// ---- materialisation ----

namespace {

// Used for requested attachments and for recorded entries (with their source_url), so that the two
// can be matched.
std::string entry_key(const std::string& id, const std::string& url) { return identity_of(id, url); }

// The entry has neither a saved path nor a text path; the note says why. The size is the one the
// attachment declared.
ai::MaterializedStarterAttachment unresolved(const E2EStarterAttachment& a, std::string mime_type,
                                             std::string note) {
  return ai::MaterializedStarterAttachment::make(a.id, std::move(mime_type), a.url, a.filename, std::nullopt,
                                                 std::nullopt, "unresolved", std::move(note), a.size);
}

// Whether the saved path names one entry directly inside the starter-attachment directory. What the entry
// is does not matter: it is made beneath the folder's descriptor, never following a link.
bool one_entry_of(const std::string& dir, const std::string& path) {
  // The comparison is textual, so both paths must be spelled from the same root. For the directory
  // "/w/s", "/w/s/a.txt" passes and "/w/s/sub/a.txt" does not.
  if (trelmont::pathx::dirname(path) != dir) return false;
  std::string name(trelmont::pathx::basename(path));
  // "." and ".." name folders rather than an entry, and a NUL byte would end the name early in a
  // system call.
  return !name.empty() && name != "." && name != ".." && name.find('\0') == std::string::npos;
}

std::string write_failure(const std::exception& e);
// An exception_ptr can be read only by rethrowing it. It must not be null, so callers test it
// first; an exception not derived from std::exception passes through to the caller.
std::string write_failure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return write_failure(e);
  }
}
std::string write_failure(const std::exception& e) {
  return "Failed to write starter attachment: " + platform::error_text(e);
}

// For the files that accompany an attachment, the extracted text and the manifests: losing one
// does not make the attachment unresolved or stop the run.
platform::Task<void> save_ignoring_failure(trelmont::fsx::PrivateFolder folder, std::string name,
                                           std::string bytes, std::string shown) {
  (void)co_await platform::failure_of(
      save_starter_attachment_entry(std::move(folder), std::move(name), std::move(bytes), std::move(shown)));
}

std::string entry_name(const std::string& path) { return std::string(trelmont::pathx::basename(path)); }

}  // namespace

platform::Task<trelmont::fsx::PrivateFolder> open_starter_attachment_folder(std::string workspace_root,
                                                                            bool create) {
  // The lambda's references point at the parameters, which are taken by value and so live in the
  // coroutine's frame across the suspension. The same holds for the two functions below.
  co_return co_await platform::run_blocking([&] {
    return trelmont::fsx::open_product_folder(workspace_root, "tarnwick", {"starter_attachments"}, create);
  });
}

platform::Task<std::string> read_starter_attachment_entry(trelmont::fsx::PrivateFolder folder,
                                                          std::string name, std::uint64_t max_bytes,
                                                          std::string shown) {
  co_return co_await platform::run_blocking([&] {
    struct stat st{};
    trelmont::fsx::File file = folder.open_record(name, O_RDONLY, 0600, false, &st);
    // A file past the bound is refused before any of it is read.
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
      throw trelmont::fsx::bounds::larger_than(shown, max_bytes);
    // The bound is passed again because the file may grow after its size was taken. A file of
    // exactly max_bytes is accepted.
    return trelmont::fsx::read_descriptor(file.fd(), shown, max_bytes);
  });
}

platform::Task<void> save_starter_attachment_entry(trelmont::fsx::PrivateFolder folder, std::string name,
                                                   std::string bytes, std::string shown) {
  co_await platform::run_blocking_void(
      [&] { trelmont::fsx::replace_at(folder.fd(), name, bytes, std::nullopt, shown); });
}

// Attachments are handled one after another, so a fetch starts when the one before is done. What
// the fetcher or the PDF extraction throws is not caught here and ends the call before the
// manifests are written.
platform::Task<std::optional<json::value>> materialize_starter_attachments_for_workspace(
    std::string workspace_root, std::optional<json::value> input, StarterAttachmentFetcher fetcher,
    internal::pdf_ocr::Runner pdf_runner) {
  std::vector<E2EStarterAttachment> attachments = starter_attachments_from_input(input);
  // Returns before the folder is opened, so a run without attachments creates no directory.
  if (attachments.empty()) co_return input;
  const std::string dir = ai::starter_attachment_dir(workspace_root);
  // Everything below is made beneath this descriptor. A folder that cannot be had fails each attachment
  // with its reason (for a refused one "<path> is left alone: <why>"), and the run goes on without them.
  std::optional<trelmont::fsx::PrivateFolder> opened;
  // The loop tests `refused` before it dereferences `opened`; keep that order, since there is no
  // folder to use when opening failed.
  const std::exception_ptr refused =
      co_await platform::failure_of(open_starter_attachment_folder(workspace_root, true), opened);

  std::vector<ai::MaterializedStarterAttachment> entries;
  std::unordered_set<std::string> keys;
  // Earlier entries are carried over and their identities claimed, whatever their status. An
  // attachment recorded as "unresolved" is therefore not fetched again while its entry stays in
  // the input.
  for (ai::MaterializedStarterAttachment& e : materialized_starter_attachments_from_input(input))
    if (keys.insert(entry_key(e.id, e.source_url)).second) entries.push_back(std::move(e));

  for (const E2EStarterAttachment& a : attachments) {
    // Skips what is already recorded as well as a second mention within this input. The identity
    // is claimed before any work, so a duplicate of a failed attachment is not tried either.
    if (!keys.insert(entry_key(a.id, a.url)).second) continue;
    std::string saved = ai::starter_attachment_saved_path(workspace_root, a.id, a.filename);
    // The path is built from the attachment's id and filename, so it is checked before the fetcher
    // receives a destination.
    if (!one_entry_of(dir, saved)) {
      entries.push_back(unresolved(
          a, a.mime_type, "Refused starter attachment path outside the starter attachment directory"));
      continue;
    }
    if (refused) {
      entries.push_back(unresolved(a, a.mime_type, write_failure(refused)));
      continue;
    }
    const trelmont::fsx::PrivateFolder& folder = *opened;
    const std::string name = entry_name(saved);
    StarterAttachmentFetch fetched =
        co_await fetcher(a, input, StarterAttachmentDestination{folder, name, saved});
    // The string alternative is the fetcher's reason, taken over as the note without change.
    if (auto* note = std::get_if<std::string>(&fetched)) {
      entries.push_back(unresolved(a, a.mime_type, std::move(*note)));
      continue;
    }
    FetchedStarterAttachment& got = std::get<FetchedStarterAttachment>(fetched);
    // The downloaded type wins over the declared one and also decides how text is extracted: a
    // file declared "application/octet-stream" but served as "text/plain" is classified by
    // "text/plain".
    std::string mime = got.content_type ? *got.content_type : a.mime_type;
    // The bytes are held once: handed over to the write unless the text extraction still needs them.
    const bool text_like = ai::attachment_is_text_like(mime, a.filename);
    // Brings both kinds of fetch to the same state: the file is on disk, and `got.bytes` holds its
    // content if it is text-like. A file the fetcher saved is read back just for that case. A
    // failed read-back, such as a text file past the read bound, leaves the entry unresolved like
    // a failed write.
    if (auto failure = co_await platform::failure_of([&]() -> platform::Task<void> {
          if (got.saved) {
            if (text_like)
              got.bytes = co_await read_starter_attachment_entry(
                  folder, name, trelmont::fsx::bounds::kAttachmentBytes, saved);
          } else {
            co_await save_starter_attachment_entry(folder, name, text_like ? got.bytes : std::move(got.bytes),
                                                   saved);
          }
        })) {
      entries.push_back(unresolved(a, mime, write_failure(failure)));
      continue;
    }
    std::optional<std::string> text_path;
    std::optional<std::string> note;
    std::string extracted = ai::starter_attachment_extracted_text_path(saved);
    if (text_like) {
      // A text-like file that is not valid UTF-8 still counts as materialized, with its saved path
      // but without a text path or a note.
      if (platform::utf::is_valid(got.bytes)) {
        std::string text = std::move(got.bytes);
        co_await save_ignoring_failure(folder, entry_name(extracted), std::move(text), extracted);
        text_path = extracted;
      }
    } else if (ai::attachment_is_pdf(mime, a.filename)) {
      // The PDF tools are children that take paths: they read the file and write the text and the OCR pages
      // by path. That is enough here: the folder and each folder above it from `.ostrane` on were just
      // walked without following a link and are this user's, so no link a project carries leads them
      // elsewhere, and only this user could change the folders meanwhile.
      internal::pdf_ocr::Extraction x =
          co_await internal::pdf_ocr::extract_text_from_pdf(saved, extracted, dir, pdf_runner);
      text_path = x.text_path;
      note = x.note;
    }
    // "materialized" says that the file was saved, not that text was found; the text path and the
    // note carry the result of the extraction.
    entries.push_back(ai::MaterializedStarterAttachment::make(a.id, mime, a.url, a.filename, saved, text_path,
                                                              "materialized", note, a.size));
  }

  // The manifests list carried-over entries along with new ones, so each run rewrites them in
  // full. Without a folder they are skipped, yet the returned input still receives the entries
  // with their reasons.
  if (opened) {
    json::array manifest;
    for (const auto& e : entries) manifest.push_back(e.to_json());
    const std::string manifest_json = ai::starter_attachment_manifest_json_path(workspace_root);
    const std::string manifest_markdown = ai::starter_attachment_manifest_markdown_path(workspace_root);
    co_await save_ignoring_failure(*opened, entry_name(manifest_json), platform::json::write(manifest),
                                   manifest_json);
    co_await save_ignoring_failure(*opened, entry_name(manifest_markdown),
                                   ai::render_materialized_attachment_manifest(entries), manifest_markdown);
  }
  co_return merge_materialized_starter_attachments_into_input(input, workspace_root, entries);
}

// ---- Feishu downloads ----

std::optional<json::value> feishu_account_config_json(const ChannelStateStore& store,
                                                      const std::string& channel_id,
                                                      const std::string& account_id) {
  // The store is asked whether it has the channel before its state is requested, so
  // ensure_channel_state is not reached for an absent one.
  if (channel_id != "feishu" || !store.contains(channel_id)) return std::nullopt;
  for (const PersistedChannelAccount& account : store.ensure_channel_state(channel_id).accounts)
    if (account.account_id == account_id) return account.config;
  return std::nullopt;
}

namespace {

// A file written in pieces on the worker pool: a temporary made beneath the destination folder's descriptor
// and renamed over the destination's name when closed and kept; removed again otherwise.
class Spool {
 public:
  // Call open() first, then write() one piece at a time, then close_and_keep(). Leaving the scope
  // before the last has succeeded discards what was written.
  explicit Spool(StarterAttachmentDestination destination) : to_(std::move(destination)) {}
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;
  ~Spool() {
    // A destructor cannot co_await, so this cleanup runs directly on the current thread and
    // ignores errors. The flags limit the unlink to a temporary that was really made and has not
    // been renamed.
    if (fd_ >= 0) ::close(fd_);
    if (opened_ && !kept_ && to_.folder) ::unlinkat(to_.folder.fd(), temporary_.c_str(), 0);
  }
  platform::Task<void> open() {
    fd_ = co_await platform::run_blocking([this] {
      return trelmont::fsx::create_temporary_at(to_.folder.fd(), to_.name, 0644, temporary_, to_.path);
    });
    // Set after the creation succeeded, so a failed open leaves the destructor nothing to remove.
    opened_ = true;
  }
  platform::Task<void> write(std::string bytes) {
    // The job owns the bytes and a copy of the descriptor number, so it depends on neither the
    // caller's buffer nor this object.
    co_await platform::run_blocking_void(
        [fd = fd_, bytes = std::move(bytes)] { trelmont::fsx::sys::write_fully(fd, bytes); });
  }
  platform::Task<void> close_and_keep() {
    // The descriptor is given up before the close, so that the destructor does not close the same
    // number again if closing throws; by then it could belong to another file.
    int fd = std::exchange(fd_, -1);
    co_await platform::run_blocking_void([this, fd] {
      // Closing comes before the rename because a delayed write error may surface here, and then
      // the destination's name is left untouched. `kept_` is set last, so a failed close or rename
      // still gets the temporary removed.
      trelmont::fsx::sys::close_or_throw(fd, to_.path);
      to_.folder.rename(temporary_, to_.name);
    });
    kept_ = true;
  }

 private:
  StarterAttachmentDestination to_;
  std::string temporary_;
  int fd_ = -1;
  bool opened_ = false;
  bool kept_ = false;
};

}  // namespace

platform::Task<StarterAttachmentFetch> fetch_feishu_starter_attachment(
    json::value account_config, std::string message_id, std::string file_key, std::string resource_type,
    StarterAttachmentDestination destination, StarterAttachmentSettings settings) {
  namespace feishu = channels::feishu;
  namespace http = platform::http;
  feishu::FeishuClient client(feishu::get_feishu_config(account_config));
  channel::Result<std::string> token = co_await client.load_tenant_access_token();
  // Without a token the reason is returned as the note, before a request is made or a file
  // created.
  if (!token.ok()) co_return token.error().debug();

  std::string target = "/open-apis/im/v1/messages/" + feishu::percent_encode(message_id) + "/resources/" +
                       feishu::percent_encode(file_key) + "?type=" + feishu::percent_encode(resource_type);
  // Used both for an announced and for a counted excess. With the default setting the number shown
  // is 50 << 20 = 52428800.
  const std::string too_large = "Starter attachment " + file_key + " is larger than the limit of " +
                                std::to_string(settings.max_bytes) + " bytes";
  std::string failure;
  // Caught by hand: the body answers with co_return along the way.
  try {
    http::ClientOptions options;
    options.connect_timeout_ms = settings.connect_timeout_ms;
    options.read_timeout_ms = settings.read_timeout_ms;
    options.max_body_bytes = settings.max_bytes;
    options.idle_timeout_ms = 0;
    http::Client http_client(feishu::feishu_base_url(client.config().domain),
                             {{"Authorization", "Bearer " + token.value()}, {"Connection", "close"}},
                             options);
    http::Response response = co_await http_client.request(http::Method::Get, target);
    int status = response.status();
    std::optional<std::string> content_type;
    if (auto type = response.header("content-type")) {
      std::string_view t = *type;
      // "text/plain; charset=utf-8" becomes "text/plain"; without a semicolon find gives npos and
      // the whole value is taken. An empty result is reset so that the caller falls back to the
      // declared type.
      content_type = platform::utf::trimmed(t.substr(0, t.find(';')));
      if (content_type->empty()) content_type.reset();
    }
    if (status < 200 || status > 299) {
      // At most 4096 bytes of the error body go into the note. They are decoded leniently because
      // the cut may fall inside a character.
      std::string body = co_await response.read_some(4096);
      co_return channel::ChannelError::connection_failed(
          "Feishu resource API error " + std::to_string(status) + ": " + platform::utf::decode_lossy(body))
          .debug();
    }
    // An announced length past the bound is refused before anything is read.
    if (auto length = response.header("content-length")) {
      std::uint64_t announced = 0;
      auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), announced);
      // The header counts only if all of it parses as a number: "52428801" is refused at the
      // default limit, while "12x" is ignored and left to the count in the loop below.
      if (error == std::errc() && end == length->data() + length->size() && announced > settings.max_bytes)
        co_return too_large;
    }
    // Created after the status and length checks, so a refused response leaves no temporary. It
    // lives inside the try block, so each early return and exception below runs its cleanup.
    Spool spool(std::move(destination));
    std::optional<std::string> write_error;
    try {
      co_await spool.open();
    } catch (const platform::OsError& e) {
      co_return write_failure(e);
    }
    std::size_t total = 0;
    for (;;) {
      std::string chunk = co_await response.read_some(std::size_t{1} << 20);
      if (chunk.empty()) break;
      // Counted before the write, so the temporary does not grow past the limit. The count is
      // needed even after the header check, since a response may announce no length.
      total += chunk.size();
      if (total > settings.max_bytes) co_return too_large;
      try {
        co_await spool.write(std::move(chunk));
      } catch (const platform::OsError& e) {
        write_error = write_failure(e);
      }
      if (write_error) co_return *write_error;
    }
    try {
      // Reached when the body has ended, so an interrupted download does not replace an existing
      // file of that name.
      co_await spool.close_and_keep();
    } catch (const platform::OsError& e) {
      write_error = write_failure(e);
    }
    if (write_error) co_return *write_error;
    http_client.close();
    // Empty bytes with `saved` set tell the materialisation to skip its own write and to read the
    // file back if it needs the text.
    co_return FetchedStarterAttachment{std::string(), content_type, true};
  } catch (const std::exception& e) {
    // Cancellation has to travel on to whoever awaits this task; turned into a note, it would look
    // like a failed download and the run would continue with the next attachment.
    if (platform::is_cancellation(std::current_exception())) throw;
    failure = platform::error_text(e);
  }
  co_return channel::ChannelError::connection_failed("Failed to download Feishu message resource: " + failure)
      .debug();
}

}  // namespace gateway::server
