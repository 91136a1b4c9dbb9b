/*
 * Builds the argument list for a task provider's program, runs one sub-command as a fresh process
 * and decodes the JSON it prints into a typed record. load_provider_task_work strings the calls
 * together: it resolves the command and fetches the batch, settles on one task, then asks the same
 * command for that task's context. Each stage hands a failure on as a refused OrText, so the
 * caller reads the message of the first stage that failed. Nothing is kept between calls; the
 * resolved command travels inside the results.
 */
#include "job/provider_task/process.hpp"

#include <exception>
#include <variant>

#include "internal/spawn/spawn.hpp"
#include "job/metadata.hpp"
#include "job/provider_task/selection.hpp"
#include "job/provider_task/text.hpp"
#include "platform/text/utf.hpp"

namespace job {

namespace {

using platform::Task;

// Two stages can refuse. The payload parser words its own message, which passes through as it is;
// JSON that does not fit Record gets the label put in front of the decode error. An exception of
// another type is not caught here.
template <class Record>
OrText<Record> decode_payload(std::string_view text, std::string_view label) {
  auto payload = parse_provider_task_payload(text, label);
  if (payload.index() == 1) return OrText<Record>::refused(std::get<1>(std::move(payload)));
  try {
    return Record::from_json(std::get<0>(payload));
  } catch (const platform::json::DecodeError& e) {
    return OrText<Record>::refused("Provider task " + std::string(label) +
                                   " returned unexpected payload: " + e.decode_text());
  }
}

}  // namespace

std::vector<std::string> args_prefix(const ProviderTaskCommand& command) {
  // An absent array and one without a usable entry both come back empty, so either selects the
  // default pair; a non-empty prefix replaces that pair instead of adding to it.
  auto prefix = provider_metadata_string_array(command.provider.metadata, "task_args_prefix");
  if (prefix.empty()) return {"wiki", "book"};
  return prefix;
}

std::vector<std::string> provider_task_argv(const ProviderTaskCommand& command, std::string_view subcommand,
                                            const std::vector<std::string>& extra) {
  // The order is the contract with the provider. With args run, prefix site, sub-command tasks,
  // root /ws and the one extra "Write it", the list is run, site, tasks, /ws, Write it; the goal
  // stays a single argument, blanks included.
  std::vector<std::string> argv = command.args;
  auto prefix = args_prefix(command);
  argv.insert(argv.end(), prefix.begin(), prefix.end());
  argv.emplace_back(subcommand);
  argv.push_back(command.workspace_root);
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

Task<OrText<std::string>> run_provider_task_stdout(ProviderTaskCommand command, std::string subcommand,
                                                   std::vector<std::string> extra, std::string label,
                                                   std::int32_t timeout_ms) {
  auto argv = provider_task_argv(command, subcommand, extra);
  internal::spawn::CompletedProcess done;
  // Set by the handler that runs and turned into a refusal after the try block. An exception that
  // no handler names leaves the coroutine and reaches whoever awaits it.
  std::optional<std::string> failure;
  try {
    done = co_await internal::spawn::spawn(command.program, std::move(argv),
                                           {.stdin = std::string(),
                                            .timeout = timeout_ms,
                                            .cwd = command.cwd,
                                            .output_cap = kProviderTaskOutputBytes,
                                            .end_past_cap = true});
  } catch (const trelmont::spawn::OutputPastCap& e) {
    failure = "Provider task " + label + " failed: it wrote more than " + std::to_string(e.cap()) +
              " bytes to its " + e.stream() + " and was ended";
  } catch (const internal::spawn::TimedOut& e) {
    failure = "Provider task " + label + " failed: timed out after " + std::to_string(e.timeout()) + "ms";
  } catch (const platform::OsError& e) {
    failure = "Failed to launch provider task " + label + ": " + e.what();
  }
  if (failure) co_return OrText<std::string>::refused(std::move(*failure));
  // A non-zero status rules out standard output as an answer, even if it holds good JSON; it then
  // serves only as the error text when standard error is blank. With both blank and status 3 the
  // message ends in "exit status 3".
  if (done.status != 0) {
    auto detail = platform::utf::trim_blanks(done.stderr);
    if (detail.empty()) detail = platform::utf::trim_blanks(done.stdout);
    std::string text = detail.empty() ? "exit status " + std::to_string(done.status) : std::string(detail);
    co_return OrText<std::string>::refused("Provider task " + label + " failed: " + text);
  }
  co_return std::move(done.stdout);
}

OrText<ProviderTaskBatch> parse_provider_task_task_batch_json(std::string_view text, std::string_view label) {
  return decode_payload<ProviderTaskBatch>(text, label);
}

OrText<ProviderTaskWorkerContext> parse_provider_task_worker_context_json(std::string_view text,
                                                                          std::string_view label) {
  return decode_payload<ProviderTaskWorkerContext>(text, label);
}

Task<OrText<LoadedProviderTaskBatch>> load_provider_task_task_batch(
    std::string workspace_root, std::optional<std::string> home, std::optional<std::string> target,
    std::string goal, boost::json::value metadata, std::int32_t timeout_ms) {
  auto command =
      co_await command_for_step(std::move(workspace_root), std::move(home), std::move(target), metadata);
  if (!command.ok()) co_return OrText<LoadedProviderTaskBatch>::refused(command.text());
  // The command is copied into the call, not moved, because the result below still has to return
  // it.
  auto out =
      co_await run_provider_task_stdout(command.value(), "tasks", {std::move(goal)}, "tasks", timeout_ms);
  if (!out.ok()) co_return OrText<LoadedProviderTaskBatch>::refused(out.text());
  auto batch = parse_provider_task_task_batch_json(out.value(), "tasks");
  if (!batch.ok()) co_return OrText<LoadedProviderTaskBatch>::refused(batch.text());
  co_return LoadedProviderTaskBatch{.command = std::move(command.value()), .batch = std::move(batch.value())};
}

Task<OrText<ProviderTaskWorkerContext>> load_provider_task_context(ProviderTaskCommand command,
                                                                   std::string goal, std::string task_id,
                                                                   std::int32_t timeout_ms) {
  auto out = co_await run_provider_task_stdout(
      std::move(command), "context", {std::move(goal), "--task", std::move(task_id)}, "context", timeout_ms);
  if (!out.ok()) co_return OrText<ProviderTaskWorkerContext>::refused(out.text());
  co_return parse_provider_task_worker_context_json(out.value(), "context");
}

Task<OrText<ProviderTaskWork>> load_provider_task_work(std::string cwd, std::optional<std::string> home,
                                                       std::optional<std::string> target,
                                                       std::string step_prompt, boost::json::value metadata) {
  using Answer = OrText<ProviderTaskWork>;
  std::string goal = metadata_string_value(metadata, "extension_goal").value_or(step_prompt);
  auto task_id = metadata_string_value(metadata, "extension_task_id");

  auto loaded =
      co_await load_provider_task_task_batch(cwd, std::move(home), std::move(target), goal, metadata);
  if (!loaded.ok()) co_return Answer::refused(loaded.text());
  LoadedProviderTaskBatch& batch = loaded.value();

  // A spec embedded in the metadata wins over extension_task_id and is not looked up in the batch.
  // The batch is loaded all the same, since its command is needed below and it is part of the
  // result.
  auto chosen = provider_task_spec_from_metadata(metadata);
  if (!chosen) {
    auto selected = select_provider_task_task(batch.batch, task_id);
    if (!selected.ok()) co_return Answer::refused(selected.text());
    chosen = std::move(selected.value());
  }
  // The overrides apply to an embedded spec and a selected one alike. They come before the context
  // call so that the provider is asked about the id the finished task carries.
  ProviderTaskSpec task = normalize_provider_task_spec_from_metadata(metadata, *chosen);

  auto context = co_await load_provider_task_context(batch.command, goal, task.id);
  if (!context.ok()) co_return Answer::refused(context.text());
  ProviderTaskWorkerContext worker = std::move(context.value());
  // Replaces the root the provider reported, after reading it as a candidate. The prompts resolve
  // relative skill paths against this field, so it must be settled before the work is returned.
  worker.workspace_root =
      provider_task_effective_workspace_root(batch.command.workspace_root, worker.workspace_root, cwd);
  co_return ProviderTaskWork{.command = std::move(batch.command),
                             .batch = std::move(batch.batch),
                             .task = std::move(task),
                             .worker = std::move(worker),
                             .goal = std::move(goal)};
}

}  // namespace job
