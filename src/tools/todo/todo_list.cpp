#include "tools/todo/todo_list.hpp"

#include <map>
#include <string_view>
#include <tuple>

#include "internal/jsonx/record.hpp"
#include "trelmont/clock/clock.hpp"
#include "trelmont/fsx/atomic.hpp"
#include "trelmont/fsx/atomic_at.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/project_folder.hpp"
#include "trelmont/fsx/read_bounds.hpp"
#include "trelmont/ostrane/layout.hpp"
#include "trelmont/pathx/pathx.hpp"
#include "trelmont/uuid/generator.hpp"
#include "trelmont/uuid/uuid.hpp"

// The items' JSON forms, members in write order. They are read by the hand-written readers below: those
// report a missing member as soon as its turn comes, before any later member's type.
namespace internal::jsonx {

namespace td = tools::todo;

template <>
struct RecordForm<td::Item> {
  using R = td::Item;
  static constexpr std::string_view name = "Item";
  // Only encoding is supplied, because reading goes through priority_from_json, which also accepts
  // the array form.
  struct PriorityForm {
    static boost::json::value encode(td::Priority p) { return td::to_json(p); }
  };
  struct StatusForm {
    static boost::json::value encode(td::Status s) { return td::to_json(s); }
  };
  // These names must match the keys that Item::from_json asks for, or a saved list could not be
  // loaded again.
  static constexpr auto fields = std::tuple{field("content", &R::content),
                                            field("created_at", &R::created_at),
                                            field("id", &R::id),
                                            field("notes", &R::notes),
                                            field<PriorityForm>("priority", &R::priority),
                                            field<StatusForm>("status", &R::status),
                                            field("updated_at", &R::updated_at)};
};

JSONX_RECORD_FORM(td::Items, field("todos", &R::todos), field("created_at", &R::created_at),
                  field("updated_at", &R::updated_at));

}  // namespace internal::jsonx

namespace tools::todo {

namespace json = platform::json;
using Path = std::vector<json::PathElement>;

// ---- enumerations ----

namespace {

// Indexed by the enumerator's integer value, so the order must follow the declaration of the enum.
// The strings also stand in saved files: renaming one makes existing files fail to decode.
constexpr const char* kPriorityNames[] = {"High", "Medium", "Low"};
constexpr const char* kStatusNames[] = {"Pending", "InProgress", "Completed"};

// The position of the matching name becomes the enumerator. For Priority both "Low" and ["Low"]
// match names[2] and give Priority::Low; array elements after the first are ignored.
template <class E, std::size_t N>
E enum_from_json(const json::value& v, const Path& path, const char* type, const char* const (&names)[N]) {
  // It throws on every call, so the code after a fail() runs only when its check passed.
  auto fail = [&](const std::string& message) -> void { throw json::DecodeError(message, path); };
  std::string name;
  if (v.is_string()) {
    name = std::string(v.get_string());
  } else if (v.is_array()) {
    const json::array& a = v.get_array();
    // The empty check has to come before a[0] is touched. The tests compare these messages letter
    // for letter, spelling included.
    if (a.empty()) fail(std::string("Missing tag in array[0] when derserializing ") + type);
    if (!a[0].is_string()) fail(std::string("Expected string tag at array[0] when derserializing ") + type);
    name = std::string(a[0].get_string());
  } else {
    fail(std::string("Expected string or array for tag in enum when derserializing ") + type);
  }
  // The comparison is exact, so "in_progress" does not match "InProgress" and ends in the error
  // below.
  for (std::size_t i = 0; i < N; ++i)
    if (name == names[i]) return static_cast<E>(i);
  fail("Unknown enum constructor " + name + " when deserializing " + type);
  // Not reached, since fail() throws; it only gives the function a return on every path.
  return E{};
}

// Works on a copy, so the caller can go on using its own path for the fields that follow.
Path extended(const Path& path, std::string key) {
  Path p = path;
  p.emplace_back(std::move(key));
  return p;
}

// The result refers into `v` and is valid only as long as `v` is.
const json::object& object_at(const json::value& v, const Path& path, const char* type) {
  if (!v.is_object()) throw json::DecodeError(json::expected_object(type), path);
  return v.get_object();
}

// A missing member is reported at the enclosing object's path with the key in the message, whereas
// text_at reports a wrong type at the member's own path.
const json::value& required(const json::object& o, const Path& path, const char* key) {
  const json::value* v = o.if_contains(key);
  if (!v) throw json::DecodeError(json::missing_field(key), path);
  return *v;
}

std::string text_at(const json::value& v, const Path& path, const char* key) {
  if (!v.is_string()) throw json::DecodeError(std::string(json::kExpectedString), extended(path, key));
  return std::string(v.get_string());
}

// With the carriage return in the set, lines that end in CRLF lose it when trimmed.
constexpr std::string_view kBlanks = " \t\r\n";

// Returns a view into the caller's text, not a copy. For " a " the first and last non-blank are
// both at 1, so the length is 1 - 1 + 1 = 1.
std::string_view trim(std::string_view s) {
  std::size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlanks) - b + 1);
}

std::string_view trim_start(std::string_view s) {
  std::size_t b = s.find_first_not_of(kBlanks);
  return b == std::string_view::npos ? std::string_view() : s.substr(b);
}

}  // namespace

json::value to_json(Priority p) { return kPriorityNames[static_cast<int>(p)]; }
json::value to_json(Status s) { return kStatusNames[static_cast<int>(s)]; }

Priority priority_from_json(const json::value& v, Path path) {
  return enum_from_json<Priority>(v, path, "Priority", kPriorityNames);
}
Status status_from_json(const json::value& v, Path path) {
  return enum_from_json<Status>(v, path, "Status", kStatusNames);
}

// ---- items ----

Item Item::make(std::string content, std::optional<std::string> notes, Priority priority, Status status,
                const std::string& timestamp, std::string id) {
  return Item{std::move(content), timestamp, std::move(id), std::move(notes), priority, status, timestamp};
}

Item Item::update(std::optional<std::string> new_content, std::optional<std::optional<std::string>> new_notes,
                  std::optional<Status> new_status, std::optional<Priority> new_priority,
                  const std::string& timestamp) const {
  Item out = *this;
  if (new_content) out.content = std::move(*new_content);
  // An unset outer optional keeps the old notes; a set outer one with an empty inner one removes
  // them.
  if (new_notes) out.notes = std::move(*new_notes);
  if (new_status) out.status = *new_status;
  if (new_priority) out.priority = *new_priority;
  out.updated_at = timestamp;
  return out;
}

json::value Item::to_json() const { return internal::jsonx::write_record(*this); }

// Members are checked one after the other and the first bad one ends the decoding, so the order of
// these lines decides which error is reported.
Item Item::from_json(const json::value& v, Path path) {
  const json::object& o = object_at(v, path, "Item");
  Item item;
  item.content = text_at(required(o, path, "content"), path, "content");
  item.created_at = text_at(required(o, path, "created_at"), path, "created_at");
  item.id = text_at(required(o, path, "id"), path, "id");
  // Notes may be left out, but a null is not the same as absent: it reaches text_at and is refused
  // as not being a string.
  if (const json::value* n = o.if_contains("notes")) item.notes = text_at(*n, path, "notes");
  item.priority = priority_from_json(required(o, path, "priority"), extended(path, "priority"));
  item.status = status_from_json(required(o, path, "status"), extended(path, "status"));
  item.updated_at = text_at(required(o, path, "updated_at"), path, "updated_at");
  return item;
}

json::value Items::to_json() const { return internal::jsonx::write_record(*this); }

Items Items::from_json(const json::value& v) {
  const Path root;
  const json::object& o = object_at(v, root, "Items");
  Items items;
  const json::value& todos = required(o, root, "todos");
  if (!todos.is_array()) throw json::DecodeError(std::string(json::kExpectedArray), {std::string("todos")});
  for (std::size_t i = 0; i < todos.get_array().size(); ++i)
    items.todos.push_back(Item::from_json(todos.get_array()[i], Path{std::string("todos"), i}));
  items.created_at = text_at(required(o, root, "created_at"), root, "created_at");
  items.updated_at = text_at(required(o, root, "updated_at"), root, "updated_at");
  return items;
}

// ---- text parsing ----

std::vector<std::string> extract_task_tags(std::string_view text) {
  constexpr std::string_view open = "<task>", close = "</task>";
  std::vector<std::string> out;
  std::optional<std::string> capture;
  for (std::size_t i = 0; i < text.size();) {
    // Near the end of the text substr returns fewer characters, so the comparison simply fails and
    // nothing is read past the end.
    if (text.substr(i, open.size()) == open) {
      // An opening marker inside a capture starts it afresh: "<task>a<task>b</task></task>" gives
      // only "b", and the second closing marker finds nothing to close.
      capture.emplace();
      i += open.size();
    } else if (text.substr(i, close.size()) == close) {
      if (capture) out.push_back(std::move(*capture));
      capture.reset();
      i += close.size();
    } else {
      if (capture) *capture += text[i];
      ++i;
    }
  }
  // A capture still open here is dropped, so an unclosed marker contributes no task.
  return out;
}

// Removes a single marker: "- - twice" becomes "- twice". Digits count only with a dot right after
// them, so "1.word" gives "word" while "7 seven" stays whole.
std::string remove_list_prefixes(std::string_view line) {
  if (!line.empty() && (line[0] == '-' || line[0] == '*')) return std::string(trim_start(line.substr(1)));
  std::size_t digits = 0;
  while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
  if (digits > 0 && digits < line.size() && line[digits] == '.')
    return std::string(trim_start(line.substr(digits + 1)));
  return std::string(line);
}

Items Items::parse(std::string_view content, Priority priority, const std::optional<std::string>& notes,
                   Config& config) {
  Items items;
  // One clock read serves both list stamps; each task below reads the clock again for its own.
  items.created_at = config.clock->now_str();
  items.updated_at = items.created_at;
  std::vector<std::string> tasks;
  std::vector<std::string> marked = extract_task_tags(content);
  // A single closed pair is enough to ignore all text outside the markers, even if the marked text
  // is blank: "<task> </task>\nsome text" gives an empty list.
  if (!marked.empty()) {
    for (const auto& m : marked)
      if (std::string_view t = trim(m); !t.empty()) tasks.emplace_back(t);
  } else {
    std::string_view rest = trim(content);
    while (!rest.empty()) {
      std::size_t nl = rest.find('\n');
      // On the last line `nl` is npos, and substr then takes everything that is left.
      std::string_view line = trim(rest.substr(0, nl));
      if (!line.empty()) {
        std::string task = remove_list_prefixes(line);
        // A line that was only a marker, such as "-" or "3.", is empty by now and makes no task.
        if (!task.empty()) tasks.push_back(std::move(task));
      }
      if (nl == std::string_view::npos) break;
      rest = rest.substr(nl + 1);
    }
  }
  for (auto& task : tasks) {
    std::string stamp = config.clock->now_str();
    items.todos.push_back(
        Item::make(std::move(task), notes, priority, Status::Pending, stamp, config.uuid()));
  }
  return items;
}

// ---- configuration ----

std::string Config::todo_file_path() const {
  // Worked out from cwd on each call; exclusive() uses the same string as its key, so lists with
  // equal paths share one gate.
  return trelmont::ostrane::product_artifact(trelmont::ostrane::suite_root_for_workspace_root(cwd),
                                             "tarnwick", "todos/current_session.json");
}

// The masks put the version digit 4 into `hi` and the variant digit 8 into `lo`. Neither touches
// the eight digits kept, which are the top 32 bits of `hi`: a first draw of 1 << 32 gives
// "00000001". The second draw does not show in the result but still advances the source.
std::string Config::uuid() {
  std::uint64_t hi = uuid_source->uint64();
  std::uint64_t lo = uuid_source->uint64();
  hi = (hi & ~std::uint64_t{0xF000}) | 0x4000;
  lo = (lo & ~(std::uint64_t{0xF} << 60)) | (std::uint64_t{0x8} << 60);
  return trelmont::uuid::Uuid{hi, lo}.to_string().substr(0, 8);
}

// ---- the list ----

Todo Todo::create(std::shared_ptr<trelmont::uuid::Source> uuid_source,
                  std::shared_ptr<const trelmont::clock::Clock> clock, std::string cwd) {
  // The default clock is a shared object that this list does not own, hence the deleter that does
  // nothing.
  if (!clock)
    clock = std::shared_ptr<const trelmont::clock::Clock>(&trelmont::clock::epoch,
                                                          [](const trelmont::clock::Clock*) {});
  Items items;
  items.created_at = clock->now_str();
  items.updated_at = clock->now_str();
  return Todo(Config{std::move(uuid_source), std::move(clock), std::move(cwd)}, std::move(items));
}

std::string Todo::now() const { return config_.clock->now_str(); }

// The list's file sits in the product folder of the working directory's suite, a project's checkout that
// a clone may carry with links: it is read and replaced beneath the folders walked without following a
// link (trelmont::fsx::RefusedEntry for one that is not used), and only as a regular file within the todo
// bound, opened without blocking.
platform::Task<void> Todo::load() {
  std::string path = config_.todo_file_path();
  // Nothing there (or no folder on the way to it) is no list yet; the save then says what stands there.
  if (!co_await trelmont::fsx::exists_quietly(path)) co_return;
  // Capturing by reference works because this coroutine stays suspended, with `path` in its frame,
  // until the blocking call is done.
  auto text = co_await platform::run_blocking([&] {
    constexpr auto kBound = trelmont::fsx::bounds::kTodoFileBytes;
    try {
      return trelmont::fsx::read_product_file_now(path, kBound, true);
    } catch (const platform::OsError& e) {
      // Errors that have a refusal reason become a RefusedEntry naming the path; any other error
      // goes on unchanged.
      auto reason = trelmont::fsx::bounds::refusal_reason(e);
      if (!reason) throw;
      throw trelmont::fsx::RefusedEntry(path, *reason);
    }
  });
  if (!text) co_return;
  // The new Items is built completely before the assignment, so an error in parsing or decoding
  // leaves items_ as it was.
  items_ = Items::from_json(json::parse(trelmont::fsx::as_text(std::move(*text))));
}

platform::Task<void> Todo::save() {
  std::string path = config_.todo_file_path();
  // Stamped before the text is made, so the file carries the time of this save. The stamp stays in
  // memory even if the write then fails.
  items_.updated_at = now();
  std::string bytes = json::write_pretty(items_.to_json());
  co_await platform::run_blocking([&] {
    // The folder is opened from cwd and the file replaced through its descriptor by base name
    // alone, so `folder` has to stay open until replace_at returns.
    auto folder = trelmont::fsx::open_product_folder(config_.cwd, "tarnwick", {"todos"}, true);
    trelmont::fsx::replace_at(folder.fd(), std::string(trelmont::pathx::basename(path)), bytes, 0644, path);
  });
}

// Not re-entrant: with one permit per file, a body that calls exclusive() for the same file would
// wait for itself.
platform::Task<void> Todo::exclusive(std::function<platform::Task<void>()> body) {
  // One permit per file, for every list of the process (all on the event loop, so the map needs no lock).
  static std::map<std::string, std::shared_ptr<platform::Semaphore>> gates;
  std::shared_ptr<platform::Semaphore>& gate = gates[config_.todo_file_path()];
  if (!gate) gate = std::make_shared<platform::Semaphore>(1);
  // The coroutine keeps its own share of the semaphore while it waits and while the body runs.
  std::shared_ptr<platform::Semaphore> held = gate;
  // The permit is a local of this coroutine, so it is held until body() has finished or thrown.
  auto permit = co_await held->acquire_permit();
  co_await body();
}

// Returns the first exact match. The index is good only until load() or parse() replaces the list.
std::optional<std::size_t> Todo::find(std::string_view id) const {
  for (std::size_t i = 0; i < items_.todos.size(); ++i)
    if (items_.todos[i].id == id) return i;
  return std::nullopt;
}

void Todo::update_task(std::size_t index, Item item) {
  // at() throws for an index out of range, before the list or its stamp has changed.
  items_.todos.at(index) = std::move(item);
  items_.updated_at = now();
}

Item Todo::add_task(std::string_view content, Status status, Priority priority,
                    std::optional<std::string> notes) {
  std::vector<std::string> marked = extract_task_tags(content);
  // Only the first marked text is used. Without markers the content stays whole, with its blanks,
  // line breaks and list prefixes, unlike in Items::parse.
  std::string task = marked.empty() ? std::string(content) : std::move(marked.front());
  std::string stamp = now();
  Item item = Item::make(std::move(task), std::move(notes), priority, status, stamp, config_.uuid());
  items_.todos.push_back(item);
  // A second clock read, so the list's stamp can be later than that of the item just added.
  items_.updated_at = now();
  return item;
}

void Todo::parse(std::string_view content, Priority priority, const std::optional<std::string>& notes) {
  // Replaces everything, created_at included; the old list is still in the file until the next
  // save().
  items_ = Items::parse(content, priority, notes, config_);
}

}  // namespace tools::todo
