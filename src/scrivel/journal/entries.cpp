#include "scrivel/journal/entries.hpp"

#include "platform/json_stream.hpp"
#include "scrivel/journal/json.hpp"

namespace json = platform::json;

namespace scrivel {

namespace {

const json::object& no_object() {
  static const json::object none;
  return none;
}

}  // namespace

std::string_view json_string_member(const json::object& object, std::string_view key) {
  const auto* member = object.if_contains(key);
  return member != nullptr && member->is_string() ? std::string_view(member->get_string())
                                                  : std::string_view();
}

const json::object* json_object_member(const json::object& object, std::string_view key) {
  const auto* member = object.if_contains(key);
  return member != nullptr ? member->if_object() : nullptr;
}

std::string_view command_entry_id_view(const json::object& entry) {
  auto id = json_string_member(entry, "command_id");
  if (!id.empty()) return id;
  const auto* command = json_object_member(entry, "command");
  const auto* packet = command ? json_object_member(*command, "packet") : nullptr;
  return packet ? json_string_member(*packet, "command_id") : std::string_view();
}

void put_command_entry(json::object& out, const JournalEntryView& entry, const JournalEntryView* receipt) {
  const auto* command = json_object_member(*entry.payload, "command");
  out["command"] = command ? *command : json::object();
  out["command_entry"] = entry.materialize();
  out["receipt"] = receipt ? json::value(receipt->materialize()) : json::value(nullptr);
}

json::object JournalEntryView::materialize() const {
  if (!sequence) return *payload;
  // Room for the sequence from the start: a copy has none, and adding a member to it would grow it.
  json::object out(payload->size() + 1);
  for (const auto& member : *payload) out.emplace(member.key(), member.value());
  out["journal_sequence"] = *sequence;
  return out;
}

void CommandReceiptViews::add_receipt(JournalEntryView receipt) {
  ++receipt_count;
  auto id = json_string_member(*receipt.payload, "command_id");
  if (!id.empty()) latest.insert_or_assign(id, receipt);
}

CommandReceiptViews CommandReceiptViews::of_entries(const json::array& commands,
                                                    const json::array& receipts) {
  CommandReceiptViews views;
  views.commands.reserve(commands.size());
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
  for (const auto& value : records) {
    const auto* record = value.if_object();
    if (record == nullptr) continue;
    auto kind = json_string_member(*record, "record_kind");
    bool command = kind == "command";
    if (!command && kind != "runtime-receipt") continue;
    const auto* payload = json_object_member(*record, "payload");
    JournalEntryView entry{payload ? payload : &no_object(), json_int(value, "sequence", 0)};
    if (command)
      views.commands.push_back(entry);
    else
      views.add_receipt(entry);
  }
  return views;
}

std::string write_pretty_view(const json::object& document,
                              const std::vector<std::pair<std::string_view, ViewItems>>& lists) {
  std::string text;
  json::TextStream stream([&](std::string_view piece) { text.append(piece); }, true);
  stream.begin_object();
  for (const auto& member : document) {
    stream.key(member.key());
    const ViewItems* items = nullptr;
    for (const auto& [name, source] : lists)
      if (name == member.key()) items = &source;
    if (items == nullptr) {
      stream.value(member.value());
      continue;
    }
    stream.begin_array();
    (*items)([&](const json::value& item) { stream.value(item); });
    stream.end_array();
  }
  stream.end_object();
  return text;
}

std::string write_pretty_nesting(const json::object& head,
                                 const std::vector<std::pair<std::string_view, std::string>>& nested) {
  std::size_t size = 0;
  for (const auto& [key, text] : nested) size += key.size() + text.size() + text.size() / 8 + 8;
  std::string out = json::write_pretty(head);
  out.reserve(out.size() + size);
  // "{\n  ...\n}" (or "{}"): the members go before the closing brace.
  bool empty = head.empty();
  out.resize(out.size() - (empty ? 1 : 2));
  for (std::size_t i = 0; i < nested.size(); ++i) {
    const auto& [key, text] = nested[i];
    out += empty && i == 0 ? "\n  " : ",\n  ";
    json::write_string(out, key);
    out += ": ";
    // One level deeper: every line after the first moves two columns right (a JSON text's line feeds are
    // all between its tokens).
    for (char c : text) {
      out += c;
      if (c == '\n') out += "  ";
    }
  }
  out += nested.empty() && empty ? "}" : "\n}";
  return out;
}

}  // namespace scrivel
