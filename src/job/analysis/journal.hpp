#pragma once
// The tool-call journal of an analysis step and the execution metadata every analysis executor attaches
// to its execution.
//
// Entries are JSON objects: the session entry of a request, a start entry per tool call the agent begins
// (arguments cut to 400 code points) and a finish entry per call it ends (result text cut to 280, the
// outcome value kept whole). The in-memory journal of one agent run keeps the last 20 entries. The journal
// file (tool-journals/ in the suite's product temporary directory, one per run and step) holds a pretty
// JSON array; it is written whole by atomic replace, so a reader following a running step never sees half
// of it.
//
// Optional values in entries and metadata are written in the optional form: a one-element array holding
// the value, or null.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/tool_call.hpp"
#include "job/analysis/request.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

namespace job {

inline constexpr std::size_t kToolJournalLimit = 20;
inline constexpr std::size_t kToolJournalArgumentsLimit = 400;
inline constexpr std::size_t kToolJournalPreviewLimit = 280;
inline constexpr std::size_t kToolJournalLogTextLimit = 120;
inline constexpr std::size_t kToolJournalLogEntries = 6;

using AnalysisToolJournal = std::vector<boost::json::value>;

// Trimmed (space, tab, CR, LF); past `limit` code points cut there and followed by "...".
std::string compact_tool_journal_text(std::string_view text, std::size_t limit);

boost::json::value analysis_session_journal_entry(const AnalysisRequest& request);
boost::json::value analysis_tool_call_start_entry(const ai::ToolCall& call);
// `success` chooses "result" or "error" for `outcome`.
boost::json::value analysis_tool_call_finish_entry(const ai::ToolCall& call, bool success,
                                                   const boost::json::value& outcome, std::string_view text);

// Appends; drops the oldest entry past 20.
void push_analysis_tool_journal_entry(AnalysisToolJournal& journal, boost::json::value entry);
AnalysisToolJournal recent_analysis_tool_journal(const AnalysisToolJournal& journal);

// <suite root of cwd>/.tmp/products/tarnwick/tool-journals
std::string analysis_tool_journal_dir(const AnalysisRequest& request);
// <dir>/tool-journal-<run id>-<safe step segment>.json
std::string analysis_tool_journal_path(const AnalysisRequest& request);

// Replaces the file atomically (0644) beneath its directory, walked from `.tmp` on without following a link
// and made where missing (trelmont::fsx::open_product_tmp_folder); raises trelmont::fsx::RefusedEntry for a
// folder left alone ("<path> is left alone: <reason>"), else the file system's error.
platform::Task<void> write_analysis_tool_journal(AnalysisRequest request, AnalysisToolJournal entries);
// The journal file holding the session entry alone.
platform::Task<void> initialize_analysis_tool_journal(AnalysisRequest request);

// {"job_id", "run_id", "step_id", "execution_isolation" (the object or null), "role_runtime_contract"
// (optional form)}.
boost::json::object analysis_execution_metadata(const AnalysisRequest& request);
// The same followed by "tool_call_journal_path" and "tool_call_journal" (the last 20 entries, whole).
boost::json::object analysis_execution_metadata_with_tool_journal(const AnalysisRequest& request,
                                                                  const AnalysisToolJournal& journal);

// "tool journal: <path>" and the rendered lines of the last 6 entries; also, for an answer cut short by
// the time-out, "timed out after <n>ms; the answer is partial".
std::vector<std::string> analysis_tool_journal_logs(const boost::json::value& metadata);
std::optional<std::string> render_analysis_tool_journal_entry(const boost::json::value& entry);
// The entry's "phase", "tool", "call_id", "ok", "preview", "arguments" (those present), without values.
boost::json::value compact_analysis_tool_journal_entry(const boost::json::value& entry);

}  // namespace job
