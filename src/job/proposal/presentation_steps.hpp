#pragma once
// The presentation steps an end-to-end job gets when its requested output format asks for a presentation
// (slides, a deck, a presentation, ppt): a plan step that writes a deck plan in the deck contract and, when
// a presentation renderer is configured, a render step that turns that plan into a render package. Both
// are analysis steps; their metadata names the contract of their result and where it is stored.

#include <optional>
#include <string>

#include "job/proposal/records.hpp"

namespace job {

inline constexpr std::string_view kPresentationPlanStepId = "presentation_postprocess";
inline constexpr std::string_view kPresentationRenderStepId = "presentation_render";

// The planned steps, then the plan step and (with a renderer configuration) the render step; unchanged when
// no presentation is asked for or a presentation step is already there.
JobProposal with_e2e_postprocess_steps(const JobProposal& proposal);
// The lowered requested output format of the intake names "presentation", "slide", "deck" or "ppt".
bool e2e_requests_presentation(const JobProposal& proposal);
JobProposalStep presentation_postprocess_step(const JobProposal& proposal);
JobProposalStep presentation_render_step(const JobProposal& proposal);
// The intake's "presentation_renderer" object, else profile_metadata's own; none without an intake object.
std::optional<boost::json::object> presentation_renderer_config(const JobProposal& proposal);
std::optional<std::string> presentation_renderer_execution_mode(const JobProposal& proposal);
std::optional<std::string> presentation_renderer_execution_target(const JobProposal& proposal);
std::optional<std::string> presentation_renderer_theme(const JobProposal& proposal);
std::string presentation_step_prompt(const JobProposal& proposal);
boost::json::object presentation_step_metadata();
boost::json::object presentation_renderer_metadata(const JobProposal& proposal);
std::string presentation_deck_spec_schema_prompt();
std::string presentation_render_package_schema_prompt();

}  // namespace job
