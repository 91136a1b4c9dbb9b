/*
 * Turns a commit command into a git commit of the book and reports the outcome as JSON. The
 * sequence in runtime_turn_commit_results picks a message, checks the repository top, reads the
 * status, stages, commits and reads the new id, with each git step going through runtime_turn_git.
 * From the status step on, the first failure ends the sequence with a failed record instead of an
 * exception. The record built here is also the input of the event builder, which takes its outcome
 * from the record's accepted flag.
 */
#include "scrivel/runtime/turn_commit.hpp"

#include <exception>

#include "internal/git/git.hpp"
#include "platform/error.hpp"
#include "platform/text/utf.hpp"
#include "scrivel/journal/journal.hpp"
#include "scrivel/journal/json.hpp"
#include "scrivel/proofs/eval_results.hpp"
#include "scrivel/runtime/turn_plan.hpp"
#include "scrivel/tools/events.hpp"
#include "scrivel/tools/results.hpp"
#include "trelmont/fsx/fsx.hpp"

namespace scrivel {

namespace json = platform::json;

namespace {

// Counted in UTF-16 units, not bytes: 179 letters plus U+1F600 come to 181, so the whole pair is
// dropped and 179 units remain.
constexpr std::size_t kMaxMessageUnits = 180;

// The result is a view into the caller's text, which must outlive it. For "  ab " the first
// non-blank is at 2 and the last at 3, so the length is 3 - 2 + 1 = 2.
std::string_view trim(std::string_view text) {
  constexpr std::string_view blanks = "\t\n\r ";
  auto from = text.find_first_not_of(blanks);
  if (from == std::string_view::npos) return {};
  return text.substr(from, text.find_last_not_of(blanks) - from + 1);
}

// A missing key and a value that is no string both give the fallback, so callers need not check
// the shape of a run first.
std::string text_of(const json::object& run, std::string_view key, std::string_view fallback) {
  const auto* value = run.if_contains(key);
  return value != nullptr && value->is_string() ? std::string(value->as_string()) : std::string(fallback);
}

}  // namespace

std::vector<std::string> runtime_turn_commit_status_args() {
  // The pathspecs must stay the same as those of the add step. If status saw a path that add
  // leaves out, the sequence would go on to a commit with nothing staged for it.
  return {"status", "--porcelain", "--", ".", ":(exclude).ostrane", ":(exclude).tmp"};
}

std::vector<std::string> runtime_turn_commit_add_args() {
  // -A stages deletions and untracked files as well as edits, matching what the status step
  // reports.
  return {"add", "-A", "--", ".", ":(exclude).ostrane", ":(exclude).tmp"};
}

std::string runtime_turn_commit_message_clean(std::string_view text) {
  auto trimmed = trim(text);
  if (trimmed.empty()) return "";
  // The first trim drops leading blank lines, so the cut lands on the first line with text; the
  // second drops what that line leaves at its end, as in "Fix the parser  \nsecond line". Without
  // a newline, find gives npos and the whole text is kept.
  auto line = trim(trimmed.substr(0, trimmed.find('\n')));
  return std::string(platform::utf::truncate_utf16(line, kMaxMessageUnits));
}

std::string runtime_turn_commit_message(const json::value& command, std::string_view command_id) {
  auto payload = json_object_field_or_empty(command, "payload");
  auto packet = json_object_field_or_empty(command, "packet");
  // The order is the precedence: payload, then packet, then the packet's payload, then the prompt
  // text. A candidate that cleans to nothing is passed over, so a commit_message of " \n" gives
  // way to the payload's message.
  for (const auto& candidate :
       {scrivel_json_string(payload, "commit_message", ""), scrivel_json_string(payload, "message", ""),
        scrivel_json_string(packet, "commit_message", ""),
        scrivel_json_string(json_object_field_or_empty(packet, "payload"), "commit_message", ""),
        runtime_turn_prompt_text(command)}) {
    auto cleaned = runtime_turn_commit_message_clean(candidate);
    if (!cleaned.empty()) return cleaned;
  }
  // The message is thus never empty, which matters because git aborts a commit with an empty
  // message.
  return command_id.empty() ? std::string("Scrivel commit") : "Scrivel commit " + std::string(command_id);
}

// The strings and arguments are taken by value because the coroutine can suspend, and a reference
// to a caller's temporary could dangle by the time it resumes.
platform::Task<json::object> runtime_turn_git(std::string book_root, std::vector<std::string> args,
                                              std::int32_t timeout_ms, std::int32_t max_output_chars) {
  trelmont::spawn::CompletedProcess done;
  std::string error;
  try {
    // Through the git runner as a change: no program the book's own configuration names runs (hooks, a
    // file-system monitor, its filters), no git starts on a refused configuration file, and one past the
    // time-out is ended and named.
    done = co_await internal::git::run(
        std::move(args),
        {.cwd = book_root, .stdin = "", .timeout = timeout_ms, .kind = internal::git::GitKind::Change});
  } catch (const std::exception& e) {
    error = platform::error_text(e);
    // An empty error text means success below, so an exception without a text needs one here or it
    // would be reported as a finished run.
    if (error.empty()) error = "git did not run";
  }
  json::object run;
  if (!error.empty()) {
    run["ok"] = false;
    run["status"] = -1;
    run["message"] = "error running git: " + error;
    run["output"] = "";
    co_return run;
  }
  // Git writes its failure reasons to stderr, so both streams are joined, stdout first, and the
  // limit applies to the joined text.
  auto capped = cap_tool_output(done.stdout + done.stderr, max_output_chars);
  // A non-zero exit is an ordinary result, not an exception. Its message, such as "git exited
  // 128", becomes the detail of the failed record.
  run["ok"] = done.status == 0;
  run["status"] = done.status;
  run["elapsed_ms"] = done.elapsed;
  run["message"] = "git exited " + std::to_string(done.status);
  run["output"] = capped.at("output");
  run["truncated"] = capped.at("truncated");
  co_return run;
}

json::object runtime_turn_commit_result(std::string_view session_id, std::string_view book_root,
                                        const json::value& command, bool accepted,
                                        std::string_view commit_message, std::string_view status_before,
                                        std::string_view commit_sha, std::string_view detail,
                                        std::string_view output, std::int64_t created_at) {
  // A command without a packet gives an empty object here, so command_id becomes "" and
  // command_packet stays an object.
  auto packet = json_object_field_or_empty(command, "packet");
  json::object r;
  r["kind"] = "scrivel-commit-result";
  r["protocol"] = "scrivel.v1";
  r["event"] = accepted ? "commit_created" : "commit_failed";
  r["accepted"] = accepted;
  r["session_id"] = session_id;
  r["book_root"] = book_root;
  r["command_id"] = scrivel_json_string(packet, "command_id", "");
  // A failed record carries an empty id whatever the caller passed.
  r["commit_sha"] = accepted ? commit_sha : std::string_view();
  r["commit_message"] = commit_message;
  r["status_before"] = status_before;
  r["detail"] = detail;
  r["output"] = output;
  r["created_at"] = created_at;
  // The packet is moved out here, so command_id has to be read from it before this line.
  r["command_packet"] = std::move(packet);
  r["owner"] = runtime_turn_eval_owner();
  return r;
}

platform::Task<json::array> runtime_turn_commit_results(std::string session_id, std::string book_root,
                                                        json::value command, std::int64_t created_at) {
  auto command_id = scrivel_json_string(json_object_field_or_empty(command, "packet"), "command_id", "");
  auto message = runtime_turn_commit_message(command, command_id);
  // Captures by reference are sound because the parameters and locals live in the coroutine frame,
  // and each call builds its record before that frame ends.
  auto finish = [&](bool accepted, std::string_view status_before, std::string_view sha,
                    std::string_view detail, std::string_view output) {
    return json::array{json::value(runtime_turn_commit_result(
        session_id, book_root, command, accepted, message, status_before, sha, detail, output, created_at))};
  };
  auto failed = [&](const json::object& run, std::string_view status_before, std::string_view fallback) {
    return finish(false, status_before, "", text_of(run, "message", fallback), text_of(run, "output", ""));
  };

  // A book inside another repository would commit into that repository.
  auto top = co_await runtime_turn_git(book_root, {"rev-parse", "--show-toplevel"}, 10000, 4000);
  // A failed run decides nothing here: outside a repository the status step fails next and
  // supplies the record.
  if (json_bool(top, "ok", false)) {
    std::string real_root;
    try {
      // Git prints the top directory with symbolic links resolved, so the book root is resolved
      // before the two are compared. If that fails, the cleared path makes the check below refuse
      // the book.
      real_root = co_await trelmont::fsx::resolve(book_root);
    } catch (const std::exception&) {
      real_root.clear();
    }
    auto reported = std::string(trim(text_of(top, "output", "")));
    if (real_root.empty() || reported != real_root)
      co_return finish(false, "", "", kScrivelCommitNotRepositoryTop, reported);
  }

  auto status = co_await runtime_turn_git(book_root, runtime_turn_commit_status_args(), 10000, 12000);
  if (!json_bool(status, "ok", false)) co_return failed(status, "", "git status failed");
  auto status_before = text_of(status, "output", "");
  // Stopping here gives an idle turn its own detail; git commit would exit non-zero with nothing
  // to commit.
  if (trim(status_before).empty())
    co_return finish(false, status_before, "", "No book-local changes were available to commit.", "");
  auto add = co_await runtime_turn_git(book_root, runtime_turn_commit_add_args(), 10000, 12000);
  if (!json_bool(add, "ok", false)) co_return failed(add, status_before, "git add failed");
  auto commit = co_await runtime_turn_git(book_root, {"commit", "-m", message}, 30000, 20000);
  if (!json_bool(commit, "ok", false)) co_return failed(commit, status_before, "git commit failed");
  // The commit's own output shows a shortened id, so the full one is read from HEAD.
  auto head = co_await runtime_turn_git(book_root, {"rev-parse", "HEAD"}, 10000, 4000);
  auto sha = std::string(trim(text_of(head, "output", "")));
  if (!json_bool(head, "ok", false) || sha.empty())
    co_return failed(head, status_before, "git rev-parse failed after commit");
  co_return finish(true, status_before, sha,
                   "Tarnwick created a book-local git commit for the accepted Scrivel changes.",
                   text_of(commit, "output", ""));
}

json::object runtime_turn_commit_event(std::string_view session_id, std::string_view command_id,
                                       const json::value& command, const json::value& commit_result,
                                       std::int64_t created_at) {
  // A result without the flag is reported as a failed commit.
  bool accepted = json_bool(commit_result, "accepted", false);
  // The book root comes from the command, not from the commit record, so the two can differ.
  auto e = event_head({.id = turn_event_id(session_id, command_id, "commit", created_at),
                       .session_id = session_id,
                       .book_root = scrivel_json_string(command, "book_root", ""),
                       .command_id = command_id,
                       .lane = "review",
                       .kind = accepted ? "runtime.commit_created" : "runtime.commit_failed",
                       .event = accepted ? "commit_created" : "commit_failed",
                       .title = accepted ? "Scrivel git commit created" : "Scrivel git commit failed",
                       .status = accepted ? "done" : "failed",
                       .detail = scrivel_json_string(commit_result, "detail", "")});
  e["commit_sha"] = scrivel_json_string(commit_result, "commit_sha", "");
  e["commit_message"] = scrivel_json_string(commit_result, "commit_message", "");
  e["status_before"] = scrivel_json_string(commit_result, "status_before", "");
  e["commit_result"] = commit_result;
  put_turn_proof_close(e, "commit", command, created_at);
  return e;
}

}  // namespace scrivel
