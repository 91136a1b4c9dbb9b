/*
 * Gives the channel description and configuration records their JSON forms, words failed
 * configuration readings for people, and holds the built-in dock declarations of five platforms.
 * Reading and writing share one field list per record, with a second list fixing which missing
 * member is reported first. The dock declarations stand apart from this: they are built from a
 * constant table and have no JSON form here.
 */
#include "channel/records.hpp"

#include <array>
#include <boost/json.hpp>
#include <string_view>
#include <tuple>
#include <utility>

#include "internal/jsonx/record.hpp"

namespace channel {

namespace json = boost::json;

namespace {

// One table serves both writing and reading, so the two can't drift apart. A new ChatType needs a
// row here and a larger array size.
constexpr std::array<std::pair<std::string_view, ChatType>, 4> kChatTypes = {{{"Direct", ChatType::Direct},
                                                                              {"Group", ChatType::Group},
                                                                              {"Channel", ChatType::Channel},
                                                                              {"Thread", ChatType::Thread}}};

}  // namespace

std::string_view chat_type_name(ChatType type) { return internal::jsonx::enum_word(type, kChatTypes); }

ChatType chat_type_from_json(const json::value& v, const Path& path) {
  return internal::jsonx::enum_from_words(v, path, "ChatType", kChatTypes);
}

}  // namespace channel

// The records' JSON forms: members in write order, and the order in which a missing member is reported.
namespace internal::jsonx {

using ChatTypeWords = Via<channel::chat_type_name, channel::chat_type_from_json>;

// docs_label and order are optional, which is why the missing order below leaves them out.
JSONX_RECORD_FORM(channel::ChannelMeta, field("id", &R::id), field("label", &R::label),
                  field("selection_label", &R::selection_label), field("docs_path", &R::docs_path),
                  field("docs_label", &R::docs_label), field("blurb", &R::blurb), field("order", &R::order),
                  field("aliases", &R::aliases));
JSONX_MISSING_ORDER(channel::ChannelMeta, "selection_label", "label", "id", "docs_path", "blurb", "aliases");

// The chat types need an explicit list codec because they are written as words, for example
// ["Direct", "Group"]; the flags are plain booleans.
JSONX_RECORD_FORM(channel::ChannelCapabilities, field<ListOf<ChatTypeWords>>("chat_types", &R::chat_types),
                  field("polls", &R::polls), field("reactions", &R::reactions), field("edit", &R::edit),
                  field("unsend", &R::unsend), field("reply", &R::reply), field("effects", &R::effects),
                  field("group_management", &R::group_management), field("threads", &R::threads),
                  field("media", &R::media), field("native_commands", &R::native_commands),
                  field("block_streaming", &R::block_streaming));
// Every capability is required on reading, even though the struct's flags default to false: a flag
// left out is an error, not a "no".
JSONX_MISSING_ORDER(channel::ChannelCapabilities, "unsend", "threads", "reply", "reactions", "polls",
                    "native_commands", "media", "group_management", "effects", "edit", "chat_types",
                    "block_streaming");

JSONX_RECORD_FORM(channel::OutboundConfig, field("delivery_mode", &R::delivery_mode),
                  field("chunker_mode", &R::chunker_mode), field("text_chunk_limit", &R::text_chunk_limit));
JSONX_MISSING_ORDER(channel::OutboundConfig, "text_chunk_limit", "delivery_mode", "chunker_mode");

JSONX_RECORD_FORM(channel::StreamingConfig, field("enabled", &R::enabled),
                  field("chunk_size", &R::chunk_size), field("chunk_delay_ms", &R::chunk_delay_ms));

// outbound and streaming are optional, so a dock that never sets them, such as one built by
// ChannelRegistry, is written without those keys.
JSONX_RECORD_FORM(channel::ChannelDock, field("id", &R::id), field("meta", &R::meta),
                  field("capabilities", &R::capabilities), field("is_configured", &R::is_configured),
                  field("is_running", &R::is_running), field("account_ids", &R::account_ids),
                  field("outbound", &R::outbound), field("streaming", &R::streaming));
JSONX_MISSING_ORDER(channel::ChannelDock, "meta", "is_running", "is_configured", "id", "capabilities",
                    "account_ids");

// defaulted() lets global_settings be left out on reading, and the struct's empty object then
// stands. enabled and accounts stay required, so an empty object is reported as lacking "enabled".
JSONX_RECORD_FORM(channel::ChannelConfig, field("enabled", &R::enabled), field("accounts", &R::accounts),
                  field("global_settings", &R::global_settings).defaulted());
JSONX_MISSING_ORDER(channel::ChannelConfig, "enabled", "accounts");

}  // namespace internal::jsonx

namespace channel {

JSONX_RECORD_CODECS(ChannelMeta, ChannelCapabilities, OutboundConfig, StreamingConfig, ChannelDock,
                    ChannelConfig)

ChannelConfig default_config() { return ChannelConfig{}; }

// Rewrites a decoder's message by matching its wording, so the two prefixes searched for here must
// stay in step with the texts the decoders produce. A message that matches neither is passed on
// whole after the member's pointer.
std::string config_problem_text(const platform::json::DecodeError& error) {
  const std::string& message = error.message();
  const std::string pointer = error.pointer();
  constexpr std::string_view kMissing = "Missing field ";
  // The pointer names the object that lacks the member: "Missing field enabled" at "/a" becomes:
  // missing member "enabled" of "/a". At the top level the pointer is empty and the "of" part is
  // dropped.
  if (std::string_view(message).starts_with(kMissing))
    return "missing member \"" + message.substr(kMissing.size()) + "\"" +
           (pointer.empty() ? "" : " of \"" + pointer + "\"");
  // The generic decoders' texts name their type first ("Bool::from_json: expected boolean").
  std::size_t colon = message.find("::from_json: ");
  // 13 is the length of "::from_json: ". In "Bool::from_json: expected boolean" the match starts
  // at 4, so the text from 17 on, "expected boolean", is kept.
  std::string what = colon == std::string::npos ? message : message.substr(colon + 13);
  // An empty pointer means the value read was itself the root, shown as "/".
  return "member \"" + (pointer.empty() ? std::string("/") : pointer) + "\": " + what;
}

// ---- dock declarations ----

ChannelDockConfig ChannelDockConfig::default_for_channel(std::string_view id) {
  // Holds just what differs between platforms; values common to all rows are filled in by the loop
  // below. The views point at string literals, so they stay valid for the whole run.
  struct Row {
    std::string_view id;
    std::int64_t chunk_limit;
    std::optional<std::string_view> mention;
    bool streaming;
    std::optional<std::int64_t> throttle_ms, idle_ms;
    std::string_view dm_policy;
  };
  // The mention patterns are raw strings, so the regular expressions' backslashes are written
  // once.
  static const Row kRows[] = {
      {"feishu", 4000, R"(<at user_id="\d+">.*?</at>)", false, std::nullopt, std::nullopt, "pairing"},
      {"slack", 4000, R"(<@[^>]+>)", true, 1500, 1000, "allow_from"},
      {"telegram", 4000, std::nullopt, true, std::nullopt, std::nullopt, "pairing"},
      {"discord", 2000, R"(<@!?\d+>)", true, 1500, 1000, "allow_from"},
      {"weixin", 4000, std::nullopt, false, std::nullopt, std::nullopt, "pairing"},
  };
  for (const Row& row : kRows) {
    if (row.id != id) continue;
    ChannelDockConfig c;
    // These adapters are filled by position and follow the member order in the header. Swapping
    // the two mode strings there would still compile but exchange their values.
    c.outbound = OutboundAdapter{row.chunk_limit, "default", "sentence"};
    c.threading = ThreadingAdapter{.mode = "off", .enabled = row.id != "weixin", .tag = std::nullopt};
    // Without a pattern, as for telegram and weixin, the whole adapter stays absent instead of
    // holding an empty list.
    if (row.mention) c.mention = MentionAdapter{{std::string(*row.mention)}, std::nullopt, std::nullopt};
    // Present for every row, even with streaming off: feishu gets enabled false with sizes 100 and
    // 50, slack the same sizes with throttle 1500 and idle 1000.
    c.streaming = StreamingAdapter{row.streaming, 100, 50, row.throttle_ms, row.idle_ms};
    c.security = SecurityAdapter{std::string(row.dm_policy), {}, true};
    return c;
  }
  // Matching is case-sensitive, so "Slack" ends up here too and gets no adapters.
  return {};
}

}  // namespace channel
