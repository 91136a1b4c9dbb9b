#pragma once
// Feishu message content as the plain text the agent sees. Every function is pure and never fails: content
// that does not parse gives a fixed placeholder for its type (plain text: the raw content). Rich text keeps a
// light Markdown flavour; cards and forwarded messages are wrapped in pseudo-tags.

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace channels::feishu {

// The rendering for a message type, or nothing for a type that is not rendered ("location", ...).
std::optional<std::string> parse_feishu_message_content(std::string_view content, std::string_view msg_type);

std::string parse_feishu_text_content(std::string_view content);
std::string strip_feishu_mentions(std::string_view text);
std::string parse_feishu_post_content(std::string_view content);
std::optional<boost::json::value> unwrap_feishu_post(const boost::json::value& value);
std::string render_feishu_post_paragraph(const boost::json::value& paragraph);
std::string render_feishu_post_element(const boost::json::value& element);
std::string parse_feishu_interactive_content(std::string_view content);
std::string extract_feishu_card_title(const boost::json::value& card);
std::string extract_feishu_card_summary(const boost::json::value& card);
void collect_feishu_card_text(const boost::json::value& value, std::vector<std::string>& out);
std::string parse_feishu_image_content(std::string_view content);
std::string parse_feishu_file_content(std::string_view content);
std::string parse_feishu_audio_content(std::string_view content);
std::string parse_feishu_video_content(std::string_view content);
std::string parse_feishu_share_chat_content(std::string_view content);
std::string parse_feishu_share_user_content(std::string_view content);

// Stop words: the whole normalised text must be one of the lists.
std::vector<std::string> abort_triggers();
std::vector<std::string> force_abort_triggers();
std::string normalize_abort_text(std::string_view text);
bool is_abort_text(std::string_view text);
bool is_force_abort_text(std::string_view text);

}  // namespace channels::feishu
