#pragma once
// The read-only picture of an ACP registry for an operator UI: the targets, sessions and runs as stored, a
// flat list of tree nodes (targets, each session under its target, each run under its session) and a
// timeline with one entry per session and per run, newest first. Built afresh on every call; never fails.

#include <optional>
#include <string>
#include <vector>

#include "acp/records.hpp"

namespace acp {

class AcpRuntime;

enum class AcpUiNodeKind { Target, Session, Run };
boost::json::value to_json(AcpUiNodeKind kind);

struct AcpUiNode {
  std::string id;
  std::optional<std::string> parent_id;
  AcpUiNodeKind kind = AcpUiNodeKind::Target;
  std::string title;
  std::string status;
  std::optional<std::string> summary;
  std::optional<std::string> detail;
  std::optional<std::string> target_id;
  std::optional<std::string> session_id;
  std::optional<std::string> run_id;
  std::optional<AcpTime> created_at;
  std::optional<AcpTime> updated_at;
  boost::json::value metadata;

  boost::json::value to_json() const;
};

struct AcpUiTimelineEntry {
  std::string id;
  std::string event_type;
  std::string title;
  std::string detail;
  AcpTime timestamp = 0;
  std::optional<std::string> target_id;
  std::optional<std::string> session_id;
  std::optional<std::string> run_id;
  std::optional<std::string> status;
  boost::json::value data;

  boost::json::value to_json() const;
};

struct AcpUiSnapshot {
  std::vector<AcpTarget> targets;
  std::vector<AcpSession> sessions;
  std::vector<AcpRun> runs;
  std::vector<AcpUiNode> nodes;
  std::vector<AcpUiTimelineEntry> timeline;

  boost::json::value to_json() const;
};

// Lists and timeline newest first, job times unwrapped near `now_ms` (by default the current time).
AcpUiSnapshot build_acp_ui_snapshot(const AcpRuntime& runtime, std::int64_t now_ms = job::epoch_ms_now());
AcpUiNode target_node(const AcpTarget& target);
AcpUiNode session_node(const std::optional<AcpTarget>& target, const AcpSession& session,
                       const std::optional<AcpRun>& latest_run);
AcpUiNode run_node(const AcpRun& run);
AcpUiTimelineEntry session_timeline_entry(const std::optional<AcpTarget>& target, const AcpSession& session);
AcpUiTimelineEntry run_timeline_entry(const AcpRun& run);
boost::json::object run_stdio_summary(const AcpRun& run);
std::optional<boost::json::value> run_linkage_metadata(const AcpRun& run);

}  // namespace acp
