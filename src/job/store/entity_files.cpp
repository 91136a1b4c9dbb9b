#include "job/store/entity_files.hpp"

namespace job {

using platform::json::DecodeError;

namespace {

template <class A, class B>
struct TwoLists {
  std::optional<std::vector<A>> first;
  std::optional<std::vector<B>> second;
};

// Decodes two list members: present ones in key order, then the missing one in `missing_first_key` order.
template <class A, class B>
TwoLists<A, B> decode_two_lists(const boost::json::value& v, const JsonPath& path, std::string_view type,
                                std::string_view first_key, std::string_view second_key,
                                bool report_second_first) {
  const auto* o = v.if_object();
  if (!o) throw DecodeError(platform::json::expected_object(type), path);
  TwoLists<A, B> out;
  if (const auto* list = o->if_contains(first_key))
    out.first = decode_record_list<A>(*list, internal::jsonx::with_key(path, first_key));
  if (const auto* list = o->if_contains(second_key))
    out.second = decode_record_list<B>(*list, internal::jsonx::with_key(path, second_key));
  if (report_second_first && !out.second) throw DecodeError(platform::json::missing_field(second_key), path);
  if (!out.first) throw DecodeError(platform::json::missing_field(first_key), path);
  if (!out.second) throw DecodeError(platform::json::missing_field(second_key), path);
  return out;
}

}  // namespace

boost::json::value DefinitionsIndexFile::to_json() const {
  boost::json::object o;
  o["definitions"] = record_list_to_json(definitions);
  o["workflows"] = record_list_to_json(workflows);
  return o;
}

DefinitionsIndexFile DefinitionsIndexFile::from_json(const boost::json::value& v, const JsonPath& path) {
  auto lists = decode_two_lists<JobDefinition, WorkflowDefinition>(v, path, "DefinitionsIndexFile",
                                                                   "definitions", "workflows", true);
  return DefinitionsIndexFile{std::move(*lists.first), std::move(*lists.second)};
}

boost::json::value RunsIndexFile::to_json() const {
  boost::json::object o;
  o["runs"] = record_list_to_json(runs);
  o["steps"] = record_list_to_json(steps);
  return o;
}

RunsIndexFile RunsIndexFile::from_json(const boost::json::value& v, const JsonPath& path) {
  auto lists = decode_two_lists<JobRun, JobStepRun>(v, path, "RunsIndexFile", "runs", "steps", true);
  return RunsIndexFile{std::move(*lists.first), std::move(*lists.second)};
}

}  // namespace job
