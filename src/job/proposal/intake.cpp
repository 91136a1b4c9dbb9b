/*
 * Turns a chat request into the intake document of a job, and reads single values back from a
 * proposal that carries one. On the way in, the raw request is scanned once for the format it
 * names and once for the text left without directives. On the way back, the readers look under
 * `job_intake` in the profile metadata and treat missing or wrongly typed values as absent instead
 * of failing. Directives are matched on a lowered copy, but values are cut from the original, so
 * they keep their letter case.
 */
#include "job/proposal/intake.hpp"

#include <array>
#include <string_view>
#include <tuple>

#include "internal/jsonx/record.hpp"
#include "internal/text/text.hpp"
#include "platform/text/utf.hpp"

// The intake records' JSON forms, members in write order; `missing_order` is the order in which a missing
// required member is reported.
namespace internal::jsonx {

JSONX_RECORD_FORM(job::E2EStarterAttachment, field("id", &R::id), field("mime_type", &R::mime_type),
                  field("url", &R::url), field("filename", &R::filename), field("size", &R::size),
                  field("message_id", &R::message_id));
JSONX_MISSING_ORDER(job::E2EStarterAttachment, "url", "mime_type", "id");

JSONX_RECORD_FORM(job::E2EJobIntake, field("request_text", &R::request_text),
                  field("requested_output_format", &R::requested_output_format),
                  field("starter_attachments", &R::starter_attachments), field("channel_id", &R::channel_id),
                  field("account_id", &R::account_id), field("recipient", &R::recipient),
                  field("message_id", &R::message_id), field("thread_id", &R::thread_id),
                  field("content_type", &R::content_type));

}  // namespace internal::jsonx

namespace job {

namespace {

std::string_view trim(std::string_view text) { return platform::utf::trim_blanks(text); }

constexpr std::string_view kLinePrefixes[] = {"output format:", "format:"};
// The longer marker has to come first, since " format:" also occurs inside " output format:"; the
// other way round, "deck output format: pdf" would be cut down to "deck output". The leading space
// keeps words such as "reformat:" from matching.
constexpr std::string_view kInlineMarkers[] = {" output format:", " format:"};

// The pointer leads into the proposal's own metadata, so it must not be used after the proposal is
// changed or gone.
const boost::json::object* intake_object(const JobProposal& proposal) {
  const auto* metadata = proposal.profile_metadata.if_object();
  if (!metadata) return nullptr;
  const auto* intake = metadata->if_contains("job_intake");
  return intake ? intake->if_object() : nullptr;
}

// A blank format counts as none, so a returned value is never empty.
std::optional<std::string> format_of(const boost::json::object& intake) {
  const auto* format = intake.if_contains("requested_output_format");
  if (!format || !format->is_string()) return std::nullopt;
  auto text = trim(format->get_string());
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

}  // namespace

JSONX_RECORD_CODECS(E2EStarterAttachment)
JSONX_RECORD_WRITERS(E2EJobIntake)

boost::json::value job_intake_json(std::string_view request_text,
                                   std::vector<E2EStarterAttachment> attachments, IntakeChatTarget target) {
  // The values are matched to the record's members by position. Most of them share one type, so a
  // swapped pair would still compile.
  E2EJobIntake intake{normalized_request_text(request_text),
                      extract_output_format_hint(request_text),
                      std::move(attachments),
                      std::move(target.channel_id),
                      std::move(target.account_id),
                      std::move(target.recipient),
                      std::move(target.message_id),
                      std::move(target.thread_id),
                      std::move(target.content_type)};
  return intake.to_json();
}

std::optional<std::string> inline_output_format_suffix(std::string_view text) {
  const std::string lower = internal::text::ascii_lower(text);
  for (auto marker : kInlineMarkers) {
    auto at = lower.find(marker);
    if (at == std::string::npos) continue;
    // The position found in `lower` fits `text` because lowering ASCII letters keeps the length.
    // The value runs to the end of the text, line breaks included: "a OUTPUT FORMAT: md\nb" gives
    // "md\nb".
    auto value = trim(text.substr(at + marker.size()));
    // With nothing behind the marker, the next one gets its turn; only the first occurrence of
    // each is looked at.
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

// The first directive line with a value wins, even over an inline directive further up. Only when
// there is none is the whole request searched inline.
std::optional<std::string> extract_output_format_hint(std::string_view request_text) {
  for (auto line : internal::text::split_line_views(request_text)) {
    auto trimmed = trim(line);
    const std::string lower = internal::text::ascii_lower(trimmed);
    for (auto prefix : kLinePrefixes) {
      if (!lower.starts_with(prefix)) continue;
      auto value = trim(trimmed.substr(prefix.size()));
      if (!value.empty()) return std::string(value);
      break;  // a directive with an empty value passes the line over
    }
  }
  return inline_output_format_suffix(trim(request_text));
}

std::string normalized_request_text(std::string_view request_text) {
  std::string out;
  for (auto line : internal::text::split_line_views(request_text)) {
    auto kept = trim(line);
    const std::string lower = internal::text::ascii_lower(kept);
    // A directive line is dropped even when its value is empty and so names no format.
    if (lower.starts_with(kLinePrefixes[0]) || lower.starts_with(kLinePrefixes[1])) continue;
    // The search covers a single line here, so an inline directive removes only the rest of its
    // own line, and later lines stay in the request.
    if (inline_output_format_suffix(kept)) {
      // One of the markers is in the line, or the check above would have found no suffix, so `at`
      // is a valid position after both searches.
      auto at = lower.find(kInlineMarkers[0]);
      if (at == std::string::npos) at = lower.find(kInlineMarkers[1]);
      kept = trim(kept.substr(0, at));
    }
    // Catches blank lines as well as lines that held nothing before their directive.
    if (kept.empty()) continue;
    if (!out.empty()) out += '\n';
    out += kept;
  }
  return std::string(trim(out));
}

std::optional<std::string> requested_output_format_from_intake(
    const std::optional<boost::json::value>& intake) {
  if (!intake || !intake->is_object()) return std::nullopt;
  return format_of(intake->get_object());
}

std::optional<std::string> requested_output_format_from_preprocess_intake(
    const std::optional<boost::json::value>& intake) {
  return requested_output_format_from_intake(intake);
}

std::optional<std::string> proposal_requested_output_format(const JobProposal& proposal) {
  const auto* intake = intake_object(proposal);
  if (!intake) return std::nullopt;
  return format_of(*intake);
}

// Empty text means that no format was requested; a real format cannot be mistaken for it.
std::string requested_output_format_text(const JobProposal& proposal) {
  return proposal_requested_output_format(proposal).value_or("");
}

std::vector<std::string> proposal_starter_file_labels(const JobProposal& proposal) {
  std::vector<std::string> labels;
  const auto* intake = intake_object(proposal);
  if (!intake) return labels;
  const auto* attachments = intake->if_contains("starter_attachments");
  if (!attachments || !attachments->is_array()) return labels;
  for (const auto& element : attachments->get_array()) {
    const auto* o = element.if_object();
    if (!o) continue;
    // The filename goes first; if it is blank or not a string, the id takes its place, and an
    // attachment with neither adds no label. Labels keep document order and may repeat, so they
    // need not line up with the attachments by index.
    for (std::string_view key : {"filename", "id"}) {
      const auto* v = o->if_contains(key);
      if (!v || !v->is_string() || trim(v->get_string()).empty()) continue;
      labels.emplace_back(trim(v->get_string()));
      break;
    }
  }
  return labels;
}

}  // namespace job
