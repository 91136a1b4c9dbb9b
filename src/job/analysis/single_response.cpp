/*
 * Asks a model once for a JSON object and turns the reply into an execution record; two helpers
 * render its token usage as JSON. The runner loads the model, sends both prompts in one streamed
 * call and collects the deltas beside the completion as a second source of text. An unknown model
 * or a reply without choices is a refused outcome, while exceptions from loading or from the call
 * pass to the caller.
 */
#include "job/analysis/single_response.hpp"

#include "internal/pino/logger.hpp"
#include "job/analysis/journal.hpp"
#include "job/analysis/model.hpp"
#include "job/metadata.hpp"
#include "model/loader.hpp"
#include "transport/chat.hpp"
#include "transport/request.hpp"

namespace job {

namespace json = boost::json;

std::optional<json::value> usage_json(const std::optional<ai::Usage>& usage) {
  if (!usage) return std::nullopt;
  json::object out;
  out["input_tokens"] = usage->input_tokens;
  out["output_tokens"] = usage->output_tokens;
  out["total_tokens"] = usage->total_tokens;
  // A known count of zero still gives [0]; null means that no count was reported.
  out["cache_read_tokens"] =
      usage->cache_read_tokens ? json::value(json::array{*usage->cache_read_tokens}) : json::value(nullptr);
  return json::value(std::move(out));
}

json::object result_metrics(const AnalysisExecution& execution) {
  json::object out;
  if (!execution.usage) return out;
  out["input_tokens"] = execution.usage->input_tokens;
  out["output_tokens"] = execution.usage->output_tokens;
  out["total_tokens"] = execution.usage->total_tokens;
  return out;
}

// The request is taken by value so that the coroutine owns it across its suspensions.
platform::Task<AnalysisOutcome> run_single_response_analysis_runner(AnalysisRequest request) {
  std::optional<std::string> selector = co_await resolved_model_name(request);
  std::optional<model::Model> loaded = co_await model::load(request.home, request.cwd, std::move(selector));
  // The message names the model as requested, not the resolved selector.
  if (!loaded) co_return AnalysisOutcome::refused("Model not found: " + request.model);
  std::vector<transport::ChatCompletionMessageParam> messages{
      transport::system_message(request.system_prompt), transport::user_message(request.prompt)};
  transport::Request chat =
      transport::chat_completion(loaded->model_name, std::move(messages),
                                 {.usage = transport::usage(true),
                                  .response_format = transport::ResponseFormat::json_object(),
                                  .stream = true,
                                  .stream_options = transport::stream_options(std::nullopt, true)});

  // Deltas are kept as they arrive, blank ones too: only the assembled text is trimmed.
  std::string streamed;
  transport::ChatOptions options;
  options.logger = internal::pino::logger("job-analysis", internal::pino::Level::Info,
                                          internal::pino::Transport::console());
  // The reference stays valid because the text lives in this coroutine's frame, and the call is
  // awaited here.
  options.on_text_delta = [&streamed](std::string_view delta) { streamed.append(delta); };
  options.timeout_ms = analysis_request_timeout_ms(request);
  transport::ChatCompletion completion =
      co_await transport::chat_with_text_deltas(*loaded, chat, std::move(options));

  // This check has to come before front(), which is undefined on an empty list.
  if (completion.choices.empty()) co_return AnalysisOutcome::refused("Analysis agent failed: empty choices");
  std::string content(trim_job_text(completion.choices.front().message.content.value_or("")));
  // The deltas count only when the completion's own message is absent or blank. If both are blank,
  // the outcome is still a success, with empty content.
  if (content.empty()) content = std::string(trim_job_text(streamed));

  std::optional<ai::Usage> usage;
  if (completion.usage) usage = ai::Usage::from_openai(*completion.usage);
  co_return AnalysisExecution{.model = loaded->name,
                              .content = std::move(content),
                              .conversation_id = std::nullopt,
                              .usage = usage,
                              .metadata = analysis_execution_metadata(request)};
}

}  // namespace job
