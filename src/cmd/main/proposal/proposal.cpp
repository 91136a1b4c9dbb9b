#include "cmd/main/proposal/proposal.hpp"

#include <signal.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/main/main.hpp"
#include "internal/buildinfo/version.hpp"
#include "job/app/app.hpp"
#include "job/engine/interrupted.hpp"
#include "job/store/store.hpp"
#include "job/time.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/termination.hpp"
#include "platform/text/shown.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/read_bounds.hpp"
#include "trelmont/os/os.hpp"
#include "trelmont/ostrane/layout.hpp"
#include "trelmont/pathx/pathx.hpp"
#include "workspace/workspace.hpp"

namespace cmd::main::proposal {

namespace {

namespace json = boost::json;
using argument::Args;
using platform::Task;

void print_json(const json::value& v) { print_line(platform::json::write_pretty(v)); }

std::string quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

// A report's lines, each through the terminal line writer: a record's ids, summaries and errors (a provider
// program's standard error among them) are any bytes, so every control in one is shown inert and a line feed
// inside one is escaped, never starting a line of its own.
void say_each(const std::vector<std::string>& lines) {
  for (const auto& line : lines) platform::terminal::say(stdout, line);
}

bool has_flag(Args args, std::string_view flag) {
  for (const auto& word : args)
    if (word == flag) return true;
  return false;
}

constexpr std::string_view kHelp =
    "Tarnwick proposal commands\n"
    "\n"
    "Usage: tarnwick proposal import <packet.json> [options]\n"
    "\n"
    "Commands:\n"
    "  import <packet.json>   Import an external proposal packet\n"
    "  status <run_id>        Load and print a run without executing it\n"
    "  cancel <run_id>        Cancel a persisted interrupted run\n"
    "  version                Show version\n"
    "\n"
    "Options:\n"
    "  --confirm        Confirm and execute after import\n"
    "  --inline         Run confirmed import inline instead of detaching\n"
    "  --json           Print JSON instead of text\n"
    "  --home <dir>     Ostrane root (default: user home)\n"
    "  --cwd <dir>      Working directory (default: current)";

void print_help() { print_line(std::string(kHelp)); }

using argument::Help;
using argument::Option;
using argument::Word;

// Every option of the command, for finding the word before its own table is known.
constexpr Option kOptions[] = {{"--confirm"},    {"--inline"},    {"--json"},
                               {"--home", true}, {"--cwd", true}, {"--initial-input-file", true}};

constexpr Option kHome = {"--home", true, {}, "<dir>", "Ostrane root (default: user home)"};
constexpr Option kCwd = {"--cwd", true, {}, "<dir>", "Working directory (default: current)"};
constexpr Option kJson = {"--json", false, {}, {}, "Print JSON instead of text"};
constexpr Option kImport[] = {{"--confirm", false, {}, {}, "Confirm and execute after import"},
                              {"--inline", false, {}, {}, "Run confirmed import inline instead of detaching"},
                              kJson,
                              kHome,
                              kCwd};
constexpr Option kRunRecord[] = {kJson, kHome, kCwd};
constexpr Option kRun[] = {
    {"--initial-input-file", true, {}, "<file>", "JSON file whose value is the run's initial input"},
    {"--json", false, {}, {}, "Print a failure as one JSON object {\"error\": ...}"},
    kHome,
    kCwd};

// The words, each with the options it takes.
constexpr Word kWords[] = {
    {"import",
     kImport,
     {"tarnwick proposal import <packet.json> [options]",
      "Import an external proposal packet as a draft; with --confirm, also compile it and execute its run\n"
      "(in a detached process, unless --inline)."}},
    {"status",
     kRunRecord,
     {"tarnwick proposal status <run_id> [options]", "Load and print a run without executing it."}},
    {"cancel",
     kRunRecord,
     {"tarnwick proposal cancel <run_id> [options]", "Cancel a persisted interrupted run."}},
    {"run",
     kRun,
     {"tarnwick proposal run <run_id> [options]",
      "Execute a stored run: what a confirmed import starts in its detached process."}},
    {"version", {}, {"tarnwick proposal version", "Show version."}},
};

using cmd::main::argument::parse_string_arg;
using cmd::main::argument::resolve_cwd;
using cmd::main::argument::resolve_home;

std::optional<std::string> resolve_initial_input_file(Args args) {
  return parse_string_arg(args, "--initial-input-file");
}

bool is_recoverable_run_status(job::RunStatus status) {
  return status == job::RunStatus::Pending || status == job::RunStatus::Running ||
         status == job::RunStatus::WaitingForInput;
}

std::string jobs_root_for(const std::string& home) {
  return trelmont::ostrane::product_artifact(trelmont::ostrane::suite_root_for_workspace_root(home),
                                             "tarnwick", "jobs");
}

// The application of one subcommand, loaded. Its id generator always answers the workspace root, an infix
// and the operand, so the ids it makes carry a suffix derived from them. The store is loaded with the runs
// the subcommand is about (`runs`) and none of the others: their ids are only listed, so that a new run never
// takes one.
Task<std::unique_ptr<job::GatewayJobApp>> load_app(Args args, std::string infix, std::string operand,
                                                   std::vector<std::string> runs) {
  auto home = resolve_home(args);
  auto cwd = resolve_cwd(args);
  auto workspace = co_await workspace::WorkspaceRuntime::create(home, cwd);
  auto jobs = jobs_root_for(home);
  std::string seed = workspace->snapshot().root + infix + operand;
  auto app = std::make_unique<job::GatewayJobApp>(
      jobs, cwd, home, workspace, [seed] { return seed; },
      [] { return job::job_time_from_epoch_ms(job::epoch_ms_now()); });
  co_await app->runtime().load_runs_only(std::move(runs));
  co_return app;
}

json::object run_ids_json(const job::JobProposal& proposal, const job::ConfirmProposalResult& confirmation) {
  return json::object{{"proposal_id", proposal.id},
                      {"job_id", confirmation.compiled.definition.id},
                      {"workflow_id", confirmation.compiled.workflow.id},
                      {"run_id", confirmation.run.id},
                      {"status", job::run_status_name(confirmation.run.status)}};
}

// Why a run that did not succeed ended: its own error and the error of each step that failed, as the
// run's record holds them, and what each step waiting for input waits for (its record's summary, else its
// error); empty for a run without one.
struct RunFailure {
  std::optional<std::string> error;
  std::vector<std::pair<std::string, std::string>> steps;    // step id, its error
  std::vector<std::pair<std::string, std::string>> waiting;  // step id, what it waits for
};

RunFailure run_failure(const job::JobRun& run, const std::vector<job::JobStepRun>& steps) {
  RunFailure out;
  if (run.status == job::RunStatus::Succeeded) return out;
  out.error = run.error;
  for (const auto& step : steps) {
    if (step.status == job::RunStatus::WaitingForInput && (step.summary || step.error))
      out.waiting.emplace_back(step.step_id, step.summary ? *step.summary : *step.error);
    if (step.error) out.steps.emplace_back(step.step_id, *step.error);
  }
  return out;
}

json::value import_result_json(const job::ExternalProposalImportResult& result, const RunFailure& failure) {
  if (result.confirmation) {
    json::object out = run_ids_json(result.proposal, *result.confirmation);
    if (failure.error) out["error"] = *failure.error;
    if (!failure.steps.empty()) {
      json::array steps;
      for (const auto& [id, error] : failure.steps)
        steps.push_back(json::object{{"step_id", id}, {"error", error}});
      out["step_errors"] = std::move(steps);
    }
    return out;
  }
  return json::object{{"proposal_id", result.proposal.id},
                      {"status", job::job_proposal_status_name(result.proposal.status)}};
}

void print_import(const job::JobProposal& proposal,
                  const std::optional<job::ConfirmProposalResult>& confirmation, bool as_json,
                  const RunFailure& failure = {}) {
  if (as_json) {
    print_json(import_result_json(job::ExternalProposalImportResult{proposal, confirmation}, failure));
    return;
  }
  std::vector<std::string> lines = {"Imported proposal: " + proposal.id,
                                    "Profile: " + proposal.suggested_family.value_or("generic")};
  if (!confirmation) {
    lines.emplace_back("Status: draft");
  } else {
    lines.push_back("Job: " + confirmation->compiled.definition.id);
    lines.push_back("Run: " + confirmation->run.id);
    lines.push_back("Run status: " + quoted(job::run_status_name(confirmation->run.status)));
    if (failure.error) lines.push_back("Error: " + *failure.error);
    // A step waiting for input did not fail: its line says what it waits for.
    for (const auto& [id, what] : failure.waiting) lines.push_back("Waiting for: " + id + ": " + what);
    const auto waits = [&failure](const std::string& id) {
      return std::any_of(failure.waiting.begin(), failure.waiting.end(),
                         [&id](const auto& w) { return w.first == id; });
    };
    for (const auto& [id, error] : failure.steps)
      if (!waits(id)) lines.push_back("Step error: " + id + ": " + error);
  }
  say_each(lines);
}

// What a job road loaded, kept while the road ends: the application whose runs a signal may have ended, and
// for the detached executor the log file of its run.
struct Road {
  std::unique_ptr<job::GatewayJobApp> app;
  std::optional<std::string> executor_log;
};

std::string signal_name(int signal) {
  switch (signal) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal " + std::to_string(signal);
  }
}

// Runs the job steps of the road's work (an inline import or a detached executor's run) unless SIGINT,
// SIGTERM or SIGHUP comes first: then the steps are cancelled and waited for, so their commands get the
// bounded stop (SIGTERM, SIGKILL 5 s later) instead of dying with this process by SIGKILL; each run this
// process executed is settled before the exit as ended by that signal ("Job run <id> was interrupted: ended
// by SIGTERM"), so its own record says what ended it; the log says how the road ended (the detached
// executor, whose standard streams lead nowhere, also in its run's log file, executor.log beside the run's
// record); and the status is 128 + the signal's number. What the commands left running gets the same stop
// at the exit that follows.
Task<void> run_steps_until_terminated(std::function<Task<void>(Road&)> work) {
  Road road;
  auto ended_by = co_await platform::termination::until_terminated(work(road));
  if (!ended_by) co_return;
  auto console = ::internal::pino::logger("tarnwick_proposal", ::internal::pino::Level::Info,
                                          ::internal::pino::Transport::console());
  std::optional<::internal::pino::Logger> file;
  if (road.executor_log)
    file = ::internal::pino::logger("tarnwick_proposal", ::internal::pino::Level::Info,
                                    ::internal::pino::Transport::file(*road.executor_log));
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): awaited while this frame holds it
  auto warn = [&](std::string line) -> Task<void> {
    co_await console.warn(line);
    if (file) (void)co_await platform::failure_of(file->warn(line));
  };
  if (road.app) {
    // A run whose settle cannot be saved is left as its file says, for the next process to settle.
    std::optional<std::vector<job::SettledRun>> settled;
    (void)co_await platform::failure_of(
        job::settle_runs_without_executor(
            road.app->runtime(), job::job_time_from_epoch_ms(job::epoch_ms_now()),
            [&](std::string line) -> Task<void> { return warn(std::move(line)); }, {},
            "ended by " + signal_name(*ended_by)),
        settled);
  }
  if (file) {
    ::internal::pino::Fields fields;
    fields["signal"] = *ended_by;
    (void)co_await platform::failure_of(file->warn("ProposalEndedBySignal", std::move(fields)));
  }
  co_await exit_for_signal(console, "ProposalEndedBySignal", *ended_by);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the road outlives the work
Task<void> import_inline(Args args, std::string packet_path, bool confirm, Road& road) {
  bool as_json = has_flag(args, "--json");
  road.app = co_await load_app(args, "-", packet_path, {});
  auto& app = road.app;
  auto imported = co_await app->import_external_proposal_packet_file(packet_path, confirm);
  if (!imported.ok()) throw CommandFailed("Proposal import failed: " + imported.text());
  const auto& confirmation = imported.value().confirmation;
  RunFailure failure;
  if (confirmation)
    failure = run_failure(confirmation->run, app->runtime().store.list_step_runs(confirmation->run.id));
  print_import(imported.value().proposal, confirmation, as_json, failure);
  // A run executed here that did not succeed is the command's failure, told by the status just printed.
  if (confirmation && confirmation->run.status != job::RunStatus::Succeeded) throw ExitStatus(1);
}

Task<void> import_packet(Args args, std::string packet_path) {
  bool as_json = has_flag(args, "--json");
  bool confirm = has_flag(args, "--confirm");
  bool inline_run = has_flag(args, "--inline");
  if (confirm && inline_run)
    co_return co_await run_steps_until_terminated(
        [args, packet_path](Road& road) { return import_inline(args, packet_path, true, road); });
  if (!confirm) {
    Road road;
    co_return co_await import_inline(args, std::move(packet_path), false, road);
  }
  auto app = co_await load_app(args, "-", packet_path, {});
  auto imported = co_await app->import_external_proposal_packet_file(packet_path);
  if (!imported.ok()) throw CommandFailed("Proposal import failed: " + imported.text());
  const auto& draft = imported.value().proposal;
  auto launched = co_await app->confirm_proposal_and_launch(draft, draft.id);
  if (!launched.ok()) throw CommandFailed("Proposal import failed: " + launched.text());
  auto stored = app->runtime().store.get_job_proposal(draft.id);
  print_import(stored ? *stored : draft, launched.value(), as_json);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the road outlives the work
Task<void> execute_packet_job(Args args, std::string run_id, Road& road) {
  road.app = co_await load_app(args, "-run-", run_id, {run_id});
  auto& app = road.app;
  road.executor_log = trelmont::pathx::join(app->runtime().store.run_dir(run_id), "executor.log");
  std::optional<json::value> input;
  if (auto path = resolve_initial_input_file(args)) {
    std::string text;
    try {
      text = trelmont::fsx::as_text(
          co_await trelmont::fsx::read_record_file(*path, trelmont::fsx::bounds::kDossierFileBytes));
    } catch (const std::exception& e) {
      throw CommandFailed("Failed to read initial input file " + *path + ": " + platform::error_text(e));
    }
    try {
      input = platform::json::parse(text);
    } catch (const std::exception& e) {
      throw CommandFailed("Failed to parse initial input file " + *path + ": " + platform::error_text(e));
    }
  }
  // A run that already ended (finished, or cancelled before this process got to it) is not executed again.
  if (auto run = app->runtime().store.get_run(run_id); run && !is_recoverable_run_status(run->status))
    throw CommandFailed("Detached proposal run failed: Job run " + run_id +
                        " is already terminal: " + quoted(job::run_status_name(run->status)));
  auto executed = co_await app->execute_existing_run(run_id, std::move(input));
  if (!executed.ok()) throw CommandFailed("Detached proposal run failed: " + executed.text());
}

// The run's own record and its step records, read from their files without the store lock: a detached run
// process saves its records under that lock, which fails at once while another process holds it, so a
// status poll must never take it. Every record file is replaced whole by a rename, so each read sees one
// saved version. Steps come in the order of their file names.
struct StoredRun {
  job::JobRun run;
  std::vector<job::JobStepRun> steps;
};

Task<std::optional<StoredRun>> read_stored_run(std::string jobs_root, std::string run_id) {
  job::SystemStore paths(jobs_root);  // for the file names only; never loaded
  auto meta = paths.run_meta_file(run_id);
  if (!co_await trelmont::fsx::exists(meta)) co_return std::nullopt;
  StoredRun stored{
      job::JobRun::from_json(platform::json::parse(trelmont::fsx::as_text(
          co_await trelmont::fsx::read_record_file(meta, trelmont::fsx::bounds::kJobFileBytes)))),
      {}};
  auto steps = paths.step_dir(run_id);
  if (!co_await trelmont::fsx::exists(steps)) co_return stored;
  for (const auto& entry : co_await trelmont::fsx::list_directory(steps)) {
    if (!entry.name.ends_with(".json")) continue;
    // A step record that is no regular file or is past a job file's bound is said and passed over.
    auto text =
        co_await trelmont::fsx::bounds::read_optional_entry(entry, trelmont::fsx::bounds::kJobFileBytes);
    if (!text) continue;
    auto step = job::JobStepRun::from_json(platform::json::parse(trelmont::fsx::as_text(std::move(*text))));
    if (step.run_id == run_id) stored.steps.push_back(std::move(step));
  }
  co_return stored;
}

// A run whose executor is gone is shown as the rule for such runs leaves it (its unended steps ended with
// it), though this poll saves nothing: the next process that takes its lock settles it so.
void show_as_the_rule_decides(StoredRun& stored, std::optional<job::RunSettlement> settlement) {
  if (!settlement) return;
  stored.run = std::move(settlement->run);
  for (job::JobStepRun& ended : settlement->steps)
    for (job::JobStepRun& step : stored.steps)
      if (step.step_id == ended.step_id) step = ended;
}

Task<void> status_packet_job(Args args, std::string run_id) {
  bool as_json = has_flag(args, "--json");
  auto home = resolve_home(args);
  auto cwd = resolve_cwd(args);
  co_await workspace::WorkspaceRuntime::create(home, cwd);
  auto stored = co_await read_stored_run(jobs_root_for(home), run_id);
  if (!stored) throw CommandFailed("Unknown job run: " + run_id);
  show_as_the_rule_decides(
      *stored, co_await job::settlement_to_show(jobs_root_for(home), stored->run, stored->steps,
                                                job::job_time_from_epoch_ms(job::epoch_ms_now())));
  const auto& run = stored->run;
  if (as_json) {
    json::array step_array;
    for (const auto& step : stored->steps) step_array.push_back(step.to_json());
    print_json(json::object{{"run", run.to_json()}, {"steps", std::move(step_array)}});
    co_return;
  }
  std::vector<std::string> lines = {"Run: " + run.id, "Job: " + run.job_id,
                                    "Status: " + quoted(job::run_status_name(run.status))};
  if (run.summary) lines.push_back("Summary: " + *run.summary);
  if (run.error) lines.push_back("Error: " + *run.error);
  for (const auto& step : stored->steps) {
    lines.push_back("Step: " + step.step_id + " " + quoted(job::run_status_name(step.status)));
    if (step.summary) lines.push_back("Step summary: " + *step.summary);
    if (step.error) lines.push_back("Step error: " + *step.error);
  }
  say_each(lines);
}

Task<void> cancel_packet_job(Args args, std::string run_id) {
  bool as_json = has_flag(args, "--json");
  auto app = co_await load_app(args, "-cancel-", run_id, {run_id});
  auto run = app->runtime().store.get_run(run_id);
  if (!run) throw CommandFailed("Unknown job run: " + run_id);
  if (!is_recoverable_run_status(run->status))
    throw CommandFailed("Job run " + run_id +
                        " is already terminal: " + quoted(job::run_status_name(run->status)));
  // Decided under the store lock against the run's file: a run that its executor finished since this
  // process loaded the store keeps its end.
  std::optional<job::RunStatus> ended;
  auto cancelled = co_await app->runtime().finish_run_if(
      run_id, job::RunStatus::Cancelled, job::job_time_from_epoch_ms(job::epoch_ms_now()),
      [&ended](const std::optional<job::JobRun>& on_disk) {
        if (on_disk && !is_recoverable_run_status(on_disk->status)) ended = on_disk->status;
        return !ended;
      },
      std::string("Cancelled by proposal recovery command"));
  if (ended)
    throw CommandFailed("Job run " + run_id +
                        " is already terminal: " + quoted(job::run_status_name(*ended)));
  if (!cancelled) throw CommandFailed("Failed to cancel job run: " + run_id);
  if (as_json) {
    print_json(cancelled->to_json());
    co_return;
  }
  say_each({"Run: " + cancelled->id, "Status: " + quoted(job::run_status_name(cancelled->status)),
            "Summary: " + cancelled->summary.value_or("")});
}

}  // namespace

Task<void> start(Args args) {
  if (args.size() == 1 && (args[0] == "--version" || args[0] == "-v")) {
    print_line(internal::buildinfo::version().to_string());
    co_return;
  }
  // A word's options are checked against its own table, and its --help prints its own usage; without a
  // word (or with one the command does not have) the whole help.
  const auto named = argument::first_word(args, kOptions);
  const Word* known = named ? find_word(kWords, *named) : nullptr;
  auto checked =
      known ? argument::check_options(args, "tarnwick proposal " + std::string(known->word),
                                      argument::help_text(known->help, known->options), known->options)
            : argument::check_options(args, "tarnwick proposal", kHelp, kOptions);
  const auto& words = checked.words;
  if (words.empty() || (words.size() == 1 && words[0] == "help")) co_return print_help();
  const std::string& word = words[0];
  const std::string command = "tarnwick proposal " + word;
  if (word == "version") {
    if (words.size() > 1) argument::refuse_extra(command, words[1]);
    print_line(internal::buildinfo::version().to_string());
    co_return;
  }
  if (known == nullptr || word == "help") argument::refuse_word("tarnwick proposal", word);
  if (words.size() < 2) argument::refuse_missing(command, word == "import" ? "a packet file" : "a run id");
  if (words.size() > 2) argument::refuse_extra(command, words[2]);
  // The subcommands read their options by name; their operand is the word after the subcommand.
  if (word == "import") co_return co_await import_packet(args, words[1]);
  if (word == "run")
    co_return co_await run_steps_until_terminated(
        [args, run_id = words[1]](Road& road) { return execute_packet_job(args, run_id, road); });
  if (word == "status") co_return co_await status_packet_job(args, words[1]);
  co_await cancel_packet_job(args, words[1]);
}

}  // namespace cmd::main::proposal
