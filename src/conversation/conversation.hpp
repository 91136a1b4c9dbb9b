#pragma once
// One saved agent conversation: descriptive fields and the agent's events in order. Chat messages are never
// stored; the views below rebuild them from the events (user, assistant and tool messages, the current system
// prompt, with pruned events hidden), and render the conversation as a plain-text listing and as Markdown.
//
// A conversation is shared by reference (std::shared_ptr): the agent, the store's cache and every caller that
// loaded it hold one object, so an appended event is seen by all of them.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ai/message.hpp"
#include "event/event.hpp"
#include "event/event_list.hpp"
#include "platform/json/value.hpp"
#include "transport/message.hpp"
#include "trelmont/clock/clock.hpp"
#include "trelmont/uuid/uuid.hpp"

namespace conversation {

// The text that replaces a pruned tool output.
inline constexpr std::string_view kClearedToolOutput =
    "[Cleared: tool output. If you want to see the output, you can use the tool again.]";

struct Conversation {
  trelmont::uuid::Uuid id;
  std::string name;
  std::optional<std::string> description;
  std::string cwd;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  event::EventList event_list;
  bool web_search = false;
  // Stamps updated_at; not stored. Must outlive the conversation (the store's clock, or the system clock).
  const trelmont::clock::Clock* clock = &trelmont::clock::epoch;

  // Appends the event and sets updated_at to the clock's current time.
  void add_event(event::Event e);
  // Whether the event would only restate what the conversation holds: a SystemPromptSet of the prompt in
  // force, or a ToolAdded of a tool whose last ToolAdded had the same description. A resumed agent sets its
  // prompt and tools again each session; such events change nothing the conversation shows or sends.
  bool restates(const event::EventDesc& desc) const;
  const event::EventList& events() const { return event_list; }

  // The file's object: "name", "id", "events", "created_at", "updated_at", "description" (when present),
  // "cwd", "web_search". Its events are those `kept` takes.
  platform::json::value to_json() const;
  // Whether the file keeps the event: every event but a streamed piece of an answer (AssistantMessageDelta),
  // whose whole text the answer's AssistantMessage holds, and which no reader of the file takes (the views,
  // a resumed agent, the listings): kept, it held every answer twice. A file that holds some is still read.
  static bool kept(const event::Event& e) {
    return e.kind() != event::EventDesc::Kind::AssistantMessageDelta;
  }
  // The text of to_json() written to the stream, the events' large members written from where they are.
  void write_json(platform::json::TextStream& w) const;
  // write_json with the events written by `write_events`: given the index of the next event, it writes that
  // one and maybe more (as Event::write_json writes them, or their text from an earlier write at the same
  // place, TextStream::raw), none of them one that `kept` leaves out, and gives the index after the last it
  // passed.
  using EventsWriter = std::function<std::size_t(std::size_t, platform::json::TextStream&)>;
  void write_json(platform::json::TextStream& w, const EventsWriter& write_events) const;
  // Accepts the members in any order and ignores unknown ones. Raises platform::json::DecodeError: "Expected
  // object for Conversation", "Missing field" at the member's path, or the member decoder's error. The result
  // carries the system clock.
  static Conversation from_json(const platform::json::value& v,
                                const std::vector<platform::json::PathElement>& path);

  // ---- views ----

  // The chat messages the next request carries: the current system prompt first (when
  // `include_system_prompt`), then user, assistant and tool messages in event order. Events named by a Pruned
  // event are hidden: a hidden system prompt, user or assistant message is skipped, a hidden tool output
  // keeps its tool message with kClearedToolOutput as its text.
  std::vector<ai::Message> messages(bool include_system_prompt) const;
  // What `messages` gives, one message at a time and without copying: each text is a view into the events
  // (or kClearedToolOutput), valid while the conversation is unchanged.
  struct MessageView {
    ai::Message::Kind kind;
    std::string_view text;
    const std::vector<ai::ToolCall>* tool_calls;  // an assistant message's calls, when it has any (else null)
    std::string_view tool_call_id;                // Tool only
    const ai::SharedText* shared = nullptr;       // the event's own text when `text` is all of it
    // The event whose own message this is (user, assistant, an output not cleared, the prompt); null for a
    // cleared output, whose text is the fixed one.
    const event::Event* event = nullptr;
    // A cleared output's event (else null).
    const event::Event* cleared_output = nullptr;
  };
  void for_each_message(bool include_system_prompt,
                        const std::function<void(const MessageView&)>& visit) const;
  // The number of message events (user, assistant, tool output, prompt), shown or not: no fewer than the
  // views for_each_message gives.
  std::size_t message_events() const;
  // The sum of `count` over the messages for_each_message(true) shows, each cleared output counting
  // `cleared` (its fixed text's count). `count` must give a message the same count each time: the counts
  // are kept with the index, so a later call counts only the messages new since, and a Pruned event since
  // takes its message's count out of the sum.
  std::int64_t message_tokens(const std::function<std::int32_t(const MessageView&)>& count,
                              std::int32_t cleared) const;
  // Calls `visit` with each PostToolCall event that no Pruned event names, in order, until it gives false.
  void for_each_shown_tool_output(const std::function<bool(const event::Event&)>& visit) const;
  // The prompt of the newest SystemPromptSet (pruning not consulted), or none.
  std::optional<std::string> system_prompt() const;
  // The plain-text listing, one element per line: name, description, the messages (numbered from 0, each
  // text line behind two spaces) or their count, created and updated times.
  std::vector<std::string> display(bool show_messages) const;
  // The Markdown document (lines joined by "\n", no final line end).
  std::string export_to_markdown() const;

 private:
  // What the views look up, learnt from the events once and brought up to date by the first view after they
  // grew, so a view late in a long chat walks its messages only, not every event of every turn. Copies of the
  // conversation share it until one of them has new events to learn (then that one learns them on a copy of
  // its own), so a copy costs one pointer. Like the events, a conversation is viewed and changed by one
  // thread at a time.
  struct Index {
    std::uint64_t stamp = 0;       // the list's stamp when learnt
    std::size_t scanned = 0;       // the events learnt
    trelmont::uuid::Uuid last_id;  // the id of the last of them
    struct Entry {
      std::size_t at;  // the event's place in the list
      event::EventDesc::Kind kind;
      bool hidden;          // whether a Pruned event names it
      std::int32_t tokens;  // its count in `message_tokens`, once counted there (else -1)
    };
    // The messages' events (UserMessage, AssistantMessage, PostToolCall, SystemPromptSet) in order.
    std::vector<Entry> entries;
    std::vector<std::size_t> prompts;  // the SystemPromptSet entries
    // A shown PostToolCall's id: its entry. Only the outputs still shown, and only the ids no message had
    // when a Pruned event named them: both stay small however long the chat, so a copy of the index costs
    // little more than its entries.
    std::unordered_map<trelmont::uuid::Uuid, std::size_t> outputs;
    std::unordered_set<trelmont::uuid::Uuid> hidden;     // the ids Pruned events name that no message had yet
    std::unordered_map<std::string, std::size_t> tools;  // a tool's name: the place of its last ToolAdded
    // `message_tokens`: the entries counted, the sum of the shown ones' counts (prompts apart) and the
    // number of the hidden outputs among them.
    std::size_t counted = 0;
    std::int64_t shown_tokens = 0;
    std::size_t cleared_outputs = 0;

    // What an entry's view shows of its event, read from the description once when the event is learnt: a
    // walk reads these in order instead of each description where it was made. `description` tells the
    // event they were read from. They never change once made, so they sit in blocks the copies of the index
    // share (a copy copies none of them; one that learns more copies the last block only).
    struct Shown {
      const void* description;
      std::string_view text;
      std::string_view tool_call_id;
      const std::vector<ai::ToolCall>* tool_calls;
      const ai::SharedText* shared;
    };
    static constexpr std::size_t kShownBlock = 256;
    std::vector<std::shared_ptr<std::vector<Shown>>>
        shown;  // entry k's at [k / kShownBlock][k % kShownBlock]
    const Shown& shown_at(std::size_t k) const { return (*shown[k / kShownBlock])[k % kShownBlock]; }
    void add_shown(const Shown& s);

    // Marks the entry hidden, taking a counted one out of the sum.
    void hide(Entry& entry);
  };
  // The index of the events as they are now: learnt again from the start when the list was changed other than
  // by appends since, else extended by the events appended.
  std::shared_ptr<const Index> indexed() const;
  // The index, made this conversation's own first when a copy shares it.
  Index& own_index() const;
  // The view of entry `k` of `ix`, from what it keeps of the event; from the event itself when the list
  // holds another event there.
  MessageView view_of(const Index& ix, std::size_t k) const;
  // The view of message event `e` as it shows when no Pruned event names it.
  static MessageView shown_view(const event::Event& e);
  // The entry of the system prompt the messages start with, or none.
  std::optional<std::size_t> shown_prompt(const Index& ix) const;

  mutable std::shared_ptr<Index> index_;
};

// Milliseconds since the epoch as UTC "YYYY-MM-DDTHH:MM:SSZ" (seconds truncated toward zero); a year outside
// -9999..9999 gives the decimal milliseconds.
std::string format_timestamp(std::int64_t ms);
// "⚙️ System", "👤 User", "🤖 Assistant" or "🔧 Tool".
std::string get_role_title(const transport::ChatCompletionMessageParam& message);
// Appends the Markdown lines of one message's content (and of an assistant's tool calls) to `lines`.
void format_message_content(const transport::ChatCompletionMessageParam& message,
                            std::vector<std::string>& lines);
// Appends every part whose text is not empty as one element.
void format_content_parts(const transport::MessageContent& parts, std::vector<std::string>& lines);
// The readable title of a tool name ("Read file"; "Execute " + name for names not in the table).
std::string get_tool_description(std::string_view name);

}  // namespace conversation
