/*
 * Offers one value type and free functions whose results feed each other. An id and filename give
 * the saved path, which in turn gives the path of the extracted text; both can be stored in a
 * record, and records are what the Markdown renderers take. The functions return strings and
 * values, and writing them to files is up to the caller.
 */
#pragma once
// Starter attachments: where files sent with a job request are kept (the "starter_attachments" directory of
// the product under the workspace's suite root), safe file names for them, which count as text or PDF, the
// record of one saved attachment, and the Markdown manifest, digest and per-file summary. Pure functions.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/jsonx/jsonx.hpp"
#include "platform/json/value.hpp"

namespace internal::attachment_ingestion {

// In JSON the id, MIME type, source URL and status must be present; the optional members may be
// missing.
struct MaterializedStarterAttachment {
  std::string id, mime_type, source_url;
  std::optional<std::string> filename, saved_path, extracted_text_path;
  std::string status = "materialized";
  std::optional<std::string> note;
  std::optional<std::int32_t> size;

  // A status of nullopt becomes "materialized". No argument is checked or trimmed.
  static MaterializedStarterAttachment make(std::string id, std::string mime_type, std::string source_url,
                                            std::optional<std::string> filename = std::nullopt,
                                            std::optional<std::string> saved_path = std::nullopt,
                                            std::optional<std::string> extracted_text_path = std::nullopt,
                                            std::optional<std::string> status = std::nullopt,
                                            std::optional<std::string> note = std::nullopt,
                                            std::optional<std::int32_t> size = std::nullopt);
  platform::json::value to_json() const;
  // Raises platform::json::DecodeError with the fixed decoding texts.
  static MaterializedStarterAttachment from_json(const platform::json::value& v,
                                                 const jsonx::Path& path = {});
  // Compares every field, so an absent note and an empty one make two records differ.
  friend bool operator==(const MaterializedStarterAttachment&,
                         const MaterializedStarterAttachment&) = default;
};

std::string starter_attachment_dir(const std::string& workspace_root);
std::string starter_attachment_saved_path(const std::string& workspace_root, const std::string& id,
                                          const std::optional<std::string>& filename);
// Not empty, "." or "..": when the filename gives nothing usable, the name is built from the id.
std::string starter_attachment_file_name(const std::string& id, const std::optional<std::string>& filename);
// Takes the full saved path, not the workspace root as the neighbouring functions do.
std::string starter_attachment_extracted_text_path(const std::string& saved_path);
std::string starter_attachment_manifest_json_path(const std::string& workspace_root);
std::string starter_attachment_manifest_markdown_path(const std::string& workspace_root);
std::string starter_attachment_digest_path(const std::string& workspace_root);
std::string starter_attachment_summary_file_name(const std::optional<std::string>& filename);
// Cleans separators only; for a name to store a file under, use starter_attachment_file_name,
// which also covers blank and dot names.
std::string sanitized_attachment_name(const std::string& name);
bool attachment_is_text_like(const std::string& mime_type, const std::optional<std::string>& filename);
bool attachment_is_pdf(const std::string& mime_type, const std::optional<std::string>& filename);

std::string render_materialized_attachment_manifest(const std::vector<MaterializedStarterAttachment>& items);
// `excerpts` pairs an attachment id with its text. Pairs whose id matches no item are ignored, and
// items without a pair show their metadata alone.
std::string starter_attachment_digest_markdown(
    const std::vector<MaterializedStarterAttachment>& items,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& excerpts);
// `limit` is in UTF-16 units and does not include the "..." added to shortened text.
std::string starter_attachment_digest_excerpt(const std::string& text, std::size_t limit);
std::string starter_attachment_summary_markdown(const MaterializedStarterAttachment& item,
                                                const std::string& text);

}  // namespace internal::attachment_ingestion
