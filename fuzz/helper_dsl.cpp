// Software results and review receipts from outside: the adapter's JSON reader, then the shape check and the
// helper attestor that runs the delivered functions on their cases, and the receipt checks and reviewer
// prompt on the same value (as packet and as receipt). Every refusal is a Failure; nothing else may escape.

#include <cstddef>
#include <cstdint>
#include <string>

#include "cmd/main/flow_adapter/flow_adapter.hpp"
#include "flow_adapter_input.hpp"
#include "fuzz.hpp"

namespace fa = cmd::main::flow_adapter;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = fuzz::flow_adapter_json(data, size);
  if (!parsed) return 0;
  const boost::json::value& value = *parsed;
  (void)fa::review_receipt_issues(value, value);
  (void)fa::review_prompt(value, 2, {"an issue"});
  const auto* o = value.if_object();
  if (!o) return 0;
  (void)fa::tarnwick_software_issues(*o);
  const boost::json::value* criteria = o->if_contains("acceptance_criteria");
  try {
    boost::json::value result = fa::validate_helper_software_with_criteria(
        *o, criteria ? *criteria : boost::json::value(boost::json::array()));
    FUZZ_CHECK(result.at("criteria_preserved") == true);
    FUZZ_CHECK(fa::json_equal(result, result));
  } catch (const platform::Failure&) {
  }
  return 0;
}
