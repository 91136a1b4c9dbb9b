// Flow requests and agent drafts from outside: the adapter's JSON reader with its error texts, then the
// request checks, the execution prompt and every draft check on the same value (as request and as draft).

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
  (void)fa::request_responsibility_issues(value);
  (void)fa::request_allows_public_web(value);
  (void)fa::execution_prompt(value, {"a.json"}, 2, {"an issue"});
  (void)fa::draft_quality_issues(value, value);
  if (const auto* o = value.if_object()) {
    (void)fa::tarnwick_software_issues(*o);
    (void)fa::vellmar_round_issues(*o);
    (void)fa::kelvod_design_issues(*o);
    (void)fa::pagrel_audit_issues(*o, *o);
    (void)fa::web_provenance_issues(*o);
  }
  return 0;
}
