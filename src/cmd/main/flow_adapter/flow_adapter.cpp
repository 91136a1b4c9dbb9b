#include "cmd/main/flow_adapter/flow_adapter.hpp"

#include <cstdio>
#include <exception>
#include <memory>

#include "agent/agent.hpp"
#include "event/event.hpp"
#include "internal/pino/logger.hpp"
#include "model/loader.hpp"
#include "model/logger.hpp"
#include "platform/parse_int.hpp"
#include "platform/text/shown.hpp"
#include "tarnwick/tarnwick.hpp"
#include "trelmont/fsx/beneath.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/read_bounds.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace cmd::main::flow_adapter {

using argument::Args;

std::string_view usage() {
  return "tarnwick flow-adapter usage:\n"
         "  tarnwick flow-adapter execute --workspace <root> --request <ref> --result <ref> --model <id> "
         "--artifact <ref>... [--max-trials <n>]\n"
         "  tarnwick flow-adapter attest --workspace <root> --request <ref> --result <ref> --attestation "
         "<ref> "
         "--attestor-id <id> --draft <ref> --final <ref>\n"
         "  tarnwick flow-adapter review --workspace <root> --review-packet <ref> --model <id>";
}

std::optional<std::string> option(Args args, std::string_view name) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == name) return args[i + 1];
  return std::nullopt;
}

std::string required_option(Args args, std::string_view name) {
  std::optional<std::string> value = option(args, name);
  if (!value || is_blank(*value)) fail("Tarnwick flow adapter requires " + std::string(name));
  return *value;
}

std::vector<std::string> repeated_option(Args args, std::string_view name) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == name) out.push_back(args[i + 1]);
  return out;
}

namespace {

using argument::Help;
using argument::Option;
using argument::Word;

constexpr Option kWorkspace = {
    "--workspace", true, {}, "<root>", "Workspace root; every ref is relative to it"};
constexpr Option kRequest = {"--request", true, {}, "<ref>", "The flow request (a JSON file)"};
constexpr Option kExecute[] = {
    kWorkspace,
    kRequest,
    {"--result", true, {}, "<ref>", "Where the flow result is written"},
    {"--model", true, {}, "<id>", "Model of the agent trials (for example: openai/gpt-5)"},
    {"--artifact", true, {}, "<ref>", "A declared output artifact; repeat it for each (at least one)"},
    {"--max-trials", true, {}, "<n>", "Agent trials at most, 1 to 10 (default: 3)"}};
constexpr Option kAttest[] = {
    kWorkspace,
    kRequest,
    {"--result", true, {}, "<ref>", "The flow result to vouch for"},
    {"--attestation", true, {}, "<ref>", "Where the attestation is written"},
    {"--attestor-id", true, {}, "<id>", "The attestor's id, recorded in the attestation"},
    {"--draft", true, {}, "<ref>", "The result's one declared draft artifact"},
    {"--final", true, {}, "<ref>", "Where the product-owned final artifact is written"}};
constexpr Option kReview[] = {
    kWorkspace,
    {"--review-packet", true, {}, "<ref>", "The review packet (a JSON file)"},
    {"--model", true, {}, "<id>", "Model of the reviewer (for example: openai/gpt-5)"}};

// The words, each with the options it takes (every one required but --max-trials).
constexpr Word kWords[] = {
    {"execute",
     kExecute,
     {"tarnwick flow-adapter execute --workspace <root> --request <ref> --result <ref> --model <id> "
      "--artifact <ref>... [--max-trials <n>]",
      "Run one declared work item: bounded agent trials in task capsules below the workspace, until the\n"
      "drafts meet their output contract; then promote them and write the flow result."}},
    {"attest",
     kAttest,
     {"tarnwick flow-adapter attest --workspace <root> --request <ref> --result <ref> --attestation <ref> "
      "--attestor-id <id> --draft <ref> --final <ref>",
      "Vouch for a flow result: cross-check the request, the result and its draft, then write the final\n"
      "artifact and the attestation."}},
    {"review",
     kReview,
     {"tarnwick flow-adapter review --workspace <root> --review-packet <ref> --model <id>",
      "Have an independent reviewer agent write the acceptance-review receipt of one attempt."}},
};

}  // namespace

platform::Task<void> run(Args args) {
  const std::string word = args.empty() ? "help" : args[0];
  if (word == "help" || word == "--help" || word == "-h") {
    platform::terminal::say_lines(stdout, usage());
    co_return;
  }
  const Word* known = argument::find_word(kWords, word);
  if (known == nullptr) argument::refuse_word("tarnwick flow-adapter", word);
  const std::string command = "tarnwick flow-adapter " + word;
  auto checked = argument::check_options(args.subspan(1), command,
                                         argument::help_text(known->help, known->options), known->options);
  if (!checked.words.empty()) argument::refuse_extra(command, checked.words[0]);
  if (word == "execute") co_return co_await execute(args.subspan(1));
  if (word == "attest") co_return co_await attest(args.subspan(1));
  co_await review(args.subspan(1));
}

platform::Task<void> execute(Args args) {
  ExecuteInputs inputs;
  inputs.workspace = workspace_option(args);
  std::string request_ref = require_ref(required_option(args, "--request"), "request");
  inputs.result_ref = require_ref(required_option(args, "--result"), "result");
  inputs.model = required_option(args, "--model");
  inputs.outputs = repeated_option(args, "--artifact");
  if (inputs.outputs.empty()) fail("Tarnwick flow adapter requires at least one --artifact");
  for (const std::string& ref : inputs.outputs) require_ref(ref, "output artifact");
  if (std::optional<std::string> max = option(args, "--max-trials")) {
    std::int32_t n = platform::parse_int32(*max);
    if (n < 1 || n > 10) fail("Tarnwick flow adapter max trials must be between 1 and 10");
    inputs.max_trials = n;
  }
  std::string path = co_await workspace_path(inputs.workspace, request_ref, "request");
  inputs.request = co_await read_json(path);
  co_await execute_request(std::move(inputs));
}

// ---- trial runner ----

namespace {

json::value provenance_record(const event::PostToolCall& call, const event::EventDesc& desc) {
  json::value arguments = json::object();
  if (call.tool_call.arguments) {
    try {
      arguments = json::parse(*call.tool_call.arguments);
    } catch (const json::ParseError&) {
      arguments = json::value(*call.tool_call.arguments);
    }
  }
  json::object record;
  record["tool"] = call.tool_call.name;
  record["arguments"] = std::move(arguments);
  record["succeeded"] = call.result.success;
  record["event_digest"] = "sha256:" + sha256_hex(json::write(desc.to_json()));
  return record;
}

platform::Task<void> finished() { co_return; }

}  // namespace

platform::Task<std::vector<json::value>> execute_agent(std::string capsule, std::string model,
                                                       std::string prompt, std::string log_path, bool web) {
  internal::pino::Logger logger =
      internal::pino::logger("tarnwick_flow_adapter", internal::pino::Level::Info,
                             internal::pino::Transport::parse("file:" + log_path));
  // The model package logs to the console; during a trial its records go to the trial log instead, so the
  // command prints nothing but its failure.
  struct RestoreModelLogger {
    internal::pino::Logger saved;
    ~RestoreModelLogger() { model::set_logger(saved); }
  } restore{model::set_logger(logger)};
  std::optional<model::Model> resolved = co_await model::load(std::nullopt, std::nullopt, model);
  if (!resolved) fail("Tarnwick flow adapter model is unavailable: " + model);

  tarnwick::NewOptions options;
  options.name = "rivulon-worker";
  options.logger = logger;
  options.model = std::move(*resolved);
  options.cwd = std::move(capsule);
  options.initial_message = std::move(prompt);
  options.web_search = web;
  options.restricted_tools = true;
  options.interactive = false;
  auto host = co_await tarnwick::Tarnwick::create(std::move(options));

  // Only this reader appends; the list is read after the turn and its readers have ended.
  auto records = std::make_shared<std::vector<json::value>>();
  // The reader records synchronously and hands back a finished task, so it captures nothing across a
  // suspension.
  host->agent()->add_listener([records](const event::Event& e) {
    if (const auto* call = e.desc().get_if<event::PostToolCall>()) {
      const std::string& name = call->tool_call.name;
      if (name == "web_search" || name == "web_fetch") records->push_back(provenance_record(*call, e.desc()));
    }
    return finished();
  });
  {
    // The host is closed however the turn ends, a cancel too.
    auto close = platform::defer([&host] { host->close(); });
    co_await host->start();
  }
  co_return std::move(*records);
}

// ---- the execute driver ----

namespace {

// A failure's message, or the one-line summary of any other error (a model call's status and message).
std::string error_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const platform::Failure& e) {
    return e.message();
  } catch (...) {
    return tarnwick::failure_line(error);
  }
}

// The workspace-relative name of a path the adapter made by appending to the workspace.
std::string below_workspace(const std::string& workspace, const std::string& path) {
  std::string rest = path.substr(workspace.size());
  rest.erase(0, rest.find_first_not_of('/'));
  return rest;
}

// Copies the workspace file `ref` to `<capsule>/<name>` as a read-only (0444) file, both through
// descriptors beneath the workspace: a directory of the workspace swapped for a link to outside it between
// any check and the copy fails the copy instead of leading it outside. An earlier copy at the destination is
// removed first (it is read-only itself). False, with nothing written, when `ref` does not exist; a name
// leading outside the workspace is refused as "<label> must be workspace-relative".
platform::Task<bool> copy_into_capsule(std::string workspace, std::string ref, std::string capsule,
                                       std::string name, std::string label) {
  co_return co_await platform::run_blocking([&] {
    trelmont::fsx::Beneath beneath(workspace);
    std::string text;
    try {
      text = beneath.read_regular(ref, trelmont::fsx::bounds::kDossierFileBytes);
    } catch (const platform::OsError& e) {
      if (e.code() == ENOENT) return false;
      if (trelmont::fsx::is_outside(e))
        fail("Tarnwick flow adapter " + label + " must be workspace-relative");
      throw;
    }
    std::string target = capsule + "/" + name;
    try {
      beneath.remove(target);
    } catch (const platform::OsError& e) {
      if (e.code() != ENOENT) throw;
    }
    beneath.write_file(target, text, 0444, {.create_parents = true, .exclusive = true});
    return true;
  });
}

// The bytes of a workspace-relative file read beneath the workspace; a name leading outside it is refused
// as "<label> must be workspace-relative".
platform::Task<std::string> read_beneath(std::string workspace, std::string relative, std::string label) {
  co_return co_await platform::run_blocking([&] {
    try {
      return trelmont::fsx::Beneath(workspace).read_regular(relative,
                                                            trelmont::fsx::bounds::kDossierFileBytes);
    } catch (const platform::OsError& e) {
      if (trelmont::fsx::is_outside(e))
        fail("Tarnwick flow adapter " + label + " must be workspace-relative");
      throw;
    }
  });
}

// Writes a workspace-relative file in place (0644, parents made) beneath the workspace, never through a
// link in its last component.
platform::Task<void> write_beneath(std::string workspace, std::string relative, std::string text,
                                   std::string label) {
  co_await platform::run_blocking_void([&] {
    try {
      trelmont::fsx::Beneath(workspace).write_file(relative, text, 0644, {.create_parents = true});
    } catch (const platform::OsError& e) {
      if (trelmont::fsx::is_outside(e))
        fail("Tarnwick flow adapter " + label + " must be workspace-relative");
      throw;
    }
  });
}

json::value result_record(const json::object& request, const std::string& attempt_id, bool accepted,
                          const std::string& digest, const std::vector<std::string>& outputs, int trials) {
  std::string request_id = string_field(request, "request_id");
  std::string idempotency_key = string_field(request, "idempotency_key");
  std::string product_id = string_field(request, "product_id");
  std::string created_at = string_field(request, "created_at");
  json::array artifacts;
  if (accepted)
    for (const auto& ref : outputs) artifacts.emplace_back(ref);
  json::object result;
  result["result_id"] = "result-" + attempt_id + (accepted ? "-succeeded" : "-failed");
  result["request_id"] = request_id;
  result["attempt_id"] = attempt_id;
  result["idempotency_key"] = idempotency_key;
  result["product_id"] = product_id;
  result["external_job_id"] = "tarnwick-" + attempt_id;
  result["status"] = accepted ? "succeeded" : "failed";
  result["output_digest"] = accepted ? digest : std::string();
  result["output_artifacts"] = std::move(artifacts);
  result["error_kind"] = accepted ? "" : "declared-artifacts-missing";
  result["compensable"] = true;
  result["recorded_at"] = created_at;
  result["trial_count"] = trials;
  return result;
}

}  // namespace

platform::Task<void> execute_request(ExecuteInputs in) {
  namespace fsx = trelmont::fsx;
  Issues responsibility = request_responsibility_issues(in.request);
  if (!responsibility.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < responsibility.size(); ++i) joined += (i ? "; " : "") + responsibility[i];
    fail("Tarnwick flow adapter rejected an unowned contract policy before execution: " + joined);
  }
  const json::object& request = object(in.request, "flow request");
  std::vector<std::string> inputs;
  if (const json::value* list = request.if_contains("input_artifacts"); list && list->is_array()) {
    for (const json::value& e : list->get_array()) {
      if (!e.is_string()) fail("Tarnwick flow adapter requires string input artifact refs");
      inputs.push_back(require_ref(std::string(e.get_string()), "input artifact"));
    }
  }
  std::string attempt_id = string_field(request, "attempt_id");
  std::string run_id = string_field(request, "run_id");
  std::string attempt_dir = flow_attempt_root(in.workspace, run_id, attempt_id);
  const std::vector<std::string> attempt_folder{"flow", require_segment(run_id, "run_id"),
                                                require_segment(attempt_id, "attempt_id")};
  co_await walk_product_folder(in.workspace, attempt_folder);

  const bool web = request_allows_public_web(in.request);
  int trial = 0;
  bool accepted = false;
  Issues issues;
  std::string rejections;  // one line per rejected trial
  while (trial < in.max_trials && !accepted) {
    ++trial;
    const std::string n = std::to_string(trial);
    const std::string capsule = attempt_dir + "/capsules/trial-" + n;
    std::vector<std::string> capsule_folder = attempt_folder;
    capsule_folder.insert(capsule_folder.end(), {"capsules", "trial-" + n});
    co_await walk_product_folder(in.workspace, std::move(capsule_folder));
    // A capsule left by an earlier run of this attempt keeps its drafts; the agent's write tool adds to an
    // existing file, so a stale draft would spoil this trial's: each trial starts without them.
    for (const std::string& ref : in.outputs) {
      std::string draft = capsule + "/" + ref;
      if (co_await fsx::exists(draft)) co_await fsx::remove(draft);
    }
    co_await write_json(capsule + "/request.json", in.request);
    const std::string capsule_ref = below_workspace(in.workspace, capsule);
    for (const std::string& ref : inputs) {
      if (!co_await copy_into_capsule(in.workspace, ref, capsule_ref, ref, "input artifact"))
        fail("Tarnwick flow adapter input artifact is missing: " + ref);
    }
    if (trial >= 2) {
      for (const std::string& ref : in.outputs)
        co_await copy_into_capsule(in.workspace, ref, capsule_ref, ref + ".prior", "output artifact");
    }
    std::string prompt = execution_prompt(in.request, in.outputs, trial, issues);
    std::string log_path = attempt_dir + "/trial-" + n + ".jsonl";
    std::vector<json::value> provenance;
    std::string runner_issue;
    std::exception_ptr runner_failure = co_await platform::failure_of([&]() -> platform::Task<void> {
      provenance = co_await execute_agent(capsule, in.model, std::move(prompt), log_path, web);
    });
    if (runner_failure) {
      // The trial is still evaluated; its failure goes into the issue list and the trial log so that a run
      // that exhausts its trials says why.
      std::string text = error_text(runner_failure);
      runner_issue = "agent trial failed: " + text;
      internal::pino::Fields fields;
      fields["error"] = text;
      co_await internal::pino::logger("tarnwick_flow_adapter", internal::pino::Level::Info,
                                      internal::pino::Transport::parse("file:" + log_path))
          .error("TrialFailed", std::move(fields));
    }

    accepted = true;
    for (const std::string& ref : in.outputs) {
      const std::string draft_path = capsule + "/" + ref;
      if (!co_await fsx::exists(draft_path)) {
        accepted = false;
        issues = {"declared output artifact is missing: " + ref};
        continue;
      }
      std::optional<json::value> draft;
      try {
        draft = co_await read_json(draft_path);
      } catch (const platform::OsError&) {
        throw;
      } catch (const platform::Error&) {
        draft.reset();
      }
      if (!draft) {
        accepted = false;
        issues = {"declared output artifact is not valid JSON: " + ref};
      } else {
        if (accepted && web) {
          if (!draft->is_object()) {
            accepted = false;
            issues = {"governed web evidence draft must be an object"};
            continue;
          }
          json::array records(provenance.begin(), provenance.end());
          draft->get_object()["tool_provenance"] = records;
          if (uses_legacy_contract_policy(request)) draft->get_object()["web_provenance"] = records;
          co_await write_json(draft_path, *draft);
        }
        Issues quality = draft_quality_issues(in.request, *draft);
        if (!quality.empty()) {
          accepted = false;
          issues = std::move(quality);
        }
      }
      // The promoted bytes are read and written through descriptors beneath the workspace.
      std::string text = co_await read_beneath(in.workspace, capsule_ref + "/" + ref, "output artifact");
      co_await workspace_path(in.workspace, ref, "output artifact");
      co_await write_beneath(in.workspace, ref, std::move(text), "output artifact");
    }
    if (!accepted && !runner_issue.empty()) issues.insert(issues.begin(), runner_issue);
    if (!accepted) {
      rejections += "Trial " + n + " rejected:";
      for (std::size_t i = 0; i < issues.size(); ++i) rejections += (i == 0 ? " " : "; ") + issues[i];
      if (issues.empty()) rejections += " no reason recorded";
      rejections += "\n";
    }
  }

  std::string digest = accepted ? co_await artifact_digest(in.workspace, in.outputs) : std::string();
  json::value result = result_record(request, attempt_id, accepted, digest, in.outputs, trial);
  co_await write_json(co_await workspace_path(in.workspace, in.result_ref, "result"), std::move(result));
  if (!accepted) {
    // A run that exhausts its trials says why each one was rejected, one line each, before it fails.
    // A rejection quotes a reviewer's words: each line through the terminal line writer.
    if (!rejections.empty()) platform::terminal::say_lines(stdout, rejections);
    fail("Tarnwick flow adapter exhausted trials without declared artifacts");
  }
}

}  // namespace cmd::main::flow_adapter
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
