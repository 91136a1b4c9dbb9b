/*
 * Reads journal entries leniently, matches receipts to commands by id, and writes large JSON
 * documents as indented text in pieces. The entry views borrow their payloads from the parsed
 * arrays and are copied into objects of their own only when materialized. On the writing side, a
 * pull-style view emits one document whose long lists come from item sources, and a second writer
 * places such views, or text already written, as members of an outer object. Both writers append
 * to the caller's string until they return false, so they are read once, from front to back.
 */
#include "scrivel/journal/entries.hpp"

#include "platform/json/stream.hpp"
#include "scrivel/journal/json.hpp"
#include "scrivel/journal/record_forms.hpp"

namespace json = platform::json;

namespace scrivel {

using internal::jsonx::lenient_field;
using internal::jsonx::lenient_view;
using journal_forms::CommandRecord;
using journal_forms::JournalLine;
using journal_forms::RuntimeReceipt;

namespace {

// One static object, so a view may keep a pointer to it as the payload of a malformed entry and be
// dereferenced without a null check.
const json::object& no_object() {
  static const json::object none;
  return none;
}

}  // namespace

// The result points into the object and lasts only as long as that member; a missing member, one
// of another type and an empty string all look the same.
std::string_view json_string_member(const json::object& object, std::string_view key) {
  const auto* member = object.if_contains(key);
  return member != nullptr && member->is_string() ? std::string_view(member->get_string())
                                                  : std::string_view();
}

const json::object* json_object_member(const json::object& object, std::string_view key) {
  const auto* member = object.if_contains(key);
  return member != nullptr ? member->if_object() : nullptr;
}

const json::array* json_array_member(const json::object& object, std::string_view key) {
  const auto* member = object.if_contains(key);
  return member != nullptr ? member->if_array() : nullptr;
}

// The entry's own id wins; only when it is absent or empty is the one in command.packet used.
std::string_view command_entry_id_view(const json::object& entry) {
  auto id = lenient_view<&CommandRecord::command_id>(entry).value_or("");
  if (!id.empty()) return id;
  const auto* command = lenient_view<&CommandRecord::command>(entry).value_or(nullptr);
  const auto* packet = command ? json_object_member(*command, "packet") : nullptr;
  return packet ? json_string_member(*packet, "command_id") : std::string_view();
}

void put_command_entry(json::object& out, const JournalEntryView& entry, const JournalEntryView* receipt) {
  const auto* command = lenient_view<&CommandRecord::command>(*entry.payload).value_or(nullptr);
  out["command"] = command ? *command : json::object();
  out["command_entry"] = entry.materialize();
  out["receipt"] = receipt ? json::value(receipt->materialize()) : json::value(nullptr);
}

json::object JournalEntryView::materialize() const {
  if (!sequence) return *payload;
  // Room for the sequence from the start: a copy has none, and adding a member to it would grow it.
  json::object out(payload->size() + 1);
  // The sequence is assigned after the copy, so it replaces a journal_sequence the payload may
  // already carry.
  for (const auto& member : *payload) out.emplace(member.key(), member.value());
  out["journal_sequence"] = *sequence;
  return out;
}

// Receipts without an id are counted but cannot be looked up; of several with the same id, the one
// added last stays.
void CommandReceiptViews::add_receipt(JournalEntryView receipt) {
  ++receipt_count;
  auto id = lenient_view<&RuntimeReceipt::command_id>(*receipt.payload).value_or("");
  if (!id.empty()) latest.insert_or_assign(id, receipt);
}

CommandReceiptViews CommandReceiptViews::of_entries(const json::array& commands,
                                                    const json::array& receipts) {
  CommandReceiptViews views;
  views.commands.reserve(commands.size());
  // A command that is not an object still takes its place as an empty one, so views and input keep
  // the same indexes.
  for (const auto& value : commands)
    views.commands.push_back({value.is_object() ? &value.get_object() : &no_object(), std::nullopt});
  for (const auto& receipt : receipts) {
    if (const auto* object = receipt.if_object())
      views.add_receipt({object, std::nullopt});
    else
      ++views.receipt_count;
  }
  return views;
}

CommandReceiptViews CommandReceiptViews::of_records(const json::array& records) {
  CommandReceiptViews views;
  for (const auto& record : records) {
    auto kind = lenient_view<&JournalLine::record_kind>(record).value_or("");
    bool command = kind == "command";
    if (!command && kind != "runtime-receipt") continue;
    // A record without a readable sequence gets 0, which is a set value: materializing it writes
    // journal_sequence 0, unlike the views of of_entries, which have none.
    JournalEntryView entry{lenient_view<&JournalLine::payload>(record).value_or(&no_object()),
                           lenient_field<&JournalLine::sequence>(record).value_or(0)};
    if (command)
      views.commands.push_back(entry);
    else
      views.add_receipt(entry);
  }
  return views;
}

// Kept on the heap because the stream's callback holds this and the iterator points into document:
// moving a PrettyView must not move either.
struct PrettyView::State {
  State(json::object doc, std::vector<std::pair<std::string_view, ViewItems>> items)
      : document(std::move(doc)), lists(std::move(items)) {}

  json::object document;
  std::vector<std::pair<std::string_view, ViewItems>> lists;
  std::string* target = nullptr;  // where the stream's pieces go: the `out` of the running `next`
  json::TextStream stream{[this](std::string_view piece) { target->append(piece); }, true};
  bool started = false;
  bool done = false;
  json::object::const_iterator member;
  ViewItems* list = nullptr;  // the source of the list being written

  // A listed key's items replace whatever value the document holds there; a list whose name is not
  // a key of the document is never written.
  ViewItems* list_of(std::string_view key) {
    for (auto& [name, source] : lists)
      if (name == key) return &source;
    return nullptr;
  }
};

PrettyView::PrettyView(json::object document, std::vector<std::pair<std::string_view, ViewItems>> lists)
    : state_(std::make_unique<State>(std::move(document), std::move(lists))) {}
PrettyView::PrettyView(PrettyView&&) noexcept = default;
PrettyView& PrettyView::operator=(PrettyView&&) noexcept = default;
PrettyView::~PrettyView() = default;

// Each call takes one step. A document with a plain member and a list of two items takes six: the
// member, the list's opening, each item, the list's end, the closing brace. The seventh call
// returns false.
bool PrettyView::next(std::string& out) {
  auto& s = *state_;
  if (s.done) return false;
  s.target = &out;
  if (!s.started) {
    s.stream.begin_object();
    s.member = s.document.begin();
    s.started = true;
  }
  if (s.list != nullptr) {
    if (auto item = (*s.list)()) {
      s.stream.value(*item);
    } else {
      s.stream.end_array();
      s.list = nullptr;
      ++s.member;
    }
  } else if (s.member == s.document.end()) {
    s.stream.end_object();
    s.done = true;
  } else {
    s.stream.key(s.member->key());
    s.list = s.list_of(s.member->key());
    if (s.list != nullptr) {
      s.stream.begin_array();
    } else {
      s.stream.value(s.member->value());
      ++s.member;
    }
  }
  // The target is this call's string, so nothing may stay buffered for a later call, which may
  // pass another.
  s.stream.flush();
  return true;
}

std::string write_pretty_view(json::object document,
                              std::vector<std::pair<std::string_view, ViewItems>> lists) {
  PrettyView view(std::move(document), std::move(lists));
  std::string text;
  while (view.next(text)) {
  }
  return text;
}

namespace {

// A lower bound for cutting, not a maximum: one large item can make a piece far longer, and only
// the last piece may be shorter.
constexpr std::size_t kPrettyPiece = 64U << 10;

// Appends `text` one level deeper: every line after its first two columns further right (a JSON text's line
// feeds are all between its tokens).
void append_nested(std::string& out, std::string_view text) {
  // The indent follows the line feed at once, even at the end of the text, so a document cut at
  // any point nests the same as a whole one.
  for (auto at = text.find('\n'); at != std::string_view::npos; at = text.find('\n')) {
    out.append(text.substr(0, at + 1));
    out.append("  ");
    text.remove_prefix(at + 1);
  }
  out.append(text);
}

}  // namespace

PrettyPieces pretty_pieces(PrettyView view) {
  PrettyPieces pieces;
  std::string piece;
  while (view.next(piece)) {
    if (piece.size() < kPrettyPiece) continue;
    pieces.emplace_back(piece);  // a copy of its own size; `piece` keeps its room for the next
    piece.clear();
  }
  if (!piece.empty()) pieces.emplace_back(piece);
  return pieces;
}

PrettyNesting::PrettyNesting(const json::object& head, std::vector<std::pair<std::string, Member>> nested)
    : head_(json::write_pretty(head)), head_empty_(head.empty()), nested_(std::move(nested)) {
  // "{\n  ...\n}" (or "{}"): the members go before the closing brace.
  head_.resize(head_.size() - (head_empty_ ? 1 : 2));
}

// A call yields the head or one piece of a member. Members that have run out are passed over in
// the same call, and when none is left that call writes the closing brace.
bool PrettyNesting::next(std::string& out) {
  if (done_) return false;
  if (!head_written_) {
    out += head_;
    head_written_ = true;
    return true;
  }
  while (member_ < nested_.size()) {
    auto& [key, member] = nested_[member_];
    if (!member_started_) {
      // Only the first member after an empty head goes without a comma.
      out += head_empty_ && member_ == 0 ? "\n  " : ",\n  ";
      json::write_string(out, key);
      out += ": ";
      member_started_ = true;
    }
    if (auto* view = std::get_if<PrettyView>(&member)) {
      // The view appends, so it writes to a scratch string first; only its new text may be
      // indented, not what out already holds.
      view_piece_.clear();
      if (view->next(view_piece_)) {
        append_nested(out, view_piece_);
        return true;
      }
    } else if (auto& pieces = std::get<PrettyPieces>(member); piece_ < pieces.size()) {
      append_nested(out, pieces[piece_]);
      std::string().swap(pieces[piece_++]);  // written: its room goes back
      return true;
    }
    ++member_;
    member_started_ = false;
    piece_ = 0;
  }
  // With nothing inside, the head is a lone "{" and the result is "{}"; otherwise the brace gets
  // its own line.
  out += nested_.empty() && head_empty_ ? "}" : "\n}";
  done_ = true;
  return true;
}

std::string write_pretty_nesting(const json::object& head,
                                 const std::vector<std::pair<std::string_view, std::string>>& nested) {
  std::vector<std::pair<std::string, PrettyNesting::Member>> members;
  std::size_t size = 0;
  for (const auto& [key, text] : nested) {
    members.emplace_back(std::string(key), PrettyPieces{text});
    // An estimate for reserve only, with an eighth for added indentation: a key of 5 bytes and a
    // text of 800 count 5 + 800 + 100 + 8 = 913. The head is not counted, and the string grows if
    // needed.
    size += key.size() + text.size() + text.size() / 8 + 8;
  }
  PrettyNesting nesting(head, std::move(members));
  std::string out;
  out.reserve(size);
  while (nesting.next(out)) {
  }
  return out;
}

}  // namespace scrivel
