#include "context/cache/cache.hpp"

namespace context::cache {

using transport::ChatCompletionMessageParam;
using Role = ChatCompletionMessageParam::Role;

transport::MessageContent cache_content_parts(const transport::MessageContent& parts) {
  if (parts.empty()) return parts;
  transport::MessageContent out(parts.begin(), parts.end() - 1);
  out.push_back(transport::text_content_part(parts.back().text, transport::CacheControl{}));
  return out;
}

ChatCompletionMessageParam cache_message(const ChatCompletionMessageParam& message) {
  if (message.role == Role::User) return transport::user_message(cache_content_parts(message.content));
  if (message.role == Role::Tool)
    return transport::tool_message(cache_content_parts(message.content), message.tool_call_id);
  return message;
}

std::vector<ChatCompletionMessageParam> cache_messages(
    const std::vector<ChatCompletionMessageParam>& messages) {
  std::vector<ChatCompletionMessageParam> out;
  out.reserve(messages.size());
  std::size_t i = 0;
  for (; i < messages.size() && messages[i].role == Role::System; ++i)
    out.push_back(transport::system_message(cache_content_parts(messages[i].content)));
  // The last two user or tool messages after the leading system messages.
  std::size_t marked[2] = {messages.size(), messages.size()};
  int found = 0;
  for (std::size_t j = messages.size(); j > i && found < 2; --j) {
    Role role = messages[j - 1].role;
    if (role == Role::User || role == Role::Tool) marked[found++] = j - 1;
  }
  for (; i < messages.size(); ++i) {
    const bool mark = i == marked[0] || i == marked[1];
    out.push_back(mark ? cache_message(messages[i]) : messages[i]);
  }
  return out;
}

void mark_messages(std::span<transport::ChatCompletionMessageView> messages) {
  std::size_t i = 0;
  for (; i < messages.size() && messages[i].role == Role::System; ++i) messages[i].cache_mark = true;
  for (std::size_t j = i; j < messages.size(); ++j) messages[j].cache_mark = false;
  int found = 0;
  for (std::size_t j = messages.size(); j > i && found < 2; --j) {
    Role role = messages[j - 1].role;
    if (role == Role::User || role == Role::Tool) {
      messages[j - 1].cache_mark = true;
      ++found;
    }
  }
}

}  // namespace context::cache
