#pragma once
// The two JSON contracts of the presentation steps of an end-to-end job: the deck plan
// ("presentation_deck_spec.v1") and the render package ("presentation_render_package.v1"), with readers
// that take such a record out of a model's free-form answer.
//
// JSON forms: keys are the field names in declaration order; optional fields only when present; lists always.
// Reading: required keys must be present, a present optional key must hold its type (null is refused),
// unknown keys are ignored, texts are kept exactly as read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "job/store/record_reader.hpp"

namespace job {

inline constexpr std::string_view kPresentationDeckSpecContract = "presentation_deck_spec.v1";
inline constexpr std::string_view kPresentationRenderPackageContract = "presentation_render_package.v1";

struct PresentationPageSpec {
  std::int32_t page_number = 0;  // any finite number in range, cut toward zero
  std::string page_type;
  std::string headline;
  std::string purpose;
  std::string key_message;
  std::vector<std::string> body_points;
  std::vector<std::string> evidence;
  std::string visual_type;
  std::string layout_instruction;
  std::string look_and_feel;
  std::optional<std::string> speaker_notes;

  boost::json::value to_json() const;
  static PresentationPageSpec from_json(const boost::json::value& v, const JsonPath& path = {});
  friend bool operator==(const PresentationPageSpec&, const PresentationPageSpec&) = default;
};

struct PresentationRenderHandoff {
  std::optional<std::string> renderer_target;
  std::optional<std::string> theme;
  std::optional<std::string> delivery_notes;
  std::vector<std::string> asset_requests;

  boost::json::value to_json() const;
  static PresentationRenderHandoff from_json(const boost::json::value& v, const JsonPath& path = {});
  friend bool operator==(const PresentationRenderHandoff&, const PresentationRenderHandoff&) = default;
};

struct PresentationDeckSpec {
  std::string title;
  std::optional<std::string> audience;
  std::string objective;
  std::optional<std::string> source_report;
  std::optional<std::string> requested_output_format;
  std::optional<std::string> style_direction;
  std::optional<std::string> vendor_notes;
  std::vector<PresentationPageSpec> pages;  // deck order
  std::optional<PresentationRenderHandoff> render_handoff;

  boost::json::value to_json() const;
  static PresentationDeckSpec from_json(const boost::json::value& v, const JsonPath& path = {});
  friend bool operator==(const PresentationDeckSpec&, const PresentationDeckSpec&) = default;
};

struct PresentationRenderArtifact {
  std::string role;
  std::string path;  // as the model wrote it: never checked or resolved here
  std::optional<std::string> description;

  boost::json::value to_json() const;
  static PresentationRenderArtifact from_json(const boost::json::value& v, const JsonPath& path = {});
  friend bool operator==(const PresentationRenderArtifact&, const PresentationRenderArtifact&) = default;
};

struct PresentationRenderPackage {
  std::optional<std::string> provider;
  std::optional<std::string> renderer_target;
  std::optional<std::string> theme;
  std::string source_plan_contract;  // not compared with the deck contract id
  std::optional<std::string> source_plan_artifact;
  std::string output_kind;
  std::vector<PresentationRenderArtifact> produced_artifacts;
  std::string handoff_summary;
  std::vector<std::string> notes;

  boost::json::value to_json() const;
  static PresentationRenderPackage from_json(const boost::json::value& v, const JsonPath& path = {});
  friend bool operator==(const PresentationRenderPackage&, const PresentationRenderPackage&) = default;
};

// The record read out of a model's answer (the object at its first "{"), or none; never raises.
std::optional<PresentationDeckSpec> parse_presentation_deck_spec_text(std::string_view text);
std::optional<PresentationRenderPackage> parse_presentation_render_package_text(std::string_view text);

}  // namespace job
