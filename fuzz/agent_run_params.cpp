// Request bodies of the agent-run, pipeline, mailbox, coordination and cowork routes, read from outside:
// every decoder runs on the same value; what decodes is turned into records whose JSON forms are written, and
// a stage input template is resolved against the value's members as earlier results.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz.hpp"
#include "gateway/server/cowork/cowork.hpp"
#include "gateway/server/runs/coordination.hpp"
#include "gateway/server/runs/mailbox.hpp"
#include "gateway/server/runs/pipeline.hpp"
#include "platform/json/value.hpp"

namespace {

// Offers one JSON value to a series of decoders, each through a helper that passes the decoded
// document to a callback. A DecodeError is accepted once its text has the expected prefix, so one
// decoder's refusal doesn't keep the next from running. The try block also covers the callback, so
// a DecodeError raised while records are built or written counts as a refusal too; an exception of
// another type escapes and ends the run.
template <class T, class F>
void decode(const boost::json::value& value, F&& use) {
  try {
    use(gateway::protocol::decode_document<T>(value));
  } catch (const platform::json::DecodeError& e) {
    FUZZ_CHECK(e.decode_text().starts_with("JsonDecodeError(("));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = fuzz::json_of(data, size);
  if (!parsed) return 0;
  const platform::json::value& value = *parsed;
  using namespace gateway::server;
  const boost::json::object empty;
  // Binds to the value's own object or to `empty`, which therefore has to outlive the callbacks.
  const auto& results = value.is_object() ? value.get_object() : empty;
  decode<CreatePipelineParams>(value, [&](CreatePipelineParams p) {
    std::vector<PipelineStage> stages;
    for (auto& s : p.stages) {
      auto stage = pipeline_stage(s.name, s.message, s.model, s.cwd, s.input_template);
      (void)stage.resolve_input(results);
      // Moved only now, since resolve_input above still needs the stage.
      stages.push_back(std::move(stage));
    }
    // `made` is what start returns, so both writes below see the pipeline after its start.
    auto made = pipeline("id", p.name, std::move(stages), p.metadata, 1).start(2);
    (void)platform::json::write(made.to_json());
    (void)platform::json::write(made.next_task_json());
  });
  // With an empty callback, only the decoding itself is exercised.
  decode<AdvanceStageParams>(value, [](const AdvanceStageParams&) {});
  decode<FailStageParams>(value, [](const FailStageParams&) {});
  decode<CreateMailboxParams>(value, [](const CreateMailboxParams&) {});
  decode<SendMessageParams>(value, [](SendMessageParams p) {
    // Passed by position, so the order must follow AgentMessage's own.
    AgentMessage m{"id", p.from_agent, p.to_agent, p.topic, p.payload, 1};
    (void)platform::json::write(m.to_json());
  });
  decode<CreateCoordinationParams>(value, [](CreateCoordinationParams p) {
    std::vector<SubTask> subtasks;
    for (auto& s : p.subtasks) subtasks.push_back(sub_task(s.task_id, s.message, s.model, s.cwd, 1));
    (void)platform::json::write(
        coordination_task("id", p.parent_agent, std::move(subtasks), p.metadata, 1).aggregate_results());
  });
  decode<UpdateSubTaskParams>(value, [](const UpdateSubTaskParams&) {});
  decode<CoworkPlanParams>(value, [](const CoworkPlanParams& p) {
    const auto text = cowork_plan_request_text(p);
    // The request text must come already trimmed: trimming it again changes nothing.
    FUZZ_CHECK(text == trim_cowork_text(text));
    (void)planning_request_text(text, {text});
  });
  decode<CoworkResumeParams>(value, [](const CoworkResumeParams& p) {
    // The bound follows the content and not the limit of 64: 10 bytes may give at most 13.
    FUZZ_CHECK(compact_cowork_preview(p.content, 64).size() <= p.content.size() + 3);
  });
  decode<CoworkMessageParams>(value, [](const CoworkMessageParams&) {});
  decode<CoworkSessionCreateParams>(value, [](const CoworkSessionCreateParams&) {});
  decode<CoworkConfigParams>(value, [](const CoworkConfigParams&) {});
  return 0;
}
