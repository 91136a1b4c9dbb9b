#pragma once
// Small builders and views for the proposal tests: a chat-less draft with given profile metadata, and the
// ids of a proposal's steps in order.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "job/proposal/plan.hpp"
#include "platform/json/value.hpp"

namespace proposaltest {

// The base draft "p1" of `request` at time 1 without a chat origin, its profile metadata parsed from JSON.
inline job::JobProposal draft(std::string request, std::string_view profile_metadata) {
  auto p = job::draft_job_proposal("p1", std::move(request), 1, std::nullopt, std::nullopt, std::nullopt,
                                   std::nullopt);
  p.profile_metadata = platform::json::parse(profile_metadata);
  return p;
}

inline std::vector<std::string> step_ids(const job::JobProposal& p) {
  std::vector<std::string> ids;
  for (const auto& step : p.steps) ids.push_back(step.id);
  return ids;
}

}  // namespace proposaltest
