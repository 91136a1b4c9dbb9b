/*
 * Builds the JSON entries that describe a step's session and tool calls, keeps them bounded in
 * memory, writes them to the step's journal file and turns them back into log lines. An entry is
 * made by one of the builders, pushed into the journal, and then either written out whole or
 * placed into the execution's metadata. The log functions read that metadata later and assume
 * nothing about its shape: members that are missing or of another type are skipped or shown as
 * unknown. The file's path depends only on the request's working directory, run id and step id, so
 * the writer and the metadata arrive at the same one without sharing state.
 */
#include "job/analysis/journal.hpp"

#include "job/metadata.hpp"
#include "job/paths.hpp"
#include "trelmont/fsx/atomic_at.hpp"
#include "trelmont/fsx/project_folder.hpp"
#include "trelmont/ostrane/layout.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace job {

namespace {

namespace json = boost::json;

// The array keeps a value that is present but empty, [""], apart from an absent one, null.
json::value optional_form(const std::optional<std::string>& v) {
  if (!v) return nullptr;
  return json::array{json::value(*v)};
}

// UTF-8 continuation bytes have the top bits 10. In "é", 0xC3 masks to 0xC0 and is a lead, while
// 0xA9 masks to 0x80 and is not.
bool is_utf8_lead(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

// A missing member and one that is not a string both read as empty, so rendering an odd entry
// yields a shorter line, not an error.
std::string string_member(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v || !v->is_string()) return {};
  return std::string(v->get_string());
}

}  // namespace

std::string compact_tool_journal_text(std::string_view text, std::size_t limit) {
  const std::string_view trimmed = trim_job_text(text);
  // Walk code points: the byte offset where code point number `limit` starts, if the text has more.
  std::size_t points = 0;
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    if (!is_utf8_lead(trimmed[i])) continue;
    // Tested before counting, so the cut happens only when a further code point really starts; a
    // text of exactly `limit` code points gets no dots. For "ab😀😀c" with limit 3 the leads are at
    // bytes 0, 1, 2 and 6: at byte 6 three are counted, and the first six bytes are kept.
    if (points == limit) return std::string(trimmed.substr(0, i)) + "...";
    ++points;
  }
  return std::string(trimmed);
}

// Lists the tools of the contract after it has been constrained for this request, not those of the
// contract as given. The entry has no "tool" member, which keeps it out of the rendered log lines.
json::value analysis_session_journal_entry(const AnalysisRequest& request) {
  json::array tools;
  for (auto& name : enabled_tool_names(constrain_tool_contract_for_request(request)))
    tools.emplace_back(std::move(name));
  // This is the time-out found in the request's metadata; the policy's own bound is not known
  // here.
  const std::optional<std::int32_t> timeout = analysis_request_timeout_ms(request);
  json::object e;
  e["phase"] = "session";
  e["event"] = "started";
  e["job_id"] = request.job_id;
  e["run_id"] = request.run_id;
  e["step_id"] = request.step_id;
  e["cwd"] = request.cwd;
  e["execution_mode"] = optional_form(request.execution_mode);
  e["execution_target"] = optional_form(request.execution_target);
  e["enable_tools"] = request.enable_tools;
  e["enabled_tools"] = std::move(tools);
  e["web_search"] = request.web_search;
  e["timeout_ms"] = timeout ? json::value(json::array{*timeout}) : json::value(nullptr);
  return e;
}

json::value analysis_tool_call_start_entry(const ai::ToolCall& call) {
  json::object e;
  e["phase"] = "start";
  e["tool"] = call.name;
  e["call_id"] = call.id;
  e["arguments"] = compact_tool_journal_text(call.arguments.value_or(""), kToolJournalArgumentsLimit);
  return e;
}

// Only the preview is shortened. `outcome` goes in at full size, so a large result makes the
// journal and the metadata equally large.
json::value analysis_tool_call_finish_entry(const ai::ToolCall& call, bool success,
                                            const json::value& outcome, std::string_view text) {
  json::object e;
  e["phase"] = "finish";
  e["tool"] = call.name;
  e["call_id"] = call.id;
  e["preview"] = compact_tool_journal_text(text, kToolJournalPreviewLimit);
  e["ok"] = success;
  e[success ? "result" : "error"] = outcome;
  return e;
}

void push_analysis_tool_journal_entry(AnalysisToolJournal& journal, json::value entry) {
  journal.push_back(std::move(entry));
  // One push drops at most one entry. That holds a journal filled only through this function at
  // 20, but one that is already longer keeps its length; recent_analysis_tool_journal cuts such a
  // one.
  if (journal.size() > kToolJournalLimit) journal.erase(journal.begin());
}

AnalysisToolJournal recent_analysis_tool_journal(const AnalysisToolJournal& journal) {
  // The early return also protects the subtraction below, which would otherwise point before the
  // first entry.
  if (journal.size() <= kToolJournalLimit) return journal;
  return AnalysisToolJournal(journal.end() - static_cast<std::ptrdiff_t>(kToolJournalLimit), journal.end());
}

std::string analysis_tool_journal_dir(const AnalysisRequest& request) {
  const std::string suite = trelmont::ostrane::suite_root_for_workspace_root(request.cwd);
  return trelmont::pathx::join(trelmont::ostrane::product_tmp_dir(suite, "tarnwick"), "tool-journals");
}

std::string analysis_tool_journal_path(const AnalysisRequest& request) {
  return trelmont::pathx::join(
      analysis_tool_journal_dir(request),
      "tool-journal-" + request.run_id + "-" + safe_step_file_segment(request.step_id) + ".json");
}

// The working directory is a project's checkout, which a clone may carry with links (`.tmp` or any folder
// below it leading anywhere): the journal's folder is walked from `.tmp` on without following a link and
// made where missing, and the file is replaced beneath the walked folder.
platform::Task<void> write_analysis_tool_journal(AnalysisRequest request, AnalysisToolJournal entries) {
  json::array list(std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
  // Path and text are ready before the blocking part starts. The lambda refers to them and to
  // `request` in this coroutine's frame, which stays alive because the call is awaited here.
  const std::string path = analysis_tool_journal_path(request);
  const std::string text = platform::json::write_pretty(list);
  co_await platform::run_blocking_void([&] {
    auto folder = trelmont::fsx::open_product_tmp_folder(request.cwd, "tarnwick", {"tool-journals"}, true);
    // Replaces by file name beneath the walked folder's descriptor. Going by the full path would
    // resolve its folders anew and could follow a link the walk had refused. `folder` has to stay
    // in scope until this returns.
    trelmont::fsx::replace_at(folder.fd(), std::string(trelmont::pathx::basename(path)), text, 0644, path);
  });
}

platform::Task<void> initialize_analysis_tool_journal(AnalysisRequest request) {
  // Must come before the request is moved into the call below. A journal already present for the
  // same run and step is replaced by this single entry.
  AnalysisToolJournal entries{analysis_session_journal_entry(request)};
  co_await write_analysis_tool_journal(std::move(request), std::move(entries));
}

json::object analysis_execution_metadata(const AnalysisRequest& request) {
  json::object m;
  m["job_id"] = request.job_id;
  m["run_id"] = request.run_id;
  m["step_id"] = request.step_id;
  m["execution_isolation"] =
      request.execution_isolation ? *request.execution_isolation : json::value(nullptr);
  m["role_runtime_contract"] = request.role_runtime_contract
                                   ? json::value(json::array{request.role_runtime_contract->to_json()})
                                   : json::value(nullptr);
  return m;
}

json::object analysis_execution_metadata_with_tool_journal(const AnalysisRequest& request,
                                                           const AnalysisToolJournal& journal) {
  json::object m = analysis_execution_metadata(request);
  // The path is computed, not looked up: it is named whether or not the file exists.
  m["tool_call_journal_path"] = analysis_tool_journal_path(request);
  AnalysisToolJournal recent = recent_analysis_tool_journal(journal);
  m["tool_call_journal"] = json::array(recent.begin(), recent.end());
  return m;
}

std::vector<std::string> analysis_tool_journal_logs(const json::value& metadata) {
  std::vector<std::string> lines;
  const json::object* m = metadata.if_object();
  if (!m) return lines;
  if (const json::value* path = m->if_contains("tool_call_journal_path"); path && path->is_string())
    lines.push_back("tool journal: " + std::string(path->get_string()));
  // Only a boolean true counts. The limit is printed as JSON, or as null when the metadata has
  // none.
  if (const json::value* timed_out = m->if_contains("timed_out");
      timed_out && timed_out->is_bool() && timed_out->get_bool()) {
    const json::value* limit = m->if_contains("timeout_ms");
    lines.push_back("timed_out: true, timeout_ms: " + (limit ? platform::json::write(*limit) : "null") +
                    " (the content is the answer given before the time-out)");
  }
  if (const json::value* journal = m->if_contains("tool_call_journal"); journal && journal->is_array()) {
    const json::array& entries = journal->get_array();
    // The window is taken before rendering, so an entry that renders to nothing still uses up a
    // place: with the session entry among the last six, five lines come out. The comparison keeps
    // the unsigned subtraction from wrapping for short journals.
    const std::size_t from =
        entries.size() > kToolJournalLogEntries ? entries.size() - kToolJournalLogEntries : 0;
    for (std::size_t i = from; i < entries.size(); ++i)
      if (std::optional<std::string> line = render_analysis_tool_journal_entry(entries[i]))
        lines.push_back(std::move(*line));
  }
  return lines;
}

// Needs string members "phase" and "tool" and gives nothing without them. A phase other than start
// and finish still gets a line, with its name in the brackets.
std::optional<std::string> render_analysis_tool_journal_entry(const json::value& entry) {
  const json::object* e = entry.if_object();
  if (!e) return std::nullopt;
  const json::value* phase = e->if_contains("phase");
  const json::value* tool = e->if_contains("tool");
  if (!phase || !phase->is_string() || !tool || !tool->is_string()) return std::nullopt;
  const std::string name(tool->get_string());
  if (phase->get_string() == "start")
    return "tool[start]: " + name +
           " args=" + compact_tool_journal_text(string_member(*e, "arguments"), kToolJournalLogTextLimit);
  if (phase->get_string() == "finish") {
    const json::value* ok = e->if_contains("ok");
    const std::string status = !ok || !ok->is_bool() ? "unknown" : ok->get_bool() ? "ok" : "error";
    return "tool[finish]: " + name + " " + status + " " +
           compact_tool_journal_text(string_member(*e, "preview"), kToolJournalLogTextLimit);
  }
  return "tool[" + std::string(phase->get_string()) + "]: " + name;
}

json::value compact_analysis_tool_journal_entry(const json::value& entry) {
  const json::object* e = entry.if_object();
  if (!e) return entry;
  json::object out;
  // The key order comes from this list, not from the entry. "result" and "error" are left behind,
  // which is what makes the copy small.
  for (std::string_view key : {"phase", "tool", "call_id", "ok", "preview", "arguments"})
    if (const json::value* v = e->if_contains(key)) out[key] = *v;
  // An object with none of these keys is returned whole instead of as an empty one. The session
  // entry does have a phase, so it shrinks to that alone.
  if (out.empty()) return entry;
  return out;
}

}  // namespace job
