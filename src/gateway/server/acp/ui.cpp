// The live ACP UI: the stored view of targets, sessions and runs with the output of every backend this
// gateway process runs right now, over RPC, HTTP and a polling event stream.

#include "acp/ui.hpp"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cctype>
#include <unordered_map>
#include <utility>

#include "acp/runtime.hpp"
#include "gateway/server/core/gateway.hpp"
#include "gateway/server/core/json_answer.hpp"
#include "gateway/server/core/polled_stream.hpp"
#include "job/time.hpp"
#include "platform/json/value.hpp"
#include "platform/text/utf.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace gateway::server {

namespace {

constexpr std::string_view kBlank = "\t\n\r ";
constexpr std::string_view kRunOutputPrefix = "run-output:";
constexpr std::string_view kRunPrefix = "run:";

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// The member's text when it is a string that is not blank.
std::optional<std::string_view> filled_string(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  auto t = trimmed(v->get_string());
  if (t.empty()) return std::nullopt;
  return t;
}

std::size_t string_length(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? platform::utf::utf16_length(v->get_string()) : 0;
}

boost::json::object with_key(std::string_view key, boost::json::value value) {
  boost::json::object out;
  out.emplace(key, std::move(value));
  return out;
}

boost::json::array timeline_json(const acp::AcpUiSnapshot& snapshot) {
  boost::json::array out;
  out.reserve(snapshot.timeline.size());
  for (const auto& entry : snapshot.timeline) out.push_back(entry.to_json());
  return out;
}

}  // namespace

std::optional<std::string> stdio_content_preview(const boost::json::value& stdio) {
  const auto* o = stdio.if_object();
  if (!o) return std::nullopt;
  if (auto text = filled_string(*o, "stdout")) return std::string(*text);
  if (auto text = filled_string(*o, "stderr")) return std::string(*text);
  return std::nullopt;
}

boost::json::value metadata_with_live_stdio(const boost::json::value& metadata,
                                            const boost::json::value& stdio) {
  boost::json::object out = metadata.is_object() ? metadata.get_object() : boost::json::object();
  out["stdout_stderr"] = stdio;
  out["live"] = true;
  return out;
}

acp::AcpUiNode live_acp_run_node(acp::AcpUiNode node, const boost::json::value& stdio) {
  node.summary = stdio_content_preview(stdio);
  node.metadata = metadata_with_live_stdio(node.metadata, stdio);
  return node;
}

acp::AcpUiNode live_acp_session_node(acp::AcpUiNode node, const boost::json::value& stdio,
                                     const std::string& run_id) {
  node.status = "running";
  node.summary = stdio_content_preview(stdio);
  node.run_id = run_id;
  node.metadata = metadata_with_live_stdio(node.metadata, stdio);
  return node;
}

std::optional<acp::AcpUiTimelineEntry> live_acp_output_timeline_entry(const acp::AcpRun& run,
                                                                      const boost::json::value& stdio,
                                                                      acp::AcpTime now) {
  auto preview = stdio_content_preview(stdio);
  if (!preview) return std::nullopt;
  const auto& o = stdio.get_object();  // a preview exists only for an object
  boost::json::value linkage = boost::json::object();
  if (const auto* request = run.request.if_object()) {
    if (const auto* metadata = request->if_contains("metadata")) linkage = *metadata;
  }
  acp::AcpUiTimelineEntry e;
  e.id = std::string(kRunOutputPrefix) + run.id + ":" + std::to_string(string_length(o, "stdout")) + ":" +
         std::to_string(string_length(o, "stderr"));
  e.event_type = "run.output";
  e.title = "Run output streaming";
  e.detail = std::move(*preview);
  e.timestamp = now;
  e.target_id = run.target_id;
  e.session_id = run.session_id;
  e.run_id = run.id;
  e.status = run.status;
  boost::json::object data;
  data["stdout_stderr"] = stdio;
  data["linkage"] = std::move(linkage);
  data["live"] = true;
  e.data = std::move(data);
  return e;
}

std::optional<boost::json::value> AcpHttp::active_acp_stdio(const std::string& run_id) const {
  auto it = active_acp_outputs_.find(run_id);
  if (it == active_acp_outputs_.end()) return std::nullopt;
  std::string out = it->second.stdout ? it->second.stdout->to_string() : std::string();
  std::string err = it->second.stderr ? it->second.stderr->to_string() : std::string();
  if (trimmed(out).empty() && trimmed(err).empty()) return std::nullopt;
  boost::json::object stdio;
  stdio["stdout"] = out;
  stdio["stderr"] = err;
  return stdio;
}

acp::AcpUiSnapshot AcpHttp::build_live_acp_ui_snapshot() const {
  const std::int64_t now_epoch = gateway_.now_ms();
  acp::AcpUiSnapshot snapshot = acp::build_acp_ui_snapshot(gateway_.acp_runtime(), now_epoch);
  const acp::AcpTime now = job::job_time_from_epoch_ms(now_epoch);
  for (const auto& run : snapshot.runs) {
    auto stdio = active_acp_stdio(run.id);
    if (!stdio) continue;
    for (auto& node : snapshot.nodes) {
      if (node.run_id == run.id) {
        node = live_acp_run_node(std::move(node), *stdio);
      } else if (node.kind == acp::AcpUiNodeKind::Session && node.session_id == run.session_id) {
        node = live_acp_session_node(std::move(node), *stdio, run.id);
      }
    }
    if (auto entry = live_acp_output_timeline_entry(run, *stdio, now))
      snapshot.timeline.push_back(std::move(*entry));
  }
  // Newest first; times are compared as the 32-bit job times they are, unwrapped near now.
  std::sort(snapshot.timeline.begin(), snapshot.timeline.end(),
            [now_epoch](const acp::AcpUiTimelineEntry& a, const acp::AcpUiTimelineEntry& b) {
              return job::newer_job_time(a.timestamp, b.timestamp, now_epoch);
            });
  return snapshot;
}

bool AcpHttp::acp_ui_is_live(const acp::AcpUiSnapshot& snapshot) {
  static constexpr std::string_view kLiveWords[] = {"running", "pending", "cancelling", "resetting",
                                                    "detaching"};
  return std::any_of(snapshot.nodes.begin(), snapshot.nodes.end(), [](const acp::AcpUiNode& node) {
    std::string status(trimmed(node.status));
    std::transform(status.begin(), status.end(), status.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::any_of(std::begin(kLiveWords), std::end(kLiveWords),
                       [&](std::string_view word) { return status.find(word) != std::string::npos; });
  });
}

platform::Task<void> AcpHttp::handle_acp_ui_get_method(const RequestFrame& frame, ResponseWriter& writer) {
  auto payload = with_key("snapshot", build_live_acp_ui_snapshot().to_json());
  co_await gateway_.send_response(writer, ResponseFrame::success(frame.id, std::move(payload)));
}

platform::Task<void> AcpHttp::handle_acp_ui_events_method(const RequestFrame& frame, ResponseWriter& writer) {
  auto payload = with_key("timeline", timeline_json(build_live_acp_ui_snapshot()));
  co_await gateway_.send_response(writer, ResponseFrame::success(frame.id, std::move(payload)));
}

platform::Task<void> AcpHttp::handle_get_acp_ui(Request& /*request*/, ResponseWriter& writer) {
  co_await write_json_ok(writer, with_key("snapshot", build_live_acp_ui_snapshot().to_json()));
}

platform::Task<void> AcpHttp::handle_get_acp_ui_events(Request& /*request*/, ResponseWriter& writer) {
  co_await write_json_ok(writer, with_key("timeline", timeline_json(build_live_acp_ui_snapshot())));
}

namespace {

// The text of a string member, or nothing.
std::string member_text(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

using SentOutput = std::unordered_map<std::string, std::pair<std::size_t, std::size_t>>;

// Turns the entry's "stdout_stderr" into the part of the run's output that `sent` says the reader lacks, and
// records that the reader has it all now; the other members stay. An output shorter than what was sent (a
// new capture) is sent whole again. Returns the bytes the entry carries.
std::size_t only_what_is_new(boost::json::object& data, const std::string& run_id, SentOutput& sent) {
  auto* stdio = data.if_contains("stdout_stderr");
  auto* streams = stdio ? stdio->if_object() : nullptr;
  if (!streams || !streams->contains("stdout")) return 0;
  std::string out = member_text(*streams, "stdout");
  std::string err = member_text(*streams, "stderr");
  auto it = sent.find(run_id);
  const bool known = it != sent.end() && it->second.first <= out.size() && it->second.second <= err.size();
  const std::size_t from_out = known ? it->second.first : 0;
  const std::size_t from_err = known ? it->second.second : 0;
  sent[run_id] = {out.size(), err.size()};
  if (!known) return out.size() + err.size();
  (*streams)["stdout"] = out.substr(from_out);
  (*streams)["stderr"] = err.substr(from_err);
  boost::json::object from;
  from["stdout"] = from_out;
  from["stderr"] = from_err;
  data["append_from"] = std::move(from);
  return out.size() - from_out + err.size() - from_err;
}

// A live output entry carries what the reader lacks of the output; its detail says how much, not what.
void live_output_once(acp::AcpUiTimelineEntry& entry, SentOutput& sent) {
  auto* data = entry.data.if_object();
  if (!data || !entry.run_id) return;
  entry.detail = std::to_string(only_what_is_new(*data, *entry.run_id, sent)) + " bytes of output";
}

// A run's entry carries its output once, in "stdout_stderr", and only what the reader lacks of it: its
// result leaves out the "stdout" and "stderr" members, and its "content" where that is the output trimmed;
// a detail that is the output trimmed becomes the run's message (else its id).
void run_output_once(acp::AcpUiTimelineEntry& entry, SentOutput& sent) {
  auto* data = entry.data.if_object();
  auto* result = data ? data->if_contains("result") : nullptr;
  // The result as the run record writes it: a present one is the one element of an array.
  auto* present = result ? result->if_array() : nullptr;
  if (present && present->size() == 1) result = &present->front();
  auto* fields = result ? result->if_object() : nullptr;
  if (!fields || !entry.run_id) return;
  const std::string out(trimmed(member_text(*fields, "stdout")));
  const std::string err(trimmed(member_text(*fields, "stderr")));
  auto is_output = [&](std::string_view text) {
    return (!out.empty() && text == out) || (!err.empty() && text == err);
  };
  if (const auto* content = fields->if_contains("content");
      content && content->is_string() && is_output(content->get_string()))
    fields->erase("content");
  fields->erase("stdout");
  fields->erase("stderr");
  if (is_output(entry.detail)) {
    const auto* request = data->if_contains("request");
    const auto* o = request ? request->if_object() : nullptr;
    auto message = o ? filled_string(*o, "message") : std::nullopt;
    entry.detail = message ? std::string(*message) : *entry.run_id;
  }
  only_what_is_new(*data, *entry.run_id, sent);
}

}  // namespace

platform::Task<void> AcpHttp::handle_stream_acp_ui_events(Request& /*request*/, ResponseWriter& writer) {
  PolledStreamOptions options;
  options.connected_data = R"({"stream":"acp_ui"})";
  options.entry_event = "acp_ui_event";
  options.final_event = "acp_ui_complete";
  options.final_data = R"({"status":"static"})";
  options.interval_ms = kAcpUiPollMs;
  // The gateway outlives its requests: the server that calls this handler is one of its tasks.
  // Each byte of a run's output reaches a reader once, in the entries' "stdout_stderr". What this reader has
  // of each run's output: the first output entry of a run carries all of it, every later one only what was
  // added since (its "append_from" says where that begins), and its detail only how much; a finished run's
  // entry leaves out of its result and detail what its "stdout_stderr" holds.
  // A run's entry is sent again when its status changes (its event id is "run:<id>:<status>"), with the end
  // of the output the reader lacks.
  auto sent = std::make_shared<SentOutput>();
  options.poll = [this, sent] {
    acp::AcpUiSnapshot snapshot = build_live_acp_ui_snapshot();
    PollResult result;
    result.entries.reserve(snapshot.timeline.size());
    for (auto& entry : snapshot.timeline) {
      std::string id = entry.id;
      if (entry.id.starts_with(kRunOutputPrefix)) live_output_once(entry, *sent);
      if (entry.id.starts_with(kRunPrefix)) {
        id += ":" + entry.status.value_or("");
        run_output_once(entry, *sent);
      }
      result.entries.push_back(PolledEntry{std::move(id), platform::json::write(entry.to_json())});
    }
    result.live = acp_ui_is_live(snapshot);
    return result;
  };
  // A run's output entry leaves the view for good once its output grows or its process ends.
  options.forgettable = [](const std::string& id) { return id.starts_with(kRunOutputPrefix); };
  co_await stream_polled_events(writer, std::move(options));
}

}  // namespace gateway::server
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
