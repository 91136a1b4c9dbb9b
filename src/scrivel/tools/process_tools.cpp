/*
 * Runs shell and roza command lines as child processes for one book and turns their output into
 * JSON tool results. Each tool checks its arguments, resolves and confines the working directory,
 * builds an argument list, and only then awaits run_tool_process_caught, so a refused call starts
 * no process. The captured output is then capped, and the exit status chooses between an ok and an
 * error result, both carrying output and metadata. The roza_check tool also keeps a state record
 * on disk: it reads the last one before the run to classify the new run, and replaces it
 * afterwards.
 */
#include "scrivel/tools/process_tools.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <utility>

#include "internal/spawn/spawn.hpp"
#include "platform/process/process.hpp"
#include "platform/text/utf.hpp"
#include "scrivel/journal/book_folder.hpp"
#include "scrivel/journal/claimant.hpp"
#include "scrivel/journal/json.hpp"
#include "scrivel/tools/book_path.hpp"
#include "scrivel/tools/results.hpp"
#include "trelmont/fsx/atomic.hpp"
#include "trelmont/fsx/atomic_at.hpp"
#include "trelmont/fsx/beneath.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/os/scrub.hpp"
#include "trelmont/ostrane/layout.hpp"
#include "trelmont/pathx/pathx.hpp"

// POSIX leaves it to the program to declare environ.
extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace scrivel {

namespace json = platform::json;
namespace fsx = trelmont::fsx;
namespace pathx = trelmont::pathx;

namespace {

// For display in metadata only: nothing is quoted, so {"ide", "doc", "a b"} reads "ide doc a b"
// and cannot be split back. The child gets the list itself.
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += ' ';
    out += part;
  }
  return out;
}

// Copies the entries as NAME=value strings up to the closing null pointer. The check on `e` itself
// covers an environment that is null as a whole.
std::vector<std::string> daemon_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

// A working directory resolved and confined (the `cwd` argument as given names the refusal).
platform::Task<json::object> confined(std::string book_root, std::string given, json::object resolution) {
  // Coroutine parameters are held by value and moved on, so nothing refers to the caller's strings
  // while the call is suspended.
  co_return co_await confine_book_path(std::move(book_root), std::move(given), std::move(resolution));
}

// For a resolution whose "ok" is false; the fallback text serves one that carries no message.
std::string cwd_failure(const json::object& resolution) {
  return scrivel_json_string(resolution, "message", "invalid cwd");
}

// Called once the resolution is known to be ok. Without an absolute path the child runs in the
// book root, spelled as the caller gave it.
std::string cwd_absolute(const json::object& resolution, std::string_view book_root) {
  auto absolute = scrivel_json_string(resolution, "absolute_path", "");
  return absolute.empty() ? std::string(book_root) : absolute;
}

// Used for reporting, and in tool_roza_check as part of the label compared with the last run's, so
// its spelling affects that comparison.
std::string cwd_relative(const json::object& resolution) {
  return scrivel_json_string(resolution, "relative_path", ".");
}

// One-field metadata with which a refusal echoes the value it refused.
json::object single(std::string_view key, std::string_view value) {
  json::object out;
  out[key] = value;
  return out;
}

// The empty entry lets a call without a target pass. "all" is accepted for every tool, but
// roza_ide_args leaves it off the command line while the others pass it on. The count must follow
// the list: more entries than 7 do not compile.
constexpr std::array<std::string_view, 7> kTargets = {"", "wasm", "wasm-gc", "js", "native", "llvm", "all"};

}  // namespace

bool tool_env_is_credential(std::string_view name) { return trelmont::os::is_credential_name(name); }

// The first element of the result is the executable to start. If X_TOKEN is the one credential
// found, sh with {"-lc", "ls"} becomes {"env", "-u", "X_TOKEN", "sh", "-lc", "ls"}; with none
// found it stays {"sh", "-lc", "ls"}.
std::vector<std::string> tool_child_argv(const std::vector<std::string>& environment,
                                         std::string_view program, const std::vector<std::string>& args) {
  // The views point into the strings of `environment`, which must stay unchanged while `entries`
  // is in use.
  std::vector<std::pair<std::string_view, std::string_view>> entries;
  for (const auto& entry : environment) {
    // Splits at the first '=', so "A=b=c" is name "A" with value "b=c". An entry without '='
    // becomes a name with an empty value, since substr with npos takes the whole text.
    auto eq = entry.find('=');
    auto name = std::string_view(entry).substr(0, eq);
    auto value = eq == std::string::npos ? std::string_view() : std::string_view(entry).substr(eq + 1);
    entries.emplace_back(name, value);
  }
  std::vector<std::string> argv;
  for (auto& name : trelmont::os::credential_names(entries)) {
    argv.emplace_back("-u");
    argv.emplace_back(std::move(name));
  }
  // An empty list here means no name was found, so the program is started directly, without the
  // env wrapper.
  if (argv.empty()) {
    argv.emplace_back(program);
  } else {
    // env reads its options up to the first operand, so the program has to come after the last -u
    // pair and its own arguments after it.
    argv.insert(argv.begin(), "env");
    argv.emplace_back(program);
  }
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Strings are taken by value because the coroutine outlives the call expression. Only the upper
// end of the time-out is bounded: 900000 becomes 600000, 30000 stays.
platform::Task<ToolProcess> run_tool_process(std::string program, std::vector<std::string> args,
                                             std::string cwd, std::int32_t timeout_ms) {
  // `env -u` removes the credential variables; the process runner can only add or replace variables.
  auto argv = tool_child_argv(daemon_environment(), program, args);
  // spawn takes the executable apart from its arguments, so the front element, either "env" or the
  // program, is taken out of the list.
  auto exec = argv.front();
  argv.erase(argv.begin());
  internal::spawn::Options options;
  options.stdin = std::string();
  options.cwd = std::move(cwd);
  options.timeout = std::min(timeout_ms, kScrivelToolTimeoutCapMs);
  // Every process of the call carries its marker; the call's group and marker are recorded where a daemon
  // taking over a dead one's claim finds them (claimant.hpp). The call's first process dies with the daemon.
  auto marker = platform::process::new_work_marker();
  options.env.insert_or_assign(std::string(platform::process::kWorkMarkerVariable), marker);
  options.on_start = [marker](std::int32_t pgid) { note_tool_process(pgid, marker); };
  auto done = co_await internal::spawn::spawn(std::move(exec), std::move(argv), std::move(options));
  ToolProcess out;
  out.status = done.status;
  // Standard error is appended after all of standard output, so the order in time between the two
  // streams is not kept. Lossy decoding lets output that is not valid UTF-8 still go into a JSON
  // string.
  out.output = platform::utf::decode_lossy(done.stdout + done.stderr);
  out.elapsed_ms = done.elapsed;
  co_return out;
}

// Lets the tools report a run that raised as an ordinary error result. A non-zero exit is not such
// a failure: it comes back in done.status with `failed` unset.
platform::Task<CaughtToolProcess> run_tool_process_caught(std::string program, std::vector<std::string> args,
                                                          std::string cwd, std::int32_t timeout_ms) {
  CaughtToolProcess out;
  try {
    out.done = co_await run_tool_process(std::move(program), std::move(args), std::move(cwd), timeout_ms);
  } catch (const std::exception& e) {
    out.failed = platform::error_text(e);
  }
  co_return out;
}

// ---- shell ----

std::optional<std::string> shell_boundary_error(std::string_view book_root, std::string_view command) {
  auto root = pathx::normalize(book_root);
  auto has = [&](std::string_view s) { return command.find(s) != std::string_view::npos; };
  // A search for substrings, not a parse of the command. "cat ../x" is refused, and so is the
  // relative "src/tmp/x", because it contains "/tmp/". A command with "/Users/" passes this test
  // if it also contains the normalised book root; the other patterns have no such exception, so an
  // absolute path into a book under /home/ is refused too.
  bool refused = has("../") || has("$HOME") || has("${HOME}") || has("~/") || has("/.roza/") ||
                 has("/etc/") || has("/tmp/") || has("/private/") || (has("/Users/") && !has(root)) ||
                 has("/home/");
  if (!refused) return std::nullopt;
  return std::string(
      "shell command references a path outside the selected Pagrel; use relative book paths or Scrivel's "
      "semantic DidaRor tools");
}

// Both the empty-command and the boundary check come before the working directory is resolved. A
// non-zero exit gives an error result, yet the output and metadata still go with it.
platform::Task<json::object> tool_shell(std::string book_root, json::object arguments) {
  auto command = scrivel_json_string(arguments, "cmd", "");
  if (command.empty()) co_return tool_error_result("shell", "cmd must be non-empty");
  if (auto refused = shell_boundary_error(book_root, command)) co_return tool_error_result("shell", *refused);
  auto cwd =
      co_await confined(book_root, scrivel_json_string(arguments, "cwd", ""), tool_cwd(book_root, arguments));
  if (!json_bool(cwd, "ok", false)) co_return tool_error_result("shell", cwd_failure(cwd));
  auto timeout_ms = json_int(arguments, "timeout_ms", 30000);
  auto max_output_chars = json_int(arguments, "max_output_chars", 12000);
  // The command is one argument after -c, so its quoting is interpreted by this sh alone. The -l
  // asks for a login shell, which reads the profile files first.
  auto [done, failed] =
      co_await run_tool_process_caught("sh", {"-lc", command}, cwd_absolute(cwd, book_root), timeout_ms);
  if (failed) co_return tool_error_result("shell", "error running shell: " + *failed);
  auto capped = cap_tool_output(done.output, max_output_chars);
  json::object metadata;
  metadata["cmd"] = command;
  metadata["cwd"] = cwd_relative(cwd);
  metadata["status"] = done.status;
  metadata["elapsed_ms"] = done.elapsed_ms;
  metadata["truncated"] = capped.at("truncated");
  auto message = "shell exited " + std::to_string(done.status);
  // A reference into `capped`, which therefore has to live until the result is built.
  const auto& output = capped.at("output").as_string();
  if (done.status == 0) co_return tool_ok_result("shell", message, output, std::move(metadata));
  co_return tool_error_result("shell", message, output, std::move(metadata));
}

// ---- roza_ide ----

bool roza_target_supported(std::string_view target) {
  // Compares whole, case-sensitive names; "JS" is not supported.
  return std::find(kTargets.begin(), kTargets.end(), target) != kTargets.end();
}

// A new action also needs a branch in roza_ide_argument_error, which reports no error for a name
// it does not know, and one in roza_ide_cli_action if its command-line spelling differs.
bool roza_ide_action_supported(std::string_view action) {
  return action == "doc" || action == "outline" || action == "peek_def" || action == "hover" ||
         action == "find_references";
}

// Only these two names change; there is no general turning of underscores into hyphens.
std::string roza_ide_cli_action(std::string_view action) {
  if (action == "peek_def") return "peek-def";
  if (action == "find_references") return "find-references";
  return std::string(action);
}

// An empty string means the arguments are complete. With both query and loc missing, hover reports
// the query, which is tested first.
std::string roza_ide_argument_error(const json::object& arguments, std::string_view action) {
  auto query = scrivel_json_string(arguments, "query", "");
  if (action == "outline")
    return scrivel_json_string(arguments, "path", "").empty() ? "roza_ide outline requires path" : "";
  if (action == "hover") {
    if (query.empty()) return "roza_ide hover requires query";
    return scrivel_json_string(arguments, "loc", "").empty() ? "roza_ide hover requires loc" : "";
  }
  if (action == "doc" || action == "peek_def" || action == "find_references")
    return query.empty() ? "roza_ide " + std::string(action) + " requires query" : "";
  // An unknown action ends here without an error; tool_roza_ide has already refused it by then.
  return "";
}

// For peek_def with target "js", loc "a:3:1" and query "Foo" the list is ide, peek-def, --target,
// js, --loc, a:3:1, Foo. A given loc is passed for any action, though hover alone requires it.
std::vector<std::string> roza_ide_args(const json::object& arguments, std::string_view action) {
  std::vector<std::string> args = {"ide", roza_ide_cli_action(action)};
  if (json_bool(arguments, "no_check", false)) args.emplace_back("--no-check");
  auto target = scrivel_json_string(arguments, "target", "");
  // "all" is treated like no target: the flag is left out and roza falls back on its own default.
  if (!target.empty() && target != "all") {
    args.emplace_back("--target");
    args.push_back(target);
  }
  auto loc = scrivel_json_string(arguments, "loc", "");
  if (!loc.empty()) {
    args.emplace_back("--loc");
    args.push_back(loc);
  }
  // The single positional argument comes after the options: the path for outline, the query for
  // the rest.
  auto last = scrivel_json_string(arguments, action == "outline" ? "path" : "query", "");
  if (!last.empty()) args.push_back(last);
  return args;
}

// An explicit cwd wins over the search, and without a path there is nothing to search from.
platform::Task<json::object> roza_ide_cwd(std::string book_root, json::object arguments) {
  if (!scrivel_json_string(arguments, "cwd", "").empty() ||
      scrivel_json_string(arguments, "path", "").empty())
    co_return tool_cwd(book_root, arguments);
  // A path that does not resolve is returned as it is, so the caller reports its message as the
  // cwd failure.
  auto resolution = resolve_book_path(book_root, scrivel_json_string(arguments, "path", ""));
  if (!json_bool(resolution, "ok", false)) co_return resolution;
  auto root = pathx::normalize(book_root);
  auto current = scrivel_json_string(resolution, "absolute_path", "");
  // Decided by the name alone, without asking the file system: a last component with a dot counts
  // as a file and the search starts in its folder. "src/main.x" starts in "src", "src/lib" in
  // itself.
  if (pathx::basename(current).find('.') != std::string_view::npos) current = pathx::dirname(current);
  // Looks in the current directory before going up, so the nearest marker wins. With root /b and
  // path pkg/lib/a.x it tries /b/pkg/lib, /b/pkg, then /b. A hit goes through resolve_book_path
  // again, so the caller gets the same kind of resolution on either path.
  for (;;) {
    for (const auto* marker : {"roza.mod", "roza.mod.json", "roza.work"})
      if (co_await fsx::exists(pathx::join(current, marker))) co_return resolve_book_path(book_root, current);
    // Tested after the markers, so the root itself is still searched.
    if (current == root) break;
    auto parent = pathx::dirname(current);
    // A directory that is its own parent would otherwise keep the loop going for ever.
    if (parent == current) break;
    // A step up is taken only to the root or to a directory beneath it. The test for '/' right
    // after the prefix keeps /b/one-two from counting as beneath /b/one, and the size test guards
    // that index.
    if (parent != root &&
        !(parent.starts_with(root) && parent.size() > root.size() && parent[root.size()] == '/'))
      break;
    current = parent;
  }
  co_return tool_cwd(book_root, arguments);
}

// The action is checked before its arguments because roza_ide_argument_error accepts unknown
// actions.
platform::Task<json::object> tool_roza_ide(std::string book_root, json::object arguments) {
  auto action = scrivel_json_string(arguments, "action", "");
  if (!roza_ide_action_supported(action))
    co_return tool_error_result("roza_ide", "unsupported roza_ide action: " + action, "",
                                single("action", action));
  if (auto error = roza_ide_argument_error(arguments, action); !error.empty())
    co_return tool_error_result("roza_ide", error);
  auto target = scrivel_json_string(arguments, "target", "");
  if (!roza_target_supported(target))
    co_return tool_error_result("roza_ide", "unsupported roza_ide target: " + target, "",
                                single("target", target));
  // The text a refusal names: when no cwd was given the directory was derived from the path, so
  // the path is named instead.
  auto given = scrivel_json_string(arguments, "cwd", "");
  if (given.empty()) given = scrivel_json_string(arguments, "path", "");
  auto cwd = co_await confined(book_root, given, co_await roza_ide_cwd(book_root, arguments));
  if (!json_bool(cwd, "ok", false)) co_return tool_error_result("roza_ide", cwd_failure(cwd));
  auto args = roza_ide_args(arguments, action);
  auto [done, failed] = co_await run_tool_process_caught("roza", args, cwd_absolute(cwd, book_root),
                                                         json_int(arguments, "timeout_ms", 30000));
  if (failed) co_return tool_error_result("roza_ide", "error running roza ide: " + *failed);
  auto capped = cap_tool_output(done.output, json_int(arguments, "max_output_chars", 12000));
  json::object metadata;
  metadata["action"] = action;
  metadata["cwd"] = cwd_relative(cwd);
  metadata["command"] = "roza " + joined(args);
  metadata["status"] = done.status;
  metadata["elapsed_ms"] = done.elapsed_ms;
  metadata["truncated"] = capped.at("truncated");
  auto message = "roza ide " + action + " exited " + std::to_string(done.status);
  const auto& output = capped.at("output").as_string();
  if (done.status == 0) co_return tool_ok_result("roza_ide", message, output, std::move(metadata));
  co_return tool_error_result("roza_ide", message, output, std::move(metadata));
}

// ---- roza_cmd ----

bool roza_cmd_supported(std::string_view command) {
  // Of these commands, only run may take program_args and only fmt refuses a target; tool_roza_cmd
  // enforces both.
  return command == "check" || command == "build" || command == "test" || command == "run" ||
         command == "info" || command == "fmt";
}

// Looks in both `arg` and `args`, since roza_cmd_args puts both on the command line. The whole
// string must equal "--update".
bool roza_cmd_is_test_update(const json::object& arguments) {
  if (scrivel_json_string(arguments, "command", "") != "test") return false;
  if (scrivel_json_string(arguments, "arg", "") == "--update") return true;
  auto args = json_array_string_items(arguments, "args");
  return std::find(args.begin(), args.end(), "--update") != args.end();
}

// The order is fixed: command, target, arg, args, path, paths, then the program's own arguments.
// With run, "js", "-v", ["-q"], "a", ["b"] and ["x"] this gives run --target js -v -q a b -- x.
std::vector<std::string> roza_cmd_args(const json::object& arguments, std::string_view command) {
  std::vector<std::string> out = {std::string(command)};
  auto target = scrivel_json_string(arguments, "target", "");
  if (!target.empty()) {
    out.emplace_back("--target");
    out.push_back(target);
  }
  push_json_string_field(out, arguments, "arg");
  push_json_string_array_field(out, arguments, "args");
  push_json_string_field(out, arguments, "path");
  push_json_string_array_field(out, arguments, "paths");
  auto program_args = json_array_string_items(arguments, "program_args");
  // The "--" separates roza's arguments from those of the program it runs, and is left out when
  // there are none.
  if (!program_args.empty()) {
    out.emplace_back("--");
    out.insert(out.end(), program_args.begin(), program_args.end());
  }
  return out;
}

// Without an expected_exit_code only status 0 counts as expected.
bool roza_cmd_exit_expected(const json::object& arguments, std::int32_t status) {
  return status == json_int(arguments, "expected_exit_code", 0);
}

// Checks that need only the arguments come first; those that resolve paths follow, and the child
// starts last.
platform::Task<json::object> tool_roza_cmd(std::string book_root, json::object arguments) {
  auto command = scrivel_json_string(arguments, "command", "");
  auto target = scrivel_json_string(arguments, "target", "");
  auto fail = [](std::string_view message) { return tool_error_result("roza_cmd", message); };
  if (!roza_cmd_supported(command))
    co_return tool_error_result("roza_cmd", "unsupported roza_cmd command: " + command, "",
                                single("command", command));
  if (command == "fmt" && !target.empty()) co_return fail("roza fmt does not accept target in roza_cmd");
  if (!roza_target_supported(target))
    co_return tool_error_result("roza_cmd", "unsupported roza_cmd target: " + target, "",
                                single("target", target));
  if (command != "run" && !json_array_string_items(arguments, "program_args").empty())
    co_return fail("roza_cmd program_args are only valid for roza run");
  // A POSIX exit status is one byte, so a number outside this range could never match.
  auto expected = json_int(arguments, "expected_exit_code", 0);
  if (expected < 0 || expected > 255) co_return fail("roza_cmd expected_exit_code must be between 0 and 255");
  // Kept in a variable because it also goes into the metadata, empty or not.
  auto update_kind = scrivel_json_string(arguments, "test_update_kind", "");
  // Both fields must be non-empty before a test run may update; the reason is only tested for
  // being there.
  if (roza_cmd_is_test_update(arguments) &&
      (update_kind.empty() || scrivel_json_string(arguments, "test_update_reason", "").empty()))
    co_return fail("roza test --update requires test_update_kind and test_update_reason");
  auto cwd =
      co_await confined(book_root, scrivel_json_string(arguments, "cwd", ""), tool_cwd(book_root, arguments));
  if (!json_bool(cwd, "ok", false)) co_return fail(cwd_failure(cwd));
  // Path arguments name files of the book: each must resolve inside it, like the working directory.
  auto paths = json_array_string_items(arguments, "paths");
  // The single path joins the list at the front so that one loop covers both arguments; when it is
  // missing it is an empty string, which the loop skips.
  paths.insert(paths.begin(), scrivel_json_string(arguments, "path", ""));
  for (const auto& path : paths) {
    if (path.empty()) continue;
    auto resolved = co_await confined(book_root, path, resolve_book_path(book_root, path));
    if (!json_bool(resolved, "ok", false))
      co_return fail(scrivel_json_string(resolved, "message", "invalid path"));
  }
  auto args = roza_cmd_args(arguments, command);
  auto [done, failed] = co_await run_tool_process_caught("roza", args, cwd_absolute(cwd, book_root),
                                                         json_int(arguments, "timeout_ms", 60000));
  if (failed) co_return fail("error running roza command: " + *failed);
  auto capped = cap_tool_output(done.output, json_int(arguments, "max_output_chars", 12000));
  json::object metadata;
  metadata["command"] = "roza " + joined(args);
  metadata["roza_command"] = command;
  metadata["cwd"] = cwd_relative(cwd);
  metadata["status"] = done.status;
  metadata["expected_exit_code"] = expected;
  metadata["elapsed_ms"] = done.elapsed_ms;
  metadata["truncated"] = capped.at("truncated");
  metadata["test_update_kind"] = update_kind;
  const auto& output = capped.at("output").as_string();
  // Success is the expected status, not zero: with expected_exit_code 2, a run that exits 2 gives
  // an ok result and one that exits 0 an error result.
  if (roza_cmd_exit_expected(arguments, done.status))
    co_return tool_ok_result("roza_cmd",
                             "roza " + command + " exited expected status " + std::to_string(expected),
                             output, std::move(metadata));
  co_return tool_error_result("roza_cmd", "roza " + command + " exited " + std::to_string(done.status),
                              output, std::move(metadata));
}

// ---- roza_check ----

std::vector<std::string> roza_check_args(std::string_view target) {
  // The arguments the child really gets: a single check that runs to its end.
  std::vector<std::string> out = {"check"};
  if (!target.empty()) {
    out.emplace_back("--target");
    out.emplace_back(target);
  }
  return out;
}

// Text for the state record, not the command that is run; that comes from roza_check_args.
// tool_roza_check compares it with the stored label, so changing the wording makes the next run
// after a passed one count as "replaced".
std::string roza_check_command(std::string_view target) {
  std::string out = "roza check --watch --diagnostic-limit 10";
  if (!target.empty()) out += " " + std::string(target);
  return out;
}

// Normalising first gives different spellings of one directory the same key. The target is not
// part of it.
std::string roza_check_key(std::string_view absolute_cwd) {
  return "roza-check:" + pathx::normalize(absolute_cwd);
}

// Multiplies by 33 and adds each code point, starting from 5381. The key "a" gives 5381 * 33 + 97
// = 177670, hence "roza-check-177670"; an empty key gives "roza-check-5381". Unsigned arithmetic
// makes the overflow on longer keys wrap in a defined way.
std::string roza_check_id(std::string_view key) {
  std::uint32_t hash = 5381;
  std::size_t pos = 0;
  while (pos < key.size()) {
    auto cp = platform::utf::next_code_point(key, pos);
    hash = hash * 33u + static_cast<std::uint32_t>(cp);
  }
  // Printed as a signed number, so a hash of 2^31 or more shows a second hyphen: 4294967295
  // becomes "roza-check--1".
  return "roza-check-" + std::to_string(static_cast<std::int32_t>(hash));
}

// Builds the record that is both stored and returned as the tool's metadata. The next call reads
// back its status, command, seq and restart_count, so those names must match the reads in
// tool_roza_check.
json::object roza_check_state(std::string_view book_root, const RozaCheckRun& run) {
  auto out = record_head("scrivel-roza-check-watcher");
  out["book_root"] = pathx::normalize(book_root);
  out["target"] = run.target;
  out["key"] = run.key;
  out["id"] = roza_check_id(run.key);
  out["command"] = run.label;
  out["watcher"] = run.watcher;
  // Records the outcome of a finished check: "running" stands for exit status 0, "stopped" for any
  // other. No process is still alive behind it.
  out["status"] = run.exit_status == 0 ? "running" : "stopped";
  out["seq"] = run.seq;
  out["exit_status"] = run.exit_status;
  out["exit_code"] = run.exit_status;
  out["elapsed_ms"] = run.elapsed_ms;
  out["restart_count"] = run.restart_count;
  out["restart_limit"] = 3;
  out["truncated"] = run.truncated;
  out["max_output_chars"] = run.max_output_chars;
  out["output"] = run.output;
  out["state_path"] = roza_check_state_path(book_root);
  return out;
}

// Reader and writer both take the path from here. It depends only on the suite root, so two books
// with the same suite root get the same file.
std::string roza_check_state_path(std::string_view book_root) {
  auto suite = trelmont::ostrane::suite_root_for_workspace_root(pathx::normalize(book_root));
  return trelmont::ostrane::product_artifact(suite, "tarnwick", "scrivel/watchers/roza-check.json");
}

// The file work runs in run_blocking to keep it off the event loop. The lambda may capture `path`
// by reference because the awaiting coroutine's frame holds it until the work is done.
platform::Task<json::value> roza_check_read_state(std::string book_root) {
  auto path = roza_check_state_path(book_root);
  // Read beneath the checked book folder, as it is written: none for a missing, refused, non-regular or
  // oversized file.
  auto text = co_await platform::run_blocking([&]() -> std::optional<std::string> {
    try {
      // Passes false where the writer passes true, so reading does not create the folder.
      auto folder = open_book_folder(pathx::dirname(path), false);
      auto file = open_in_book_folder(folder, std::string(pathx::basename(path)), O_RDONLY);
      return fsx::read_descriptor(file.fd(), path, fsx::kRecordFileMaxBytes);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  });
  co_await log_book_folder_refusals();
  std::optional<json::value> state;
  // Text that does not parse counts as no state, so the next check starts over with seq 1 and
  // watcher "started".
  try {
    if (text) state = json::parse(*text, 1024);
  } catch (const std::exception&) {
    state.reset();
  }
  co_return state ? *state : json::value(json::object());
}

// Unlike the reader it catches nothing: an error while opening the folder or replacing the file
// goes up to the caller.
platform::Task<void> roza_check_write_state(std::string book_root, json::object state) {
  auto path = roza_check_state_path(book_root);
  // A book folder: made and written beneath the descriptor that was checked, no link followed.
  auto folder = co_await book_folder(pathx::dirname(path), true);
  auto text = json::write_pretty(state);
  // The lambda borrows `folder`, `text` and `path`; as locals of the suspended coroutine they last
  // until the replacement is finished, which keeps the descriptor open.
  co_await platform::run_blocking_void(
      [&] { fsx::replace_at(folder.fd(), std::string(pathx::basename(path)), text, 0644, path); });
}

// Gives, for example, "roza check passed; watcher=reused; status=running; seq=4". The fallbacks
// apply to fields the state lacks.
std::string roza_check_message(std::string_view lead, const json::value& state) {
  std::int64_t seq = json_int64_field(state, "seq").value_or(0);
  return std::string(lead) + "; watcher=" + scrivel_json_string(state, "watcher", "started") +
         "; status=" + scrivel_json_string(state, "status", "stopped") + "; seq=" + std::to_string(seq);
}

// The previous state has to be read before the run, because the write at the end replaces it.
platform::Task<json::object> tool_roza_check(std::string book_root, json::object arguments) {
  auto target = scrivel_json_string(arguments, "target", "");
  if (!roza_target_supported(target))
    co_return tool_error_result("roza_check", "unsupported roza_check target: " + target, "",
                                single("target", target));
  auto cwd =
      co_await confined(book_root, scrivel_json_string(arguments, "cwd", ""), tool_cwd(book_root, arguments));
  if (!json_bool(cwd, "ok", false)) co_return tool_error_result("roza_check", cwd_failure(cwd));
  auto absolute = cwd_absolute(cwd, book_root);
  RozaCheckRun run;
  run.target = target;
  // The directory is part of the label, so a change of either target or directory makes it differ
  // from the stored one.
  run.label = roza_check_command(target) + " (cwd=" + cwd_relative(cwd) + ")";
  run.key = roza_check_key(absolute);

  auto previous = co_await roza_check_read_state(book_root);
  auto previous_status = scrivel_json_string(previous, "status", "");
  // A stored seq of 4 makes this run 5; with no stored state it is 1.
  run.seq = json_int64_field(previous, "seq").value_or(0) + 1;
  run.restart_count = json_int64_field(previous, "restart_count").value_or(0);
  // No stored status means "started". After a passed check the same label gives "reused" and
  // another label "replaced"; after a failed check it is "restarted" whatever the label.
  if (previous_status.empty()) {
    run.watcher = "started";
  } else if (previous_status == "running") {
    run.watcher = scrivel_json_string(previous, "command", "") == run.label ? "reused" : "replaced";
  } else {
    run.watcher = "restarted";
  }
  // "started" and "reused" keep the count that was read.
  if (run.watcher == "replaced" || run.watcher == "restarted") ++run.restart_count;

  auto [done, failed] = co_await run_tool_process_caught("roza", roza_check_args(target), absolute,
                                                         json_int(arguments, "timeout_ms", 60000));
  // Returns before the write, so a run that raised leaves the stored state as it was and its seq
  // is used again by the next call.
  if (failed) co_return tool_error_result("roza_check", "error running roza check: " + *failed);
  auto capped = cap_tool_output(done.output, json_int(arguments, "max_output_chars", 12000));
  run.exit_status = done.status;
  run.elapsed_ms = done.elapsed_ms;
  run.output = capped.at("output").as_string();
  run.truncated = capped.at("truncated").as_bool();
  // Records the limit reported by cap_tool_output rather than the one in the arguments.
  run.max_output_chars = capped.at("max_output_chars").as_int64();
  auto state = roza_check_state(book_root, run);
  // Written for passed and failed checks alike, before either result is returned.
  co_await roza_check_write_state(book_root, state);
  if (done.status == 0) {
    // Built in its own statement because the state is moved into the result next, and the order in
    // which call arguments are evaluated is not fixed.
    auto message = roza_check_message("roza check passed", state);
    co_return tool_ok_result("roza_check", message, run.output, std::move(state));
  }
  auto message = roza_check_message("roza check failed with status " + std::to_string(done.status), state);
  co_return tool_error_result("roza_check", message, run.output, std::move(state));
}

}  // namespace scrivel
