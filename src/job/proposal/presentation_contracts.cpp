/*
 * Ties each presentation record to its JSON form through a field list and builds the record codecs
 * and two text readers on those lists. Model text goes through leading_json_object to the record's
 * from_json, which hands the value to read_record; writing goes the other way through
 * write_record. The codecs let a DecodeError reach the caller, while the text readers turn it into
 * an empty optional. Nothing is shared between calls, so they may come in any order.
 */
#include "job/proposal/presentation_contracts.hpp"

#include <string_view>
#include <tuple>

#include "internal/jsonx/record.hpp"
#include "job/answer_json.hpp"

// The presentation contracts' JSON forms, members in write order; a missing required member is reported in
// the same order.
namespace internal::jsonx {

// These key names are also spelled out by hand in kDeckShape, the text shown to the model.
// Renaming a key in only one of the two places makes the model answer with a key that is ignored
// here, and a required member then counts as missing.
JSONX_RECORD_FORM(job::PresentationPageSpec, field("page_number", &R::page_number),
                  field("page_type", &R::page_type), field("headline", &R::headline),
                  field("purpose", &R::purpose), field("key_message", &R::key_message),
                  field("body_points", &R::body_points), field("evidence", &R::evidence),
                  field("visual_type", &R::visual_type), field("layout_instruction", &R::layout_instruction),
                  field("look_and_feel", &R::look_and_feel), field("speaker_notes", &R::speaker_notes));

// asset_requests is the one member that is not optional, so a handoff of {} is refused, while a
// deck with no render_handoff at all reads well.
JSONX_RECORD_FORM(job::PresentationRenderHandoff, field("renderer_target", &R::renderer_target),
                  field("theme", &R::theme), field("delivery_notes", &R::delivery_notes),
                  field("asset_requests", &R::asset_requests));

// A refused page or handoff refuses the whole deck; no partial deck is returned. An empty pages
// list is accepted, a missing one is not.
JSONX_RECORD_FORM(job::PresentationDeckSpec, field("title", &R::title), field("audience", &R::audience),
                  field("objective", &R::objective), field("source_report", &R::source_report),
                  field("requested_output_format", &R::requested_output_format),
                  field("style_direction", &R::style_direction), field("vendor_notes", &R::vendor_notes),
                  field("pages", &R::pages), field("render_handoff", &R::render_handoff));

JSONX_RECORD_FORM(job::PresentationRenderArtifact, field("role", &R::role), field("path", &R::path),
                  field("description", &R::description));

// kPackageShape repeats these keys for the model and has to change together with them.
JSONX_RECORD_FORM(job::PresentationRenderPackage, field("provider", &R::provider),
                  field("renderer_target", &R::renderer_target), field("theme", &R::theme),
                  field("source_plan_contract", &R::source_plan_contract),
                  field("source_plan_artifact", &R::source_plan_artifact),
                  field("output_kind", &R::output_kind), field("produced_artifacts", &R::produced_artifacts),
                  field("handoff_summary", &R::handoff_summary), field("notes", &R::notes));

}  // namespace internal::jsonx

namespace job {

namespace {

using platform::json::DecodeError;

template <class Record>
std::optional<Record> parse_record_text(std::string_view text) {
  // Only the first object counts: text before it and after it is dropped, and a later, better
  // object is not tried.
  auto object = leading_json_object(text);
  if (!object) return std::nullopt;
  // A missing key, a wrong type and a number out of range end in the same empty result as text
  // without an object, so a caller that needs the reason has to use from_json.
  try {
    return Record::from_json(*object);
  } catch (const DecodeError&) {
    return std::nullopt;
  }
}

}  // namespace

using internal::jsonx::read_record;
using internal::jsonx::write_record;

JSONX_RECORD_CODECS(PresentationPageSpec)
JSONX_RECORD_WRITERS(PresentationRenderHandoff)
PresentationRenderHandoff PresentationRenderHandoff::from_json(const boost::json::value& v,
                                                               const JsonPath& path) {
  return read_record<PresentationRenderHandoff>(v, path);
}
JSONX_RECORD_CODECS(PresentationDeckSpec)
JSONX_RECORD_WRITERS(PresentationRenderArtifact)
PresentationRenderArtifact PresentationRenderArtifact::from_json(const boost::json::value& v,
                                                                 const JsonPath& path) {
  return read_record<PresentationRenderArtifact>(v, path);
}
boost::json::value PresentationRenderPackage::to_json() const { return write_record(*this); }
PresentationRenderPackage PresentationRenderPackage::from_json(const boost::json::value& v,
                                                               const JsonPath& path) {
  return read_record<PresentationRenderPackage>(v, path);
}

// The deck JSON carries no contract id, so the caller picks the reader. A render package given
// here yields none, because it has no title.
std::optional<PresentationDeckSpec> parse_presentation_deck_spec_text(std::string_view text) {
  return parse_record_text<PresentationDeckSpec>(text);
}

std::optional<PresentationRenderPackage> parse_presentation_render_package_text(std::string_view text) {
  return parse_record_text<PresentationRenderPackage>(text);
}

}  // namespace job
