#pragma once
// Views of a journal's command and runtime-receipt payloads that copy nothing: the claim and control views
// walk the records once through these and copy only what their answers carry.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/json/value.hpp"

namespace scrivel {

// Member readers over objects as they stand (a json::value made of an object would copy it).
std::string_view json_string_member(const platform::json::object& object, std::string_view key);
const platform::json::object* json_object_member(const platform::json::object& object, std::string_view key);
const platform::json::array* json_array_member(const platform::json::object& object, std::string_view key);
// runtime_command_entry_id without copies: command_id, else command.packet.command_id, else "".
std::string_view command_entry_id_view(const platform::json::object& entry);

// A command or receipt entry: its payload, and the sequence of its record to add as `journal_sequence`
// (none when the payload carries it already).
struct JournalEntryView {
  const platform::json::object* payload = nullptr;
  std::optional<std::int32_t> sequence;

  // The entry as journal_entries gives it.
  platform::json::object materialize() const;
};

// Appends what an item over the command log closes with: {command (the entry's command object, else {}),
// command_entry, receipt (the receipt entry, else null)}.
void put_command_entry(platform::json::object& out, const JournalEntryView& entry,
                       const JournalEntryView* receipt);

// The command entries in journal order, the count of receipt entries and each command id's latest receipt
// (later receipts replacing earlier ones; the keys view into the payloads). Valid while what it was made
// of is.
struct CommandReceiptViews {
  std::vector<JournalEntryView> commands;
  std::size_t receipt_count = 0;
  std::unordered_map<std::string_view, JournalEntryView> latest;

  // Over entries as journal_entries gives them (a non-object command counts as {}).
  static CommandReceiptViews of_entries(const platform::json::array& commands,
                                        const platform::json::array& receipts);
  // Over replayed records, in one pass.
  static CommandReceiptViews of_records(const platform::json::array& records);

 private:
  void add_receipt(JournalEntryView receipt);
};

// The items of one list of a view, made one at a time: each call gives the next item, none once the list
// is done.
using ViewItems = std::function<std::optional<platform::json::value>()>;

// json::write_pretty of `document`, except that each member named in `lists` (an empty array in the
// document) is written from its source item by item, made piece by piece: each `next` appends one member
// or one list item to `out` (false once the text is whole), so a view of the whole journal is never held
// as a document beside its text, nor as one string when it is written out as it is made.
class PrettyView {
 public:
  PrettyView(platform::json::object document, std::vector<std::pair<std::string_view, ViewItems>> lists);
  PrettyView(PrettyView&&) noexcept;
  PrettyView& operator=(PrettyView&&) noexcept;
  ~PrettyView();

  bool next(std::string& out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The whole text of a view.
std::string write_pretty_view(platform::json::object document,
                              std::vector<std::pair<std::string_view, ViewItems>> lists);

// A pretty text held in pieces of about 64 KiB (no piece is copied into a larger string, and no string is
// grown past what it holds).
using PrettyPieces = std::vector<std::string>;
// The text of a (top-level) view in pieces.
PrettyPieces pretty_pieces(PrettyView view);

// json::write_pretty of `head` with the members `nested` added after its own, made piece by piece like a
// PrettyView: each nested member is a view or the json::write_pretty text of its value in pieces (each
// dropped once written), both moved one level deeper as they are written out; views already written as text
// are nested without being parsed or held as documents again, and an answer over a whole journal can be
// written out as it is made.
class PrettyNesting {
 public:
  using Member = std::variant<PrettyView, PrettyPieces>;
  PrettyNesting(const platform::json::object& head, std::vector<std::pair<std::string, Member>> nested);

  bool next(std::string& out);

 private:
  std::string head_;  // the head's text without its closing brace
  bool head_empty_;
  std::vector<std::pair<std::string, Member>> nested_;
  bool head_written_ = false;
  std::size_t member_ = 0;       // the member being written
  bool member_started_ = false;  // its key is written
  std::size_t piece_ = 0;        // the next piece of its text (pieces)
  std::string view_piece_;       // a view's next piece before it moves one level deeper
  bool done_ = false;
};

// The whole text of a PrettyNesting of texts.
std::string write_pretty_nesting(const platform::json::object& head,
                                 const std::vector<std::pair<std::string_view, std::string>>& nested);

}  // namespace scrivel
