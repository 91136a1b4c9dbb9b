#include "job/proposal/presentation_contracts.hpp"

#include "job/answer_json.hpp"

namespace job {

namespace {

using platform::json::DecodeError;

boost::json::array strings_to_json(const std::vector<std::string>& texts) {
  boost::json::array out;
  for (const auto& text : texts) out.emplace_back(text);
  return out;
}

void put_optional(boost::json::object& o, std::string_view key, const std::optional<std::string>& value) {
  if (value) o[key] = *value;
}

template <class Record>
boost::json::array records_to_json(const std::vector<Record>& records) {
  boost::json::array out;
  for (const auto& record : records) out.push_back(record.to_json());
  return out;
}

template <class Record>
std::optional<Record> parse_record_text(std::string_view text) {
  auto object = leading_json_object(text);
  if (!object) return std::nullopt;
  try {
    return Record::from_json(*object);
  } catch (const DecodeError&) {
    return std::nullopt;
  }
}

}  // namespace

boost::json::value PresentationPageSpec::to_json() const {
  boost::json::object o;
  o["page_number"] = page_number;
  o["page_type"] = page_type;
  o["headline"] = headline;
  o["purpose"] = purpose;
  o["key_message"] = key_message;
  o["body_points"] = strings_to_json(body_points);
  o["evidence"] = strings_to_json(evidence);
  o["visual_type"] = visual_type;
  o["layout_instruction"] = layout_instruction;
  o["look_and_feel"] = look_and_feel;
  put_optional(o, "speaker_notes", speaker_notes);
  return o;
}

PresentationPageSpec PresentationPageSpec::from_json(const boost::json::value& v, const JsonPath& path) {
  RecordReader r(v, path, "PresentationPageSpec");
  auto page_number = r.get<std::int32_t>("page_number");
  auto page_type = r.get<std::string>("page_type");
  auto headline = r.get<std::string>("headline");
  auto purpose = r.get<std::string>("purpose");
  auto key_message = r.get<std::string>("key_message");
  auto body_points = r.get<std::vector<std::string>>("body_points");
  auto evidence = r.get<std::vector<std::string>>("evidence");
  auto visual_type = r.get<std::string>("visual_type");
  auto layout_instruction = r.get<std::string>("layout_instruction");
  auto look_and_feel = r.get<std::string>("look_and_feel");
  auto speaker_notes = r.get<std::string>("speaker_notes");
  r.require({"page_number", "page_type", "headline", "purpose", "key_message", "body_points", "evidence",
             "visual_type", "layout_instruction", "look_and_feel"});
  return {*page_number,
          std::move(*page_type),
          std::move(*headline),
          std::move(*purpose),
          std::move(*key_message),
          std::move(*body_points),
          std::move(*evidence),
          std::move(*visual_type),
          std::move(*layout_instruction),
          std::move(*look_and_feel),
          std::move(speaker_notes)};
}

boost::json::value PresentationRenderHandoff::to_json() const {
  boost::json::object o;
  put_optional(o, "renderer_target", renderer_target);
  put_optional(o, "theme", theme);
  put_optional(o, "delivery_notes", delivery_notes);
  o["asset_requests"] = strings_to_json(asset_requests);
  return o;
}

PresentationRenderHandoff PresentationRenderHandoff::from_json(const boost::json::value& v,
                                                               const JsonPath& path) {
  RecordReader r(v, path, "PresentationRenderHandoff");
  auto renderer_target = r.get<std::string>("renderer_target");
  auto theme = r.get<std::string>("theme");
  auto delivery_notes = r.get<std::string>("delivery_notes");
  auto asset_requests = r.get<std::vector<std::string>>("asset_requests");
  r.require({"asset_requests"});
  return {std::move(renderer_target), std::move(theme), std::move(delivery_notes),
          std::move(*asset_requests)};
}

boost::json::value PresentationDeckSpec::to_json() const {
  boost::json::object o;
  o["title"] = title;
  put_optional(o, "audience", audience);
  o["objective"] = objective;
  put_optional(o, "source_report", source_report);
  put_optional(o, "requested_output_format", requested_output_format);
  put_optional(o, "style_direction", style_direction);
  put_optional(o, "vendor_notes", vendor_notes);
  o["pages"] = records_to_json(pages);
  if (render_handoff) o["render_handoff"] = render_handoff->to_json();
  return o;
}

PresentationDeckSpec PresentationDeckSpec::from_json(const boost::json::value& v, const JsonPath& path) {
  RecordReader r(v, path, "PresentationDeckSpec");
  PresentationDeckSpec d;
  auto title = r.get<std::string>("title");
  d.audience = r.get<std::string>("audience");
  auto objective = r.get<std::string>("objective");
  d.source_report = r.get<std::string>("source_report");
  d.requested_output_format = r.get<std::string>("requested_output_format");
  d.style_direction = r.get<std::string>("style_direction");
  d.vendor_notes = r.get<std::string>("vendor_notes");
  const auto* pages = r.object().if_contains("pages");
  if (pages)
    d.pages = internal::jsonx::decode_array<PresentationPageSpec>(
        *pages, internal::jsonx::with_key(r.path(), "pages"));
  d.render_handoff = r.get<PresentationRenderHandoff>("render_handoff");
  r.require({"title", "objective", "pages"});
  d.title = std::move(*title);
  d.objective = std::move(*objective);
  return d;
}

boost::json::value PresentationRenderArtifact::to_json() const {
  boost::json::object o;
  o["role"] = role;
  o["path"] = path;
  put_optional(o, "description", description);
  return o;
}

PresentationRenderArtifact PresentationRenderArtifact::from_json(const boost::json::value& v,
                                                                 const JsonPath& path) {
  RecordReader r(v, path, "PresentationRenderArtifact");
  auto role = r.get<std::string>("role");
  auto file = r.get<std::string>("path");
  auto description = r.get<std::string>("description");
  r.require({"role", "path"});
  return {std::move(*role), std::move(*file), std::move(description)};
}

boost::json::value PresentationRenderPackage::to_json() const {
  boost::json::object o;
  put_optional(o, "provider", provider);
  put_optional(o, "renderer_target", renderer_target);
  put_optional(o, "theme", theme);
  o["source_plan_contract"] = source_plan_contract;
  put_optional(o, "source_plan_artifact", source_plan_artifact);
  o["output_kind"] = output_kind;
  o["produced_artifacts"] = records_to_json(produced_artifacts);
  o["handoff_summary"] = handoff_summary;
  o["notes"] = strings_to_json(notes);
  return o;
}

PresentationRenderPackage PresentationRenderPackage::from_json(const boost::json::value& v,
                                                               const JsonPath& path) {
  RecordReader r(v, path, "PresentationRenderPackage");
  PresentationRenderPackage p;
  p.provider = r.get<std::string>("provider");
  p.renderer_target = r.get<std::string>("renderer_target");
  p.theme = r.get<std::string>("theme");
  auto source_plan_contract = r.get<std::string>("source_plan_contract");
  p.source_plan_artifact = r.get<std::string>("source_plan_artifact");
  auto output_kind = r.get<std::string>("output_kind");
  const auto* produced = r.object().if_contains("produced_artifacts");
  if (produced)
    p.produced_artifacts = internal::jsonx::decode_array<PresentationRenderArtifact>(
        *produced, internal::jsonx::with_key(r.path(), "produced_artifacts"));
  auto handoff_summary = r.get<std::string>("handoff_summary");
  auto notes = r.get<std::vector<std::string>>("notes");
  r.require({"source_plan_contract", "output_kind", "produced_artifacts", "handoff_summary", "notes"});
  p.source_plan_contract = std::move(*source_plan_contract);
  p.output_kind = std::move(*output_kind);
  p.handoff_summary = std::move(*handoff_summary);
  p.notes = std::move(*notes);
  return p;
}

std::optional<PresentationDeckSpec> parse_presentation_deck_spec_text(std::string_view text) {
  return parse_record_text<PresentationDeckSpec>(text);
}

std::optional<PresentationRenderPackage> parse_presentation_render_package_text(std::string_view text) {
  return parse_record_text<PresentationRenderPackage>(text);
}

}  // namespace job
