// A planner model's reply as free-form text: the plan object is pulled out of it and read leniently. A
// reply that yields a plan writes back to JSON that yields the same written plan, and the proposal built from
// it writes JSON that decodes to a proposal with the same JSON form.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz.hpp"
#include "job/planner/reply.hpp"
#include "platform/json/value.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto payload = job::maybe_parse_payload(fuzz::text_of(data, size));
  if (!payload) return 0;
  std::string written = platform::json::write(payload->to_json());
  auto again = job::maybe_parse_payload(written);
  FUZZ_CHECK(again && platform::json::write(again->to_json()) == written);
  auto proposal = job::proposal_payload_to_proposal("p", "request", *payload, 0, std::nullopt, std::nullopt,
                                                    std::nullopt, std::nullopt);
  std::string first = platform::json::write(proposal.to_json());
  FUZZ_CHECK(platform::json::write(job::JobProposal::from_json(platform::json::parse(first)).to_json()) ==
             first);
  return 0;
}
