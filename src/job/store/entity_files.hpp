#pragma once
// The wrapper records of the job store's JSON files. Each is one object whose members are lists of record
// JSON forms, in map order:
//
//   definitions.json                  DefinitionsIndexFile         {"definitions":[..],"workflows":[..]}
//   job_proposals.json                JobProposalsFile             {"proposals":[..]}
//   notification_preferences.json     NotificationPreferencesFile  {"preferences":[..]}
//   chat_bindings.json                ChatBindingsFile             {"bindings":[..]}
//   memories.json                     MemoriesFile                 {"memories":[..]}
//   index/artifacts.json              ArtifactsIndexFile           {"artifacts":[..]}
//   controller_states.json            ControllerStateFile          {"states":[..]}
//   controller_iterations.json        ControllerIterationsFile     {"iterations":[..]}
//   controller_lineage.json           ControllerLineageFile        {"edges":[..]}
//   controller_decisions.json         ControllerDecisionsFile      {"decisions":[..]}
//   index/runs.json                   RunsIndexFile                {"runs":[..],"steps":[..]}
//
// Decoding: "Expected object to deserialize <wrapper>"; present lists decode first, in key order ("Array::
// from_json: expected array" at the key, an element's own error at key/index); then a missing key fails
// with "Missing field <key>" (definitions: workflows before definitions; runs index: steps before runs).
// Other members are ignored. Every list is written, also when empty.

#include <string_view>
#include <vector>

#include "job/engine/workflow.hpp"
#include "job/store/artifacts.hpp"
#include "job/store/raw_record.hpp"
#include "job/store/record_reader.hpp"
#include "job/store/records.hpp"

namespace job {

// The map key of each record kind.
inline std::string store_key(const JobDefinition& d) { return d.id; }
inline std::string store_key(const WorkflowDefinition& w) { return w.id; }
inline std::string store_key(const JobRun& r) { return r.id; }
inline std::string store_key(const JobStepRun& s) { return step_run_key(s); }
inline std::string store_key(const ArtifactRecord& a) { return a.id; }
template <class Tag>
std::string store_key(const RawRecord<Tag>& r) {
  return r.store_key();
}

// Decodes a JSON array of records at `path`, each element at path + index.
template <class T>
std::vector<T> decode_record_list(const boost::json::value& v, const JsonPath& path) {
  const auto* items = v.if_array();
  if (!items) throw platform::json::DecodeError(std::string(platform::json::kExpectedArray), path);
  std::vector<T> out;
  out.reserve(items->size());
  JsonPath element = path;
  element.emplace_back(std::size_t{0});
  for (std::size_t i = 0; i < items->size(); ++i) {
    element.back() = i;
    out.push_back(T::from_json((*items)[i], element));
  }
  return out;
}

// A file with one list.
template <class T, class Tag>
struct ListFile {
  static constexpr std::string_view type_name = Tag::type_name;
  static constexpr std::string_view key = Tag::key;

  std::vector<T> items;

  boost::json::value to_json() const {
    boost::json::object o;
    o[key] = records_to_json(items);
    return o;
  }
  static ListFile from_json(const boost::json::value& v, const JsonPath& path = {}) {
    const auto* o = v.if_object();
    if (!o) throw platform::json::DecodeError(platform::json::expected_object(type_name), path);
    const auto* list = o->if_contains(key);
    if (!list) throw platform::json::DecodeError(platform::json::missing_field(key), path);
    return ListFile{decode_record_list<T>(*list, internal::jsonx::with_key(path, key))};
  }
};

namespace file_tags {
#define JOB_FILE_TAG(Name, Key)                          \
  struct Name {                                          \
    static constexpr std::string_view type_name = #Name; \
    static constexpr std::string_view key = Key;         \
  }
JOB_FILE_TAG(JobProposalsFile, "proposals");
JOB_FILE_TAG(NotificationPreferencesFile, "preferences");
JOB_FILE_TAG(ChatBindingsFile, "bindings");
JOB_FILE_TAG(MemoriesFile, "memories");
JOB_FILE_TAG(ArtifactsIndexFile, "artifacts");
JOB_FILE_TAG(ControllerStateFile, "states");
JOB_FILE_TAG(ControllerIterationsFile, "iterations");
JOB_FILE_TAG(ControllerLineageFile, "edges");
JOB_FILE_TAG(ControllerDecisionsFile, "decisions");
#undef JOB_FILE_TAG
}  // namespace file_tags

using JobProposalsFile = ListFile<JobProposal, file_tags::JobProposalsFile>;
using NotificationPreferencesFile =
    ListFile<JobNotificationPreference, file_tags::NotificationPreferencesFile>;
using ChatBindingsFile = ListFile<ChatBinding, file_tags::ChatBindingsFile>;
using MemoriesFile = ListFile<MemoryRecord, file_tags::MemoriesFile>;
using ArtifactsIndexFile = ListFile<ArtifactRecord, file_tags::ArtifactsIndexFile>;
using ControllerStateFile = ListFile<JobControllerState, file_tags::ControllerStateFile>;
using ControllerIterationsFile = ListFile<JobControllerIteration, file_tags::ControllerIterationsFile>;
using ControllerLineageFile = ListFile<JobControllerLineageEdge, file_tags::ControllerLineageFile>;
using ControllerDecisionsFile = ListFile<JobControllerDecision, file_tags::ControllerDecisionsFile>;

struct DefinitionsIndexFile {
  std::vector<JobDefinition> definitions;
  std::vector<WorkflowDefinition> workflows;

  boost::json::value to_json() const;
  static DefinitionsIndexFile from_json(const boost::json::value& v, const JsonPath& path = {});
};

// The runs index: the full record of every run and step run the store knows (a
// derived copy; the primary copies are runs/<id>/meta.json and the step files).
struct RunsIndexFile {
  std::vector<JobRun> runs;
  std::vector<JobStepRun> steps;

  boost::json::value to_json() const;
  static RunsIndexFile from_json(const boost::json::value& v, const JsonPath& path = {});
};

}  // namespace job
