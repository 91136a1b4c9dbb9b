/*
 * Keeps the chat's components in one vector and finds streamed replies and tool calls through maps
 * from key to position in it. Because the maps hold positions, whatever removes a component must
 * also shift or drop the stored indexes; pruning and dropping a partial reply both do so.
 * Scrolling combines an offset in lines with a follow flag: while the flag is set, the view is
 * moved to the bottom as content grows. Drawing walks the components from the top and renders just
 * the slice that falls into the view.
 */
#include "internal/tui/chat_log.hpp"

#include <algorithm>

#include "internal/tui/text.hpp"

namespace internal::tui {

// Null when the key is unknown, its index lies outside the vector, or the component there is of
// another kind, so callers need a single check.
template <class T>
T* ChatLog::lookup(const std::map<std::string, std::int32_t>& m, const std::string& key) const {
  auto it = m.find(key);
  if (it == m.end() || it->second < 0 || it->second >= static_cast<std::int32_t>(components.size()))
    return nullptr;
  return components[static_cast<std::size_t>(it->second)].as<T>();
}

void ChatLog::append(MessageComponent c) {
  components.push_back(std::move(c));
  prune_overflow();
}

void ChatLog::prune_overflow() {
  while (static_cast<std::int32_t>(components.size()) > max_components) {
    components.erase(components.begin());
    // Each removal at the front moves the rest down by one. With 181 components and a limit of
    // 180, a key at 5 ends at 4, and a key at 0 is dropped because its component is gone.
    for (auto* m : {&tool_indexes, &assistant_indexes}) {
      std::map<std::string, std::int32_t> kept;
      for (auto& [key, index] : *m)
        if (index >= 1) kept.emplace(key, index - 1);
      *m = std::move(kept);
    }
  }
}

void ChatLog::add_user(std::string text, std::int32_t width, std::int32_t view_height) {
  append(MessageComponent::Spacer_(Spacer::new_(1)));
  append(MessageComponent::User(UserMessage::new_(std::move(text))));
  scroll_to_bottom(width, view_height);
}

void ChatLog::add_system(std::string text, std::int32_t width, std::int32_t view_height) {
  append(MessageComponent::Spacer_(Spacer::new_(1)));
  append(MessageComponent::System(SystemMessage::new_(std::move(text))));
  scroll_to_bottom(width, view_height);
}

std::shared_ptr<AssistantMessage> ChatLog::start_assistant(std::string text, const std::string& key) {
  auto m = AssistantMessage::new_(std::move(text));
  m->streaming = true;
  // The index is stored before appending, since append may prune and then has to shift this entry
  // along with the others. Stored afterwards, it would miss that shift.
  assistant_indexes[key] = static_cast<std::int32_t>(components.size());
  append(MessageComponent::Assistant(m));
  return m;
}

void ChatLog::update_assistant(std::string text, const std::string& key) {
  if (auto* m = lookup<AssistantMessage>(assistant_indexes, key)) {
    m->set_text(std::move(text));
    return;
  }
  start_assistant(std::move(text), key);
}

// With the key forgotten, the next update under it starts a new reply instead of overwriting the
// finished one. An unknown key changes nothing.
void ChatLog::finalize_current_assistant(const std::string& key) {
  auto it = assistant_indexes.find(key);
  if (it == assistant_indexes.end() || it->second < 0 ||
      it->second >= static_cast<std::int32_t>(components.size()))
    return;
  if (auto* m = components[static_cast<std::size_t>(it->second)].as<AssistantMessage>()) m->streaming = false;
  assistant_indexes.erase(it);
}

void ChatLog::drop_streaming_assistant(const std::string& key) {
  auto* m = lookup<AssistantMessage>(assistant_indexes, key);
  if (m == nullptr || !m->streaming) return;
  // The position is copied first because both the component and its map entry are about to go.
  // Dropping a reply at 3 moves a tool at 5 to 4, while indexes below 3 stay.
  const std::int32_t at = assistant_indexes.at(key);
  components.erase(components.begin() + at);
  assistant_indexes.erase(key);
  for (auto* indexes : {&tool_indexes, &assistant_indexes})
    for (auto& [name, index] : *indexes)
      if (index > at) --index;
}

// A repeated id returns the existing entry with new arguments; its name, status and result are not
// touched here, and `name` is ignored. A new entry takes the current expansion setting.
std::shared_ptr<ToolExecution> ChatLog::start_tool(const std::string& id, std::string name,
                                                   std::string args) {
  auto it = tool_indexes.find(id);
  if (it != tool_indexes.end() && it->second >= 0 &&
      it->second < static_cast<std::int32_t>(components.size())) {
    if (auto* p = std::get_if<std::shared_ptr<ToolExecution>>(
            &components[static_cast<std::size_t>(it->second)].value)) {
      (*p)->set_args(std::move(args));
      return *p;
    }
  }
  auto tool = ToolExecution::new_(std::move(name), std::move(args));
  tool->status = 1;
  tool->expanded = tools_expanded;
  tool_indexes[id] = static_cast<std::int32_t>(components.size());
  append(MessageComponent::Tool(tool));
  return tool;
}

void ChatLog::update_tool_result(const std::string& id, std::string result, bool is_error) {
  if (auto* t = lookup<ToolExecution>(tool_indexes, id)) t->set_result(std::move(result), is_error);
}

void ChatLog::set_tools_expanded(bool flag) {
  tools_expanded = flag;
  for (auto& c : components)
    if (auto* t = c.as<ToolExecution>()) t->expanded = flag;
}

// Resets content and scroll state, but `tools_expanded` and `max_components` survive.
void ChatLog::clear_all() {
  components.clear();
  tool_indexes.clear();
  assistant_indexes.clear();
  follow = true;
  scroll_offset = 0;
}

std::vector<std::string> ChatLog::visible_lines(std::int32_t width, std::int32_t view_height) const {
  std::vector<std::string> out;
  if (view_height <= 0) return out;
  out.reserve(static_cast<std::size_t>(view_height));
  std::int64_t passed = 0;
  for (const auto& c : components) {
    const auto left = static_cast<std::int64_t>(view_height) - static_cast<std::int64_t>(out.size());
    if (left <= 0) break;
    // Components wholly above the view need only their height, which their kept layout gives; of the
    // others only the lines in view are styled.
    const std::int32_t h = c.get_preferred_height(width);
    if (scroll_offset < passed + h) {
      const auto from = static_cast<std::int32_t>(std::max<std::int64_t>(scroll_offset - passed, 0));
      const auto to = static_cast<std::int32_t>(std::min<std::int64_t>(from + left, h));
      for (std::string& line : render_component_lines(c, width, from, to)) out.push_back(std::move(line));
    }
    passed += h;
  }
  out.resize(static_cast<std::size_t>(view_height));
  return out;
}

std::int32_t ChatLog::get_preferred_height(std::int32_t width) const {
  std::int32_t total = 0;
  for (const auto& c : components) total += c.get_preferred_height(width);
  return total;
}

std::int32_t ChatLog::bottom_offset(std::int32_t width, std::int32_t view_height) const {
  // Content shorter than the view gives 0, so the offset never goes negative here.
  return std::max(get_preferred_height(width) - view_height, 0);
}

void ChatLog::scroll_up(std::int32_t lines) {
  // Stops new content from pulling the view down while the user reads further up.
  follow = false;
  scroll_offset = std::max(scroll_offset - lines, 0);
}

// Reaching or passing the bottom turns following back on. With a bottom of 15, moving from 7 by
// 100 stops at 15 and follows; moving from 0 by 7 does not.
void ChatLog::scroll_down(std::int32_t lines, std::int32_t width, std::int32_t view_height) {
  std::int32_t n = scroll_offset + lines, b = bottom_offset(width, view_height);
  follow = n >= b;
  scroll_offset = std::min(n, b);
}

void ChatLog::scroll_to_bottom(std::int32_t width, std::int32_t view_height) {
  follow = true;
  scroll_offset = bottom_offset(width, view_height);
}

void ChatLog::maybe_scroll_to_bottom(std::int32_t width, std::int32_t view_height) {
  if (follow) scroll_to_bottom(width, view_height);
}

// Needed after the content or the view size changed: a following view goes to the new bottom,
// another one moves only if its offset now lies past it.
void ChatLog::normalize_scroll(std::int32_t width, std::int32_t view_height) {
  std::int32_t b = bottom_offset(width, view_height);
  scroll_offset = follow ? b : std::min(scroll_offset, b);
}

Text Text::new_(std::string text) {
  Text t;
  t.set_text(std::move(text));
  return t;
}

void Text::set_text(std::string t) {
  text = std::move(t);
  // `lines` is derived from `text`, so a change to the text has to go through here to keep the two
  // in step.
  lines = split_lines(text);
}

}  // namespace internal::tui
