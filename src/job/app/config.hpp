#pragma once
// The missing-input settings of a job definition's `config`, and the item list of a waiting text.
//
// A setting is a JSON boolean found by metadata_with_step_metadata (job/metadata.hpp: the key itself, else
// inside "step_metadata", else inside "metadata") in the config, else the same way inside the config's
// "profile_metadata" object. A value of any other type counts as absent; the lookups never fail.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.hpp"

namespace job {

// The "disable_waiting_for_input" setting: true, false or none.
std::optional<bool> disable_waiting_for_input_in_job_config(const boost::json::value& config);
// The "best_effort_on_missing_input" setting: true, false or none.
std::optional<bool> best_effort_on_missing_input_in_job_config(const boost::json::value& config);
// The pieces of `text` between ";", each trimmed of tabs, line feeds, carriage returns and spaces, empty
// pieces dropped, in order.
std::vector<std::string> waiting_message_items(std::string_view text);

}  // namespace job
