// The views of a conversation: chat messages rebuilt from its events, the current system prompt, the
// plain-text listing and the Markdown export. All are pure functions of the conversation.

#include <atomic>
#include <cinttypes>
#include <cstdio>

#include "conversation/conversation.hpp"
#include "platform/prefetch.hpp"

namespace conversation {

namespace json = platform::json;
using event::EventDesc;
using Kind = EventDesc::Kind;

namespace {

// The message kind of a message event's kind.
ai::Message::Kind message_kind(Kind kind) {
  switch (kind) {
    case Kind::SystemPromptSet:
      return ai::Message::Kind::System;
    case Kind::UserMessage:
      return ai::Message::Kind::User;
    case Kind::AssistantMessage:
      return ai::Message::Kind::Assistant;
    default:
      // Reached for PostToolCall: the index makes entries for four kinds, and the other three have
      // a case of their own above.
      return ai::Message::Kind::Tool;
  }
}

}  // namespace

// Requires index_ to be set. Copying the Index copies its list of block pointers, not the blocks,
// so both copies still share every Shown block until add_shown() has to append to a shared one. A
// walk that holds the old pointer keeps reading the old index, unchanged.
Conversation::Index& Conversation::own_index() const {
  // Changed only on an index of this conversation's own: copies only ever read a shared one.
  if (index_.use_count() != 1)
    index_ = std::make_shared<Index>(*index_);
  else
    std::atomic_thread_fence(std::memory_order_acquire);
  return *index_;
}

// Entries lie in blocks of kShownBlock, and a new block starts once the last is full, so all
// blocks but the last are full. Copying an index therefore costs at most one partial block on the
// next append, not the whole history.
void Conversation::Index::add_shown(const Shown& s) {
  if (shown.empty() || shown.back()->size() == kShownBlock) {
    shown.push_back(std::make_shared<std::vector<Shown>>());
    shown.back()->reserve(kShownBlock);
  } else if (shown.back().use_count() != 1) {
    // A copy of the index holds this block too: its entries stay as they are there.
    auto own = std::make_shared<std::vector<Shown>>();
    own->reserve(kShownBlock);
    // Assigned after the reserve rather than copy-constructed: a copied vector need have room for
    // no more than its present entries, and the push_back below could then move them all again.
    own->assign(shown.back()->begin(), shown.back()->end());
    shown.back() = std::move(own);
  } else {
    // use_count() is a relaxed read, so seeing 1 does not by itself order this thread after
    // another that has just dropped its copy. The fence puts that thread's last reads of the block
    // before the write below.
    std::atomic_thread_fence(std::memory_order_acquire);
  }
  shown.back()->push_back(s);
}

void Conversation::Index::hide(Entry& entry) {
  // A message may be named by several Pruned events; returning here keeps its tokens from being
  // subtracted twice.
  if (entry.hidden) return;
  entry.hidden = true;
  // A counted message's count leaves the total; an output's cleared text takes its place.
  if (entry.tokens < 0 || entry.kind == Kind::SystemPromptSet) return;
  // With shown_tokens at 500, hiding an output counted as 120 leaves 380 and adds one to
  // cleared_outputs. A message still at -1 was never in the total, so it returned above and
  // message_tokens() deals with it when it gets there.
  shown_tokens -= entry.tokens;
  if (entry.kind == Kind::PostToolCall) ++cleared_outputs;
}

// Learns only the events added since the last call, from scanned on, so repeated views of a
// growing conversation do not walk it all again. The caller should hold the returned pointer while
// it uses entries, as a later call may replace index_.
std::shared_ptr<const Conversation::Index> Conversation::indexed() const {
  const std::size_t size = event_list.size();
  // Learnt again when the list was edited, or is shorter than what was learnt, or holds other events there.
  if (!index_ || index_->stamp != event_list.stamp() || index_->scanned > size ||
      (index_->scanned > 0 && event_list[index_->scanned - 1].id() != index_->last_id)) {
    // A new index rather than a cleared one: a copy of this conversation, or a walk in progress,
    // may still hold the old one.
    index_ = std::make_shared<Index>();
    index_->stamp = event_list.stamp();
  }
  // Returns before own_index(), so a view with nothing new copies nothing. An empty list ends here
  // too, which is why event_list[size - 1] below has an event to read.
  if (index_->scanned == size) return index_;
  Index& ix = own_index();
  for (std::size_t i = ix.scanned; i < size; ++i) {
    const event::Event& e = event_list[i];
    switch (e.kind()) {
      case Kind::SystemPromptSet:
        // The position in entries that the push_back below is about to fill, not the position in
        // event_list.
        ix.prompts.push_back(ix.entries.size());
        [[fallthrough]];
      case Kind::UserMessage:
      case Kind::AssistantMessage:
      case Kind::PostToolCall: {
        const bool hidden = !ix.hidden.empty() && ix.hidden.count(e.id()) != 0;
        if (e.kind() == Kind::PostToolCall && !hidden) ix.outputs.emplace(e.id(), ix.entries.size());
        // The -1 marks a message whose tokens are not counted yet. Entry and Shown are added
        // together, so position k means the same message in both; adding one without the other
        // would pair later messages with the wrong text.
        ix.entries.push_back({i, e.kind(), hidden, -1});
        const MessageView v = shown_view(e);
        ix.add_shown({e.description_address(), v.text, v.tool_call_id, v.tool_calls, v.shared});
        break;
      }
      case Kind::Pruned: {
        // Pruning names tool outputs still shown; any other message it names is looked for among all, and
        // one not there yet is hidden when it comes.
        const trelmont::uuid::Uuid& named = e.desc().get<event::Pruned>().id;
        if (const auto output = ix.outputs.find(named); output != ix.outputs.end()) {
          ix.hide(ix.entries[output->second]);
          // Once erased, a second Pruned for the same output takes the slow search below, finds
          // the entry already hidden and changes nothing.
          ix.outputs.erase(output);
          break;
        }
        bool found = false;
        // Walks every entry and does not stop at the first match, so all messages with that id are
        // hidden. The cost grows with the history, which the lookup in outputs avoids for the
        // usual case.
        for (auto& entry : ix.entries) {
          if (event_list[entry.at].id() != named) continue;
          ix.hide(entry);
          found = true;
        }
        if (!found) ix.hidden.insert(named);
        break;
      }
      case Kind::ToolAdded:
        // A later ToolAdded of the same name replaces the earlier one. The value is a position in
        // event_list, not in entries.
        ix.tools.insert_or_assign(e.desc().get<event::ToolAdded>().tool.name, i);
        break;
      default:
        break;
    }
  }
  // Counts events of every kind, so it is usually larger than entries.size(). Together with
  // last_id it lets the next call check that the part already learnt is still the same.
  ix.scanned = size;
  ix.last_id = event_list[size - 1].id();
  return index_;
}

// The view borrows its text, call id and calls from the event's description and is valid only as
// long as that is. The default case reads a PostToolCall, so only the four message kinds may be
// passed.
Conversation::MessageView Conversation::shown_view(const event::Event& e) {
  switch (e.kind()) {
    case Kind::SystemPromptSet: {
      // An empty prompt is never shown; its view keeps an empty text.
      const auto& prompt = e.desc().get<event::SystemPromptSet>().prompt;
      return {ai::Message::Kind::System,
              prompt ? std::string_view(*prompt) : std::string_view(),
              nullptr,
              {},
              nullptr,
              &e};
    }
    case Kind::UserMessage:
      return {ai::Message::Kind::User, e.desc().get<event::UserMessage>().content, nullptr, {}, nullptr, &e};
    case Kind::AssistantMessage: {
      const auto& m = e.desc().get<event::AssistantMessage>();
      // An empty call list becomes a null pointer, so readers test the pointer alone.
      return {ai::Message::Kind::Assistant,
              m.content,
              m.tool_calls.empty() ? nullptr : &m.tool_calls,
              {},
              nullptr,
              &e};
    }
    default: {
      const auto& m = e.desc().get<event::PostToolCall>();
      return {ai::Message::Kind::Tool, m.text, nullptr, m.tool_call.id, &m.text, &e};
    }
  }
}

// Uses the pieces saved in Shown while the event still has the description they were taken from.
// If the address differs, those pieces point into another description, so the view is built afresh
// from the event. A cleared output keeps its call id, but has no shared text.
Conversation::MessageView Conversation::view_of(const Index& ix, std::size_t k) const {
  const Index::Entry& entry = ix.entries[k];
  const event::Event& e = event_list[entry.at];
  const Index::Shown& s = ix.shown_at(k);
  MessageView view =
      s.description == e.description_address()
          ? MessageView{message_kind(entry.kind), s.text, s.tool_calls, s.tool_call_id, s.shared, &e}
          : shown_view(e);
  // A hidden output shows the cleared text.
  if (entry.hidden && entry.kind == Kind::PostToolCall)
    return {ai::Message::Kind::Tool, kClearedToolOutput, nullptr, view.tool_call_id, nullptr, nullptr, &e};
  return view;
}

// Returns a position in entries. Hidden prompts are passed over, so with A then B set and B
// pruned, A is shown again; with A followed by an absent prompt, nothing is shown.
std::optional<std::size_t> Conversation::shown_prompt(const Index& ix) const {
  // The newest one shown; an empty prompt clears it.
  for (auto it = ix.prompts.rbegin(); it != ix.prompts.rend(); ++it) {
    const Index::Entry& entry = ix.entries[*it];
    if (entry.hidden) continue;
    if (event_list[entry.at].desc().get<event::SystemPromptSet>().prompt) return *it;
    return std::nullopt;
  }
  return std::nullopt;
}

// Each message is counted once and its result kept in the index, so later calls must pass a count
// that agrees with the earlier ones. The system prompt is counted anew each time, and cleared is
// applied at the end, so it may vary. For messages of 300 and 200, one cleared output at 10 and a
// prompt of 50, the total is 560.
std::int64_t Conversation::message_tokens(const std::function<std::int32_t(const MessageView&)>& count,
                                          std::int32_t cleared) const {
  // The returned pointer is dropped at once: holding it would raise the use count and make
  // own_index() copy the index for no reason.
  indexed();
  if (index_->counted < index_->entries.size()) {
    Index& ix = own_index();
    for (std::size_t k = ix.counted; k < ix.entries.size(); ++k) {
      Index::Entry& entry = ix.entries[k];
      // Left at -1, so hide() does not take a prompt's tokens out of a total that never had them.
      if (entry.kind == Kind::SystemPromptSet) continue;
      if (entry.hidden) {
        // Hidden before it was counted, when hide() left the totals alone; added here instead, so
        // each cleared output is counted once.
        if (entry.kind == Kind::PostToolCall) ++ix.cleared_outputs;
        continue;
      }
      entry.tokens = count(view_of(ix, k));
      ix.shown_tokens += entry.tokens;
    }
    ix.counted = ix.entries.size();
  }
  const std::shared_ptr<const Index> held = index_;
  // Widened first, so that the product is computed in 64 bits.
  std::int64_t total = held->shown_tokens + static_cast<std::int64_t>(held->cleared_outputs) * cleared;
  if (const auto prompt = shown_prompt(*held)) total += count(view_of(*held, *prompt));
  return total;
}

// Goes in list order and stops when visit returns false. Pruned outputs are left out, whereas
// for_each_message() shows them with the cleared text.
void Conversation::for_each_shown_tool_output(const std::function<bool(const event::Event&)>& visit) const {
  // Held for the walk: a visit that adds events and views again gets an index of its own.
  const std::shared_ptr<const Index> ix = indexed();
  for (const Index::Entry& entry : ix->entries)
    if (entry.kind == Kind::PostToolCall && !entry.hidden && !visit(event_list[entry.at])) return;
}

// Includes hidden messages and every system prompt event, so it can exceed the number of messages
// for_each_message() visits.
std::size_t Conversation::message_events() const { return indexed()->entries.size(); }

void Conversation::for_each_message(bool include_system_prompt,
                                    const std::function<void(const MessageView&)>& visit) const {
  const std::shared_ptr<const Index> held = indexed();
  // The prompt comes first wherever it was set in the list; the loop below skips all prompt
  // events, so it is not visited again.
  if (include_system_prompt)
    if (const auto prompt = shown_prompt(*held)) visit(view_of(*held, *prompt));
  const std::vector<Index::Entry>& entries = held->entries;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    // Loaded while this message is visited: the events a few messages on (each view reads its event's
    // place), and an assistant message's calls, which a visit reads, in two steps (the list, its calls).
    constexpr std::size_t kAhead = event::Event::kPrefetchAhead;
    // The list object is requested 2 * kAhead messages early. By the time that message is only
    // kAhead away, calls->data() below can read the list object without waiting and request the
    // calls themselves.
    if (k + 2 * kAhead < entries.size())
      if (const auto* calls = held->shown_at(k + 2 * kAhead).tool_calls) __builtin_prefetch(calls);
    if (k + kAhead < entries.size()) {
      __builtin_prefetch(&event_list[entries[k + kAhead].at]);
      if (const auto* calls = held->shown_at(k + kAhead).tool_calls)
        platform::prefetch_bytes(calls->data(), sizeof(ai::ToolCall));
    }
    const Index::Entry& entry = entries[k];
    // A hidden message is skipped, a hidden output shows the cleared text.
    if (entry.kind == Kind::SystemPromptSet || (entry.hidden && entry.kind != Kind::PostToolCall)) continue;
    visit(view_of(*held, k));
  }
}

std::vector<ai::Message> Conversation::messages(bool include_system_prompt) const {
  std::vector<ai::Message> out;
  for_each_message(include_system_prompt, [&out](const MessageView& m) {
    // A tool output is shared with its event, not copied.
    ai::Message message{
        m.kind, m.shared ? *m.shared : ai::SharedText(std::string(m.text)), {}, std::string(m.tool_call_id)};
    if (m.tool_calls) message.tool_calls = *m.tool_calls;
    out.push_back(std::move(message));
  });
  return out;
}

// Reads the events from the newest, not the index: the first SystemPromptSet met decides, even if
// its prompt is absent. Pruned events play no part here, unlike in shown_prompt().
std::optional<std::string> Conversation::system_prompt() const {
  for (auto it = event_list.rbegin(); it != event_list.rend(); ++it) {
    if (it->kind() == Kind::SystemPromptSet) return it->desc().get<event::SystemPromptSet>().prompt;
  }
  return std::nullopt;
}

namespace {

// The UTC calendar second of `ms` as ISO 8601 with "Z", or none when the year is outside -9999..9999.
std::optional<std::string> iso_time(std::int64_t ms) {
  std::int64_t secs = ms / 1000;  // truncates toward zero
  std::int64_t days = secs / 86400, rem = secs % 86400;
  // Turns truncated division into rounding down for times before 1970. For ms = -1500, secs is -1,
  // giving days 0 and rem -1; this makes them -1 and 86399, which is 23:59:59 on 1969-12-31.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
  std::int64_t z = days + 719468;
  // An era is 400 years, or 146097 days, and years here start in March so that a leap day comes
  // last. For days = 0: z 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, so d 1, m 1 and y
  // 1969, which the step for January and February raises to 1970.
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  if (y < -9999 || y > 9999) return std::nullopt;
  char buf[40];
  // The sign is written apart because %04 would count it in the width: year -5 gives -0005, not
  // -005. With the year limited above, the longest result is 21 characters, well within buf.
  std::snprintf(buf, sizeof buf,
                "%s%04" PRId64 "-%02" PRId64 "-%02" PRId64 "T%02" PRId64 ":%02" PRId64 ":%02" PRId64 "Z",
                y < 0 ? "-" : "", y < 0 ? -y : y, m, d, rem / 3600, rem / 60 % 60, rem % 60);
  return std::string(buf);
}

std::string show_time(std::int64_t ms) {
  auto t = iso_time(ms);
  return t ? *t : "invalid time";
}

std::string_view role_label(ai::Message::Kind kind) {
  switch (kind) {
    case ai::Message::Kind::User:
      return "user";
    case ai::Message::Kind::System:
      return "system";
    case ai::Message::Kind::Assistant:
      return "assistant";
    case ai::Message::Kind::Tool:
      return "tool";
  }
  return "user";
}

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

}  // namespace

std::vector<std::string> Conversation::display(bool show_messages) const {
  std::vector<std::string> lines;
  lines.push_back("Name: " + name);
  if (description) lines.push_back("Description: " + *description);
  // Includes the shown system prompt, which is then message 0 in the listing and part of the
  // count.
  auto all = messages(true);
  if (show_messages) {
    for (std::size_t i = 0; i < all.size(); ++i) {
      lines.push_back(std::to_string(i) + ". [" + std::string(role_label(all[i].kind)) + "]");
      std::string_view text = all[i].text;
      // Gives each line of the text its own indented entry. An empty text still yields one entry,
      // and "a\n" yields two, the second just the indent.
      for (;;) {
        auto nl = text.find('\n');
        lines.push_back("  " + std::string(text.substr(0, nl)));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
      }
    }
  } else {
    lines.push_back("Messages: " + std::to_string(all.size()));
  }
  lines.push_back("Created: " + show_time(created_at));
  lines.push_back("Updated: " + show_time(updated_at));
  return lines;
}

std::string Conversation::export_to_markdown() const {
  auto all = messages(true);
  std::vector<std::string> lines;
  lines.push_back("# Conversation: " + id.to_string());
  lines.emplace_back();
  lines.push_back("**Name:** " + name);
  if (description) lines.push_back("**Description:** " + *description);
  lines.push_back("**Created:** " + format_timestamp(created_at));
  lines.push_back("**Updated:** " + format_timestamp(updated_at));
  lines.push_back("**Messages:** " + std::to_string(all.size()));
  lines.emplace_back();
  for (std::size_t i = 0; i < all.size(); ++i) {
    auto message = all[i].to_openai();
    lines.push_back("## " + get_role_title(message));
    lines.emplace_back();
    lines.push_back("### Content");
    lines.emplace_back();
    format_message_content(message, lines);
    // The rule goes between messages only, so the export does not end with one.
    if (i + 1 < all.size()) {
      lines.emplace_back();
      lines.push_back("---");
      lines.emplace_back();
    }
  }
  return join(lines);
}

// Falls back to the raw milliseconds when the year is out of range, where show_time() writes
// "invalid time".
std::string format_timestamp(std::int64_t ms) {
  auto t = iso_time(ms);
  return t ? *t : std::to_string(ms);
}

std::string get_role_title(const transport::ChatCompletionMessageParam& message) {
  using Role = transport::ChatCompletionMessageParam::Role;
  switch (message.role) {
    case Role::System:
      return "\u2699\uFE0F System";
    case Role::User:
      return "\U0001F464 User";
    case Role::Assistant:
      return "\U0001F916 Assistant";
    case Role::Tool:
      return "\U0001F527 Tool";
  }
  return "\U0001F464 User";
}

void format_content_parts(const transport::MessageContent& parts, std::vector<std::string>& lines) {
  for (const auto& part : parts) {
    if (!part.text.empty()) lines.push_back(part.text);
  }
}

namespace {

void format_tool_call(const transport::ChatCompletionMessageToolCall& call, std::vector<std::string>& lines) {
  lines.emplace_back();
  lines.push_back("**\U0001F527 Tool Call:** " + get_tool_description(call.function.name) + " (" +
                  call.function.name + ")");
  const auto& args = call.function.arguments;
  // Absent or empty arguments leave just the heading line, with no parameter section.
  if (!args || args->empty()) return;
  lines.emplace_back();
  lines.push_back("**Parameters:**");
  std::optional<json::value> parsed;
  try {
    parsed = json::parse(*args, json::kMaxDepth);
  } catch (const json::ParseError&) {
    // ignored: arguments that are not JSON are shown as they are
  }
  // Also taken by valid JSON that is not an object: [1,2] has no names to list and is shown raw.
  if (!parsed || !parsed->is_object()) {
    lines.push_back("- **raw:** " + *args);
    return;
  }
  for (const auto& kv : parsed->get_object()) {
    const auto& v = kv.value();
    // Strings are written without JSON quotes and other values as JSON: {"path":"a.txt","n":3}
    // gives "- **path:** a.txt" and "- **n:** 3".
    std::string text = v.is_string() ? std::string(v.get_string()) : json::write(v);
    lines.push_back("- **" + std::string(kv.key()) + ":** " + text);
  }
}

}  // namespace

void format_message_content(const transport::ChatCompletionMessageParam& message,
                            std::vector<std::string>& lines) {
  using Role = transport::ChatCompletionMessageParam::Role;
  switch (message.role) {
    case Role::System:
    case Role::User:
      format_content_parts(message.content, lines);
      break;
    case Role::Assistant:
      format_content_parts(message.content, lines);
      for (const auto& call : message.tool_calls) format_tool_call(call, lines);
      break;
    case Role::Tool:
      lines.push_back("**\U0001F527 Tool:** " + message.tool_call_id);
      lines.emplace_back();
      lines.push_back("**Result:**");
      lines.emplace_back();
      lines.push_back("```");
      format_content_parts(message.content, lines);
      lines.push_back("```");
      break;
  }
}

std::string get_tool_description(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> kTitles[] = {
      {"ask_followup_question", "Ask follow-up question"},
      {"attempt_completion", "Complete task"},
      {"create_file", "Create file"},
      {"execute_command", "Execute command"},
      {"list_files", "List files"},
      {"read_file", "Read file"},
      {"write_file", "Write file"},
      {"search_files", "Search files"},
      {"check_didaror_project", "Check DidaRor project"},
      {"get_didaror_coverage", "Get DidaRor coverage"},
      {"meta_write_to_file", "Meta write to file"},
      {"fix_didaror_warnings", "Fix DidaRor warnings"},
  };
  for (const auto& [tool, title] : kTitles) {
    if (tool == name) return std::string(title);
  }
  // The name must match a table entry exactly; any other tool, such as "foo", becomes "Execute
  // foo".
  return "Execute " + std::string(name);
}

}  // namespace conversation
