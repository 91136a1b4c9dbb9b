// Attachment names and kinds from chat: a Feishu/Lark message's content (the first byte picks the message
// type) read into attachments as the channel reads it, and the names a starter attachment is saved under,
// from that content's file name or from the whole input. An attachment's kind is the one of its message
// type and its locator names it; an attachment writes back to itself; a saved name is one non-empty path
// component below the attachment directory (no "/", "\", ":", not "." or ".."), as is its summary's; the
// text and PDF kinds follow the media type and the name's extension alone.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "channels/feishu/channel.hpp"
#include "fuzz.hpp"
#include "gateway/server/attachments/starter_attachments.hpp"
#include "internal/attachment_ingestion/attachments.hpp"
#include "job/proposal/intake.hpp"
#include "platform/json/value.hpp"

namespace ai = internal::attachment_ingestion;
namespace json = platform::json;

namespace {

constexpr std::string_view kTypes[] = {"image", "file", "media", "audio", "video", "text"};

void check_component(const std::string& name) {
  FUZZ_CHECK(!name.empty() && name != "." && name != "..");
  FUZZ_CHECK(name.find_first_of("/\\:") == std::string::npos);
}

bool ends_with_lower(const std::string& s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[s.size() - suffix.size() + i])) != suffix[i]) return false;
  return true;
}

void names(const std::string& id, const std::string& mime, const std::optional<std::string>& filename) {
  const std::string root = "/w";
  const std::string dir = ai::starter_attachment_dir(root);
  const std::string name = ai::starter_attachment_file_name(id, filename);
  check_component(name);
  const std::string saved = ai::starter_attachment_saved_path(root, id, filename);
  FUZZ_CHECK(saved == dir + "/" + name);
  const std::string summary = ai::starter_attachment_summary_file_name(filename);
  FUZZ_CHECK(summary.ends_with(".summary.md"));
  FUZZ_CHECK(summary.find_first_of("/\\:") == std::string::npos);

  bool text_like = mime.starts_with("text/") || mime == "application/json" || mime == "application/xml";
  if (filename)
    for (std::string_view ext :
         {".txt", ".md", ".markdown", ".json", ".csv", ".tsv", ".yaml", ".yml", ".xml", ".html"})
      text_like = text_like || ends_with_lower(*filename, ext);
  FUZZ_CHECK(ai::attachment_is_text_like(mime, filename) == text_like);
  FUZZ_CHECK(ai::attachment_is_pdf(mime, filename) ==
             (mime == "application/pdf" || (filename && ends_with_lower(*filename, ".pdf"))));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string rest(fuzz::text_of(data + 1, size - 1));
  const std::string_view type = kTypes[data[0] % std::size(kTypes)];

  names("id-" + std::to_string(data[0]), "application/octet-stream", rest);
  names(rest, rest, std::nullopt);

  for (const auto& a : channels::feishu::parse_feishu_attachments(rest, type)) {
    FUZZ_CHECK(type != "text");
    const std::string kind = type == "image"                     ? "image"
                             : type == "media" || type == "file" ? "file"
                                                                 : std::string(type);
    FUZZ_CHECK(a.url == "feishu://" + kind + "/" + a.id);
    FUZZ_CHECK(!a.filename || kind == "file");
    const std::string written = json::write(a.to_json());
    FUZZ_CHECK(channel::Attachment::from_json(json::parse(written)) == a);

    job::E2EStarterAttachment starter{a.id, a.mime_type, a.url, a.filename, std::nullopt, std::nullopt};
    auto resource = gateway::server::feishu_resource_type_for_attachment(starter);
    FUZZ_CHECK(resource && *resource == kind);
    const std::string again = json::write(starter.to_json());
    FUZZ_CHECK(job::E2EStarterAttachment::from_json(json::parse(again)) == starter);
    names(a.id, a.mime_type, a.filename);
  }
  return 0;
}
