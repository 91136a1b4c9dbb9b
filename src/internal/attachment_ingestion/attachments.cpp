/*
 * Turns the id, name and metadata of an attachment into file paths, JSON and Markdown strings.
 * File names pass through sanitized_attachment_name before they are joined to
 * starter_attachment_dir, which the manifest and digest paths share. The renderers gather their
 * text as a vector of lines, take the optional fields from optional_lines and end in finish,
 * except for the fixed text of an empty manifest. No state is kept between calls.
 */
#include "internal/attachment_ingestion/attachments.hpp"

#include "platform/text/utf.hpp"
#include "trelmont/ostrane/layout.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace internal::attachment_ingestion {

namespace json = platform::json;

namespace {

// Absent and whitespace-only count alike. A false result also means the optional holds a value, so
// callers dereference it without another check.
bool blank(const std::optional<std::string>& s) { return !s || platform::utf::trimmed(*s).empty(); }

// Folding ASCII alone is enough here, since the suffixes compared with the result are ASCII; UTF-8
// bytes in a file name pass through unchanged.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool ends_with(const std::string& s, const std::string& suffix) {
  // The size test must come first: for "a" and ".md" the unsigned 1 - 3 would wrap around and
  // compare would throw.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The limit counts UTF-16 units of the trimmed text, and the dots come on top of it: 601 letters
// with a limit of 600 give 600 letters plus "...". Text exactly at the limit comes back without
// dots.
std::string cut(const std::string& text, std::size_t limit) {
  std::string t = platform::utf::trimmed(text);
  if (platform::utf::utf16_length(t) <= limit) return t;
  return std::string(platform::utf::truncate_utf16(t, limit)) + "...";
}

// Leaves exactly one line feed at the end, whatever blanks the last lines held. Renderers can
// therefore push an empty line after each item: {"a", "b", ""} joins to "a\nb\n", is stripped to
// "a\nb" and ends as "a\nb\n".
std::string finish(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  while (!out.empty() && platform::utf::is_blank_char(out.back())) out.pop_back();
  return out + "\n";
}

// Only an absent filename falls back to the id. The name is shown as recorded, not in its
// sanitized form.
std::string display_name(const MaterializedStarterAttachment& a) { return a.filename ? *a.filename : a.id; }

// The paths are printed whenever present, while a blank note is dropped even when `note` is true.
// The per-file summary passes false to leave the note out.
void optional_lines(std::vector<std::string>& lines, const MaterializedStarterAttachment& a, bool note) {
  if (a.saved_path) lines.push_back("- Saved path: " + *a.saved_path);
  if (a.extracted_text_path) lines.push_back("- Extracted text path: " + *a.extracted_text_path);
  if (note && !blank(a.note)) lines.push_back("- Note: " + platform::utf::trimmed(*a.note));
}

}  // namespace

MaterializedStarterAttachment MaterializedStarterAttachment::make(
    std::string id, std::string mime_type, std::string source_url, std::optional<std::string> filename,
    std::optional<std::string> saved_path, std::optional<std::string> extracted_text_path,
    std::optional<std::string> status, std::optional<std::string> note, std::optional<std::int32_t> size) {
  // Aggregate initialization goes by position, so this order must follow the declaration order of
  // the fields. Many neighbours share a type, and a swap would still compile.
  return {std::move(id),
          std::move(mime_type),
          std::move(source_url),
          std::move(filename),
          std::move(saved_path),
          std::move(extracted_text_path),
          status.value_or("materialized"),
          std::move(note),
          size};
}

// Absent optionals are left out instead of written as null, because from_json takes a present key
// as a value and rejects null for it.
json::value MaterializedStarterAttachment::to_json() const {
  json::object o;
  o["id"] = id;
  o["mime_type"] = mime_type;
  o["source_url"] = source_url;
  if (filename) o["filename"] = *filename;
  if (saved_path) o["saved_path"] = *saved_path;
  if (extracted_text_path) o["extracted_text_path"] = *extracted_text_path;
  o["status"] = status;
  if (note) o["note"] = *note;
  if (size) o["size"] = *size;
  return o;
}

// Fields are decoded in a fixed order and the first failure is raised. A missing field is reported
// at the path of the object, a value of the wrong type at the path of its key, such as "/note".
MaterializedStarterAttachment MaterializedStarterAttachment::from_json(const json::value& v,
                                                                       const jsonx::Path& path) {
  if (!v.is_object()) throw json::DecodeError(json::expected_object("MaterializedStarterAttachment"), path);
  jsonx::Object o(v.get_object());
  auto required = [&](const char* key) {
    const auto* m = o.get(key);
    if (!m) throw json::DecodeError(json::missing_field(key), path);
    return jsonx::Decoder<std::string>::decode(*m, jsonx::with_key(path, key));
  };
  // Only a missing key gives nullopt; a null value reaches the string decoder and fails there.
  auto optional = [&](const char* key) -> std::optional<std::string> {
    const auto* m = o.get(key);
    if (!m) return std::nullopt;
    return jsonx::Decoder<std::string>::decode(*m, jsonx::with_key(path, key));
  };
  MaterializedStarterAttachment a;
  a.id = required("id");
  a.mime_type = required("mime_type");
  a.source_url = required("source_url");
  a.filename = optional("filename");
  a.saved_path = optional("saved_path");
  a.extracted_text_path = optional("extracted_text_path");
  // Required here although make has a default for it; to_json writes it in every case, so its own
  // output can be read back.
  a.status = required("status");
  a.note = optional("note");
  if (const auto* m = o.get("size"))
    a.size = jsonx::Decoder<std::int32_t>::decode(*m, jsonx::with_key(path, "size"));
  return a;
}

// The directory belongs to the suite root, not to the workspace itself: "/s/books/b1" leads to
// "/s/.ostrane/products/tarnwick/starter_attachments".
std::string starter_attachment_dir(const std::string& workspace_root) {
  return trelmont::ostrane::product_artifact(trelmont::ostrane::suite_root_for_workspace_root(workspace_root),
                                             "tarnwick", "starter_attachments");
}

// Replacing the separators makes the name a single path component: "a/b:c.txt" becomes
// "a_b_c.txt". The result may be empty, "." or "..", which starter_attachment_file_name handles.
std::string sanitized_attachment_name(const std::string& name) {
  std::string out = name;
  for (char& c : out)
    if (c == '/' || c == '\\' || c == ':') c = '_';
  return platform::utf::trimmed(out);
}

std::string starter_attachment_file_name(const std::string& id, const std::optional<std::string>& filename) {
  std::string candidate = blank(filename) ? "" : sanitized_attachment_name(platform::utf::trimmed(*filename));
  // These two hold no separator and so survive the sanitizing, but joined to the directory they
  // would mean the directory itself or its parent. Three dots are an ordinary name and stay.
  if (candidate == "." || candidate == "..") candidate.clear();
  if (platform::utf::trimmed(candidate).empty()) return "attachment-" + sanitized_attachment_name(id);
  return candidate;
}

std::string starter_attachment_saved_path(const std::string& workspace_root, const std::string& id,
                                          const std::optional<std::string>& filename) {
  return trelmont::pathx::join(starter_attachment_dir(workspace_root),
                               starter_attachment_file_name(id, filename));
}

// The suffix is added after the existing extension, so "x.pdf" and "x.md" in one directory get
// different text files.
std::string starter_attachment_extracted_text_path(const std::string& saved_path) {
  return saved_path + ".extracted.txt";
}

std::string starter_attachment_manifest_json_path(const std::string& root) {
  return trelmont::pathx::join(starter_attachment_dir(root), "manifest.json");
}
std::string starter_attachment_manifest_markdown_path(const std::string& root) {
  return trelmont::pathx::join(starter_attachment_dir(root), "manifest.md");
}
std::string starter_attachment_digest_path(const std::string& root) {
  return trelmont::pathx::join(starter_attachment_dir(root), "digest.md");
}

// Gives a bare file name, not a path. The dot names need no special case, since the suffix turns
// them into ordinary names.
std::string starter_attachment_summary_file_name(const std::optional<std::string>& filename) {
  if (blank(filename)) return "starter_attachment.summary.md";
  return sanitized_attachment_name(platform::utf::trimmed(*filename)) + ".summary.md";
}

// The MIME type is compared exactly and by case, so "application/json; charset=utf-8" does not
// match, while "text/plain; charset=utf-8" does through its prefix. Otherwise the file extension
// decides, in either case of letters.
bool attachment_is_text_like(const std::string& mime_type, const std::optional<std::string>& filename) {
  if (mime_type.rfind("text/", 0) == 0 || mime_type == "application/json" || mime_type == "application/xml")
    return true;
  if (!filename) return false;
  std::string f = lower(*filename);
  for (const char* suffix :
       {".txt", ".md", ".markdown", ".json", ".csv", ".tsv", ".yaml", ".yml", ".xml", ".html"})
    if (ends_with(f, suffix)) return true;
  return false;
}

// Either sign is enough. This does not exclude attachment_is_text_like: "text/plain" with the name
// "x.pdf" satisfies both.
bool attachment_is_pdf(const std::string& mime_type, const std::optional<std::string>& filename) {
  return mime_type == "application/pdf" || (filename && ends_with(lower(*filename), ".pdf"));
}

std::string render_materialized_attachment_manifest(const std::vector<MaterializedStarterAttachment>& items) {
  // Returned without passing through finish, so this text has no line feed at its end.
  if (items.empty()) return "# Starter Attachments\n\nNo starter attachments were materialized.";
  std::vector<std::string> lines = {"# Starter Attachments", ""};
  for (const auto& a : items) {
    lines.insert(lines.end(), {"## " + display_name(a), "- Status: " + a.status, "- Attachment id: " + a.id,
                               "- MIME type: " + a.mime_type, "- Source URL: " + a.source_url});
    optional_lines(lines, a, true);
    lines.push_back("");
  }
  return finish(lines);
}

// The digest renderer prints excerpts at full length, so a caller that wants them short cuts them
// here first.
std::string starter_attachment_digest_excerpt(const std::string& text, std::size_t limit) {
  return cut(text, limit);
}

std::string starter_attachment_digest_markdown(
    const std::vector<MaterializedStarterAttachment>& items,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& excerpts) {
  std::vector<std::string> lines = {
      "# Starter Attachment Digest", "",
      "Use this digest as the compact starter-document overview before reading per-file "
      "extracted text in full.",
      ""};
  if (items.empty()) lines.push_back("No starter attachments were materialized.");
  for (const auto& a : items) {
    lines.insert(lines.end(), {"## " + display_name(a), "", "- Attachment id: " + a.id,
                               "- MIME type: " + a.mime_type, "- Status: " + a.status});
    optional_lines(lines, a, true);
    // The first pair with the id of the item decides, and the break stands outside the blank
    // check: a blank first excerpt leaves the summary out even when a later pair has text.
    for (const auto& [id, excerpt] : excerpts) {
      if (id != a.id) continue;
      if (!blank(excerpt))
        lines.insert(lines.end(), {"", "### Summary", "", platform::utf::trimmed(*excerpt)});
      break;
    }
    lines.push_back("");
  }
  return finish(lines);
}

std::string starter_attachment_summary_markdown(const MaterializedStarterAttachment& a,
                                                const std::string& text) {
  std::string preview = cut(text, 600);
  std::vector<std::string> lines = {"# Starter Attachment Summary", "", "- Filename: " + display_name(a),
                                    "- Attachment id: " + a.id, "- MIME type: " + a.mime_type};
  optional_lines(lines, a, false);
  // A blank text gives a blank preview, which is replaced by a sentence so that the section is not
  // left empty.
  lines.insert(lines.end(),
               {"", "## Extracted Preview", "",
                platform::utf::trimmed(preview).empty() ? "No readable text was extracted." : preview});
  return finish(lines);
}

}  // namespace internal::attachment_ingestion
