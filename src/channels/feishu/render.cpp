/*
 * Turns the JSON content of a Feishu message into one string and, separately, decides whether a
 * text asks to stop. parse_feishu_message_content picks a parser by message type; the parsers that
 * read the content parse it themselves and look members up through string_member, which answers
 * null for whatever is absent or of another kind. Posts are unwrapped, then rendered element by
 * element into paragraphs; cards give a title and a recursive collection of their texts. The
 * stop-word functions normalise the text and compare the whole of it with fixed lists. No state is
 * shared, so calls may come in any order.
 */
#include "channels/feishu/render.hpp"

#include <boost/json.hpp>

#include "platform/json/value.hpp"
#include "platform/text/utf.hpp"

namespace channels::feishu {

namespace json = boost::json;
using platform::utf::is_blank;
using platform::utf::trimmed;

namespace {

// The pointer leads into `v` and lives only as long as `v` does. Null covers three cases the
// caller cannot tell apart: `v` is no object, the key is missing, or its value is no string.
const json::string* string_member(const json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  if (!o) return nullptr;
  const auto* m = o->if_contains(key);
  return m ? m->if_string() : nullptr;
}

std::string member_or_empty(const json::value& v, std::string_view key) {
  const json::string* s = string_member(v, key);
  return s ? std::string(*s) : std::string();
}

void replace_first(std::string& text, char from, char to) {
  if (auto at = text.find(from); at != std::string::npos) text[at] = to;
}

// Empty pieces are kept: "a  b" split on a space gives "a", "" and "b", and an empty text gives
// one empty piece. Callers that want words drop the blanks themselves.
std::vector<std::string> split_on(std::string_view text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(sep, start);
    out.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    // After a trailing separator `start` equals the text's size, which substr still accepts; that
    // yields the empty last piece.
    start = at + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

// Works on space-separated pieces, so runs of spaces collapse: "@_user_1 hello  there" gives
// "hello there".
std::string strip_feishu_mentions(std::string_view text) {
  std::string t(text);
  replace_first(t, '\r', ' ');
  replace_first(t, '\n', ' ');
  replace_first(t, '\t', ' ');
  std::vector<std::string> kept;
  for (const std::string& piece : split_on(t, ' ')) {
    std::string p = trimmed(piece);
    // The whole piece goes, with whatever follows the prefix up to the next space; the same marker
    // in the middle of a piece stays.
    if (p.empty() || p.starts_with("@_user_")) continue;
    kept.push_back(std::move(p));
  }
  return trimmed(join(kept, " "));
}

std::string parse_feishu_text_content(std::string_view content) {
  std::optional<json::value> v = platform::json::parse_or_none(content);
  // Content that is no JSON is taken as the text itself, with its mentions left in.
  if (!v) return std::string(content);
  if (const json::string* text = string_member(*v, "text")) {
    std::string stripped = strip_feishu_mentions(*text);
    if (!is_blank(stripped)) return stripped;
    // A message made only of mentions strips to nothing; its original text is returned so that
    // "@_user_1" alone does not become an empty message.
    return trimmed(*text);
  }
  return platform::json::write(*v);
}

// Accepts a post either bare or wrapped in an object keyed by language. The result is a copy,
// independent of `value`.
std::optional<json::value> unwrap_feishu_post(const json::value& value) {
  const auto* o = value.if_object();
  if (!o) return std::nullopt;
  // Tested before the languages, so a bare post is never searched for a language key.
  if (o->contains("title") || o->contains("content")) return value;
  for (std::string_view lang : {"zh_cn", "en_us", "ja_jp"})
    if (const auto* post = o->if_contains(lang)) return *post;
  // begin() of an empty object must not be dereferenced below.
  if (o->empty()) return std::nullopt;
  // Unknown language: the first member is taken whatever its kind, so the caller has to check
  // again that it is an object.
  return o->begin()->value();
}

std::string render_feishu_post_element(const json::value& element) {
  if (!element.is_object()) return "";
  const json::string* tag = string_member(element, "tag");
  const json::string* text = string_member(element, "text");
  std::string text_or_empty = text ? std::string(*text) : "";
  // A view into the element, not a copy. A missing tag compares equal to none of the names below
  // and ends at the plain text.
  std::string_view t = tag ? std::string_view(*tag) : std::string_view();
  if (t == "a") {
    const json::string* href = string_member(element, "href");
    if (text && href) return "[" + std::string(*text) + "](" + std::string(*href) + ")";
    if (text) return text_or_empty;
    return href ? std::string(*href) : "";
  }
  if (t == "at") {
    // The name wins over the id; of the ids only "all" is shown, and any other falls back to the
    // element's text.
    if (const json::string* name = string_member(element, "user_name")) return "@" + std::string(*name);
    if (const json::string* id = string_member(element, "user_id"); id && *id == "all") return "@all";
    return text_or_empty;
  }
  if (t == "img") {
    if (const json::string* key = string_member(element, "image_key"))
      return "![image](" + std::string(*key) + ")";
    return text_or_empty;
  }
  if (t == "media") {
    if (const json::string* key = string_member(element, "file_key"))
      return "<file:" + std::string(*key) + ">";
    return text_or_empty;
  }
  if (t == "code_block") {
    if (!text) return "";
    // Elements are joined without a separator, so the line breaks here keep both fences on lines
    // of their own.
    return "\n```" + member_or_empty(element, "language") + "\n" + text_or_empty + "\n```\n";
  }
  if (t == "hr") return "\n---\n";
  return text_or_empty;
}

std::string render_feishu_post_paragraph(const json::value& paragraph) {
  const auto* items = paragraph.if_array();
  if (!items) return "";
  std::string out;
  // Nothing is put between elements: spaces between words must come from the elements' own text.
  for (const auto& e : *items) out += render_feishu_post_element(e);
  return trimmed(out);
}

// Title "Plan" with paragraphs "a" and "b" gives the bold title, an empty line, then "a" and "b"
// on successive lines. The placeholder stands in for unparsable content, for a value that cannot
// be unwrapped and for a post with nothing visible.
std::string parse_feishu_post_content(std::string_view content) {
  constexpr std::string_view kPlaceholder = "[rich text message]";
  std::optional<json::value> v = platform::json::parse_or_none(content);
  if (!v) return std::string(kPlaceholder);
  std::optional<json::value> post = unwrap_feishu_post(*v);
  if (!post) return std::string(kPlaceholder);
  std::vector<std::string> parts;
  if (const json::string* title = string_member(*post, "title"); title && !is_blank(*title))
    parts.push_back("**" + std::string(*title) + "**");
  if (const auto* o = post->if_object()) {
    if (const auto* body = o->if_contains("content"); body && body->is_array()) {
      std::vector<std::string> paragraphs;
      for (const auto& p : body->get_array()) {
        std::string rendered = render_feishu_post_paragraph(p);
        // Blank paragraphs are dropped before joining, since join would still write their
        // separators.
        if (!is_blank(rendered)) paragraphs.push_back(std::move(rendered));
      }
      std::string joined = join(paragraphs, "\n");
      if (!is_blank(joined)) parts.push_back(std::move(joined));
    }
  }
  std::string out = trimmed(join(parts, "\n\n"));
  return is_blank(out) ? std::string(kPlaceholder) : out;
}

// Walks the value depth first and appends to `out` in document order. Only strings held by an
// object under one of the four keys count; a string lying directly in an array is passed over.
void collect_feishu_card_text(const json::value& value, std::vector<std::string>& out) {
  if (const auto* items = value.if_array()) {
    for (const auto& e : *items) collect_feishu_card_text(e, out);
    return;
  }
  const auto* o = value.if_object();
  if (!o) return;
  for (std::string_view key : {"content", "text", "label", "name"}) {
    // The first non-blank string ends the visit to this object, so its other members are not
    // searched. When "text" is itself an object, as in a "text" holding a "content" of "Hi", the
    // lookup gives null and the recursion below finds "Hi".
    if (const json::string* s = string_member(value, key); s && !is_blank(*s)) {
      out.emplace_back(*s);
      return;
    }
  }
  for (const auto& member : *o) collect_feishu_card_text(member.value(), out);
}

// Looks at the header's title, as a string or as an object with "content", before the top-level
// "title". An empty string in the header is returned as it is, without trying the next place.
std::string extract_feishu_card_title(const json::value& card) {
  const auto* o = card.if_object();
  if (!o) return "";
  if (const auto* header = o->if_contains("header"); header && header->is_object()) {
    if (const auto* title = header->get_object().if_contains("title")) {
      if (title->is_string()) return std::string(title->get_string());
      if (const json::string* inner = string_member(*title, "content")) return std::string(*inner);
    }
  }
  return member_or_empty(card, "title");
}

std::string extract_feishu_card_summary(const json::value& card) {
  std::vector<std::string> texts;
  // The walk starts at the card itself, so a title object in the header can contribute its text
  // here as well.
  collect_feishu_card_text(card, texts);
  std::erase_if(texts, [](const std::string& t) { return is_blank(t); });
  return trimmed(join(texts, "\n"));
}

std::string parse_feishu_interactive_content(std::string_view content) {
  std::optional<json::value> v = platform::json::parse_or_none(content);
  // Only unparsable content gets this body; a parsed card without text yields just the opening and
  // closing lines.
  if (!v) return "<card>\n[interactive card]\n</card>";
  std::string title = extract_feishu_card_title(*v);
  std::string summary = extract_feishu_card_summary(*v);
  std::vector<std::string> lines;
  lines.push_back(is_blank(title) ? std::string("<card>") : "<card title=\"" + title + "\">");
  if (!is_blank(summary)) lines.push_back(summary);
  lines.emplace_back("</card>");
  return join(lines, "\n");
}

namespace {
// Hands back the parsed value itself because string_member points into it: callers must keep the
// result in a local while they use those pointers.
std::optional<json::value> object_content(std::string_view content) {
  std::optional<json::value> v = platform::json::parse_or_none(content);
  if (!v || !v->is_object()) return std::nullopt;
  return v;
}
}  // namespace

std::string parse_feishu_image_content(std::string_view content) {
  auto v = object_content(content);
  const json::string* key = v ? string_member(*v, "image_key") : nullptr;
  if (!key || is_blank(*key)) return "[image]";
  return "![image](" + std::string(*key) + ")";
}

// Name "a.pdf" with key "k1" gives "[file] a.pdf (k1)"; with one of them missing, the other stands
// alone. An empty string counts as present.
std::string parse_feishu_file_content(std::string_view content) {
  auto v = object_content(content);
  const json::string* name = v ? string_member(*v, "file_name") : nullptr;
  const json::string* key = v ? string_member(*v, "file_key") : nullptr;
  if (name && key) return "[file] " + std::string(*name) + " (" + std::string(*key) + ")";
  if (name) return "[file] " + std::string(*name);
  if (key) return "[file] " + std::string(*key);
  return "[file]";
}

namespace {
// With label "audio", a value "k1" gives "[audio] k1", and a missing or non-string member gives
// "[audio]".
std::string keyed(std::string_view content, std::string_view key, std::string_view label) {
  auto v = object_content(content);
  const json::string* value = v ? string_member(*v, key) : nullptr;
  if (!value) return "[" + std::string(label) + "]";
  return "[" + std::string(label) + "] " + std::string(*value);
}
}  // namespace

std::string parse_feishu_audio_content(std::string_view content) {
  return keyed(content, "file_key", "audio");
}
std::string parse_feishu_video_content(std::string_view content) {
  return keyed(content, "file_key", "video");
}
std::string parse_feishu_share_chat_content(std::string_view content) {
  return keyed(content, "chat_name", "shared chat");
}
std::string parse_feishu_share_user_content(std::string_view content) {
  return keyed(content, "user_name", "shared user");
}

std::optional<std::string> parse_feishu_message_content(std::string_view content, std::string_view type) {
  if (type == "text") return parse_feishu_text_content(content);
  if (type == "post") return parse_feishu_post_content(content);
  if (type == "interactive") return parse_feishu_interactive_content(content);
  if (type == "image") return parse_feishu_image_content(content);
  // As a message type "media" is rendered like a file, unlike the "media" tag inside a post, which
  // has its own form.
  if (type == "file" || type == "media") return parse_feishu_file_content(content);
  if (type == "audio") return parse_feishu_audio_content(content);
  if (type == "video") return parse_feishu_video_content(content);
  if (type == "sticker") return std::string("[sticker]");
  if (type == "share_chat") return parse_feishu_share_chat_content(content);
  if (type == "share_user") return parse_feishu_share_user_content(content);
  if (type == "merge_forward") return std::string("<forwarded_messages/>");
  // Nothing, rather than a placeholder, lets the caller tell an unknown type from content that
  // could not be read.
  return std::nullopt;
}

// ---- stop words ----

std::vector<std::string> abort_triggers() {
  // Entries are compared by equality with normalised text, so they must be in that form: one with
  // a capital A to Z or a double space would never match.
  return {"stop",        "esc",
          "abort",       "wait",
          "exit",        "interrupt",
          "halt",        "stopp",
          "please stop", "stop please",
          "stop action", "stop current action",
          "stop run",    "stop current run",
          "stop agent",  "stop the agent",
          "停止",        "やめて",
          "止めて"};
}

std::vector<std::string> force_abort_triggers() {
  // Normalising leaves hyphens and slashes alone, so each spelling needs its own entry.
  return {"/force-stop", "force stop", "force-stop",        "hard stop", "hard-stop",
          "kill run",    "kill agent", "kill conversation", "强制停止"};
}

std::string normalize_abort_text(std::string_view text) {
  std::string t(platform::utf::trim_blanks(text));
  // Only ASCII letters change; the bytes of multi-byte UTF-8 characters lie outside A to Z, so the
  // Chinese and Japanese entries still match.
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (char drop : {'\'', '`'})
    if (auto at = t.find(drop); at != std::string::npos) t.erase(at, 1);
  for (char punct : {',', '.', '!', '?'}) replace_first(t, punct, ' ');
  std::vector<std::string> kept;
  for (const std::string& piece : split_on(t, ' '))
    if (!is_blank(piece)) kept.push_back(piece);
  return join(kept, " ");
}

// Whatever is true here is also true for is_abort_text, so a caller that treats the two
// differently must ask this one first.
bool is_force_abort_text(std::string_view text) {
  std::string n = normalize_abort_text(text);
  for (const auto& w : force_abort_triggers())
    if (n == w) return true;
  return false;
}

bool is_abort_text(std::string_view text) {
  std::string n = normalize_abort_text(text);
  // "/stop" is accepted here only and is not in the list abort_triggers returns. The raw text is
  // passed on because the callee normalises it itself.
  if (n == "/stop" || is_force_abort_text(text)) return true;
  for (const auto& w : abort_triggers())
    if (n == w) return true;
  return false;
}

}  // namespace channels::feishu
