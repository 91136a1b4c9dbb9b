#include "cmd/main/exec/exec.hpp"

#include <unistd.h>

#include <cstdio>
#include <optional>

#include "cmd/main/main.hpp"
#include "internal/pino/logger.hpp"
#include "model/loader.hpp"
#include "platform/error.hpp"
#include "platform/loop/termination.hpp"
#include "platform/text/shown.hpp"
#include "platform/text/utf.hpp"
#include "tarnwick/tarnwick.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/read_bounds.hpp"
#include "trelmont/fsx/state_file.hpp"
#include "trelmont/os/os.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace cmd::main::exec {

namespace {

using argument::InvalidArgument;

// The notice of a retry of the model call as one line on the standard error.
platform::Task<void> say_retry(transport::RetryNotice notice) {
  platform::terminal::say(stderr, notice.text);
  co_return;
}

// A prompt file's text and, when some of it cannot be decoded, what stands in its way.
struct PromptText {
  std::string text;
  std::optional<std::string> fault;
};

// The text of a prompt file's bytes. A byte-order mark says the encoding, as editors that save UTF-16 write
// one: FF FE is UTF-16 little-endian, FE FF big-endian, EF BB BF UTF-8; the mark itself is no text. Without
// one the bytes are UTF-8. What cannot be decoded stands as U+FFFD (a byte that is not UTF-8, a lone
// surrogate, a last odd byte), and the first such place is the fault.
PromptText prompt_text(std::string_view bytes) {
  PromptText out;
  const bool little = bytes.starts_with("\xFF\xFE");
  if (!little && !bytes.starts_with("\xFE\xFF")) {
    const std::size_t mark = bytes.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    bytes.remove_prefix(mark);
    if (const auto bad = platform::utf::find_invalid(bytes); bad != std::string_view::npos)
      out.fault = "is not valid UTF-8 (the byte at offset " + std::to_string(mark + bad) + ")";
    out.text = trelmont::fsx::as_text(std::string(bytes));
    return out;
  }
  std::u16string units;
  units.reserve(bytes.size() / 2);
  for (std::size_t at = 2; at + 1 < bytes.size(); at += 2) {
    const auto first = static_cast<unsigned char>(bytes[at]),
               second = static_cast<unsigned char>(bytes[at + 1]);
    units.push_back(static_cast<char16_t>(little ? first | (second << 8) : (first << 8) | second));
  }
  for (std::size_t i = 0; i < units.size() && !out.fault; ++i) {
    const bool high = units[i] >= 0xD800 && units[i] <= 0xDBFF,
               low = units[i] >= 0xDC00 && units[i] <= 0xDFFF;
    const bool paired = high && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF;
    if (paired)
      ++i;
    else if (high || low)
      out.fault = "is not valid UTF-16 (a lone surrogate at offset " + std::to_string(2 + 2 * i) + ")";
  }
  out.text = platform::utf::from_utf16(units);
  if (bytes.size() % 2 != 0) {
    if (!out.fault) out.fault = "is not valid UTF-16 (an odd number of bytes: the last one is cut)";
    out.text += "\uFFFD";
  }
  return out;
}

}  // namespace

ExecOptions ExecOptions::parse(argument::Args args) {
  std::optional<std::string> prompt_file;
  std::optional<std::string> model;
  std::string log_file = "logs.jsonl";
  std::size_t i = 0;
  for (; i + 1 < args.size(); i += 2) {
    const std::string& option = args[i];
    const std::string& value = args[i + 1];
    if (option == "--prompt-file") {
      if (!value.empty() && value.front() == '-')
        throw InvalidArgument("--prompt-file requires a file path, got '" + value + "'");
      prompt_file = value;
    } else if (option == "--log-file") {
      log_file = value;
    } else if (option == "--model" || option == "-m") {
      model = value;
    } else {
      throw InvalidArgument(option);
    }
  }
  if (i < args.size()) throw InvalidArgument(args[i]);
  if (!prompt_file) throw InvalidArgument("--prompt-file is required");
  if (!model) throw InvalidArgument("--model is required");
  return ExecOptions{*prompt_file, log_file, *model};
}

platform::Task<void> ExecOptions::run(std::string cwd) const {
  platform::terminal::say(stdout, "Executing prompt from " + prompt_file + " with model " + model);
  // Logins that need the user (a browser, a device code) only when someone sits at the terminal.
  const bool interactive = ::isatty(STDIN_FILENO) == 1;
  std::optional<model::Model> resolved =
      co_await model::load(std::nullopt, std::nullopt, model, {.interactive_login = interactive});
  if (!resolved) {
    print_line("No model available; please configure a model first.");
    throw cmd::main::ExitStatus(1);
  }
  // The user named this file: it is read as given (a FIFO such as /dev/stdin too), within the prompt bound.
  // Its text as text allows (prompt_text): UTF-8, or UTF-16 by its byte-order mark. What cannot be decoded
  // (a prompt written in Latin-1) stands as U+FFFD, the file is named in one line, and the prompt still runs.
  PromptText read = prompt_text(
      co_await trelmont::fsx::read_file_the_user_named(prompt_file, trelmont::fsx::bounds::kPromptFileBytes));
  if (read.fault)
    platform::terminal::say(stderr, "warning: '" + prompt_file + "' " + *read.fault +
                                        "; it is sent with U+FFFD where it cannot be decoded");
  std::string prompt = std::move(read.text);

  // The log file is created here, exclusively: a file that exists, or appears meanwhile, is never written.
  const std::string dir = trelmont::pathx::dirname(log_file);
  if (!co_await trelmont::fsx::exists(dir)) co_await trelmont::fsx::make_home_aware_directory(dir);
  if (!co_await trelmont::fsx::create_new_file(log_file, "", 0644))
    throw platform::Failure("Log file " + log_file + " already exists");
  internal::pino::Logger logger = internal::pino::logger(
      "tarnwick_exec", internal::pino::Level::Info, internal::pino::Transport::parse("file:" + log_file));

  tarnwick::NewOptions options;
  options.logger = logger;
  options.model = std::move(*resolved);
  options.cwd = std::move(cwd);
  options.initial_message = std::move(prompt);
  options.interactive = interactive;
  auto host = co_await tarnwick::Tarnwick::create(std::move(options));
  // A model server that fails is retried for about half a minute: each retry is said on the standard error.
  host->agent()->set_retry_notice(say_retry);

  // Ctrl-C, SIGTERM (a CI job's time-out) and SIGHUP end the turn first: its tool calls' processes get their
  // bounded stop, the log says how the run ended, and the status is 128 + the signal's number.
  std::optional<std::optional<int>> ended_by;
  auto failure =
      co_await platform::failure_of(platform::termination::until_terminated(host->start()), ended_by);
  if (ended_by && *ended_by) co_await cmd::main::exit_for_signal(logger, "ExecEndedBySignal", **ended_by);
  if (!failure) co_return;
  // The record and the printed line both carry the one-line summary (status and provider message), not the
  // error's bare name.
  const std::string line = tarnwick::failure_line(failure);
  internal::pino::Fields fields;
  fields["error"] = line;
  co_await logger.error("ExecFailed", std::move(fields));
  print_failure_line(line, failure);
  throw cmd::main::ExitStatus(1);
}

platform::Task<void> exec(argument::Args args) {
  constexpr std::string_view kUsage =
      "Usage: tarnwick exec --prompt-file <path> --model <id> [--log-file <path>]\n"
      "\n"
      "Runs the prompt in the file as one agent turn in the current folder, without a terminal.\n"
      "\n"
      "Options:\n"
      "  --prompt-file <path>  The prompt to run (required)\n"
      "  -m, --model <id>      Model to use (required; for example: openai/gpt-5)\n"
      "  --log-file <path>     The run's log records, a new file (default: logs.jsonl)";
  auto checked =
      argument::check_options(args, "tarnwick exec", kUsage,
                              {{"--prompt-file", true}, {"--model", true, "-m"}, {"--log-file", true}});
  if (!checked.words.empty()) argument::refuse_extra("tarnwick exec", checked.words[0]);
  ExecOptions options = ExecOptions::parse(args);
  co_await options.run(trelmont::os::cwd());
}

}  // namespace cmd::main::exec
