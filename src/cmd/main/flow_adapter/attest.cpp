// `flow-adapter attest`: the product vouches for a flow result. The request, the result and the one declared
// draft are cross-checked on product, contracts and references; the final artifact (for a software result
// of this program, the attested result with its executed test vectors) is written, and last the attestation.
#include "cmd/main/flow_adapter/flow_adapter.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace cmd::main::flow_adapter {

namespace {

std::string joined(const Issues& issues) {
  std::string out;
  for (std::size_t i = 0; i < issues.size(); ++i) out += (i ? "; " : "") + issues[i];
  return out;
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  for (const std::string& s : list)
    if (s == item) return true;
  return false;
}

}  // namespace

// Works as a chain of gates: each check ends the command through fail, and the first write comes
// after all of them. The code after a gate relies on fail not returning, as where `listed` is
// dereferenced.
platform::Task<void> attest(argument::Args args) {
  const std::string workspace = workspace_option(args);
  const std::string request_ref = require_ref(required_option(args, "--request"), "request");
  const std::string result_ref = require_ref(required_option(args, "--result"), "result");
  const std::string attestation_ref = require_ref(required_option(args, "--attestation"), "attestation");
  const std::string attestor_id = required_option(args, "--attestor-id");
  const std::string draft_ref = require_ref(required_option(args, "--draft"), "draft");
  const std::string final_ref = require_ref(required_option(args, "--final"), "product-owned final artifact");

  json::value request_value = co_await read_json(co_await workspace_path(workspace, request_ref, "request"));
  if (Issues issues = request_responsibility_issues(request_value); !issues.empty())
    fail("Tarnwick product attestor rejected an unowned contract policy: " + joined(issues));
  // A reference into request_value, which must therefore stay unmoved and unchanged until the
  // attestation is built; the same holds for `result` and result_value.
  const json::object& request = object(request_value, "flow request");

  json::value result_value = co_await read_json(co_await workspace_path(workspace, result_ref, "result"));
  const json::object& result = object(result_value, "flow result");

  const std::string product_id = string_field(request, "product_id");
  if (string_field(result, "product_id") != product_id)
    fail("Tarnwick product attestor rejected a product identity mismatch");

  // Entries that are not strings are skipped here, whereas a non-string artifact ref below ends
  // the command. A missing or non-array list leaves this empty, which is refused further down.
  std::vector<std::string> declared;
  if (const json::value* list = request.if_contains("output_contracts"); list && list->is_array())
    for (const json::value& c : list->get_array())
      if (c.is_string()) declared.emplace_back(c.get_string());

  std::vector<std::string> artifacts;
  const json::value* listed = result.if_contains("output_artifacts");
  if (!listed || !listed->is_array()) fail("Tarnwick product attestor requires output_artifacts");
  for (const json::value& e : listed->get_array()) {
    if (!e.is_string()) fail("Tarnwick product attestor requires string artifact refs");
    artifacts.push_back(require_ref(std::string(e.get_string()), "attested artifact"));
  }
  if (artifacts.empty() || declared.empty())
    fail("Tarnwick product attestor requires declared artifacts and contracts");
  // Both refs have been through require_ref, so they are compared in the same form. The final ref
  // must differ from the draft's, or writing the final artifact would replace the draft that the
  // attestation lists.
  if (artifacts.size() != 1 || artifacts.front() != draft_ref || final_ref == draft_ref)
    fail("Tarnwick product attestor requires one distinct declared draft and final artifact");

  // Contract ids found in the artifacts themselves, as opposed to those the request declares. The
  // two loops check both directions: nothing undeclared is present, and nothing declared is
  // absent.
  std::vector<std::string> observed;
  for (const std::string& ref : artifacts) {
    json::value artifact_value =
        co_await read_json(co_await workspace_path(workspace, ref, "attested artifact"));
    const json::object& artifact = object(artifact_value, "attested product artifact");
    std::string contract_id = string_field(artifact, "contract_id");
    if (!contains(declared, contract_id))
      fail("Tarnwick product attestor rejected undeclared contract " + contract_id);
    const json::value* owner = artifact.if_contains("product_id");
    if (!owner || !owner->is_string() || owner->get_string() != product_id)
      fail("Tarnwick product attestor rejected artifact product identity");
    observed.push_back(std::move(contract_id));
  }
  // With exactly one artifact there is one observed id, so each declared entry must equal it.
  // Declared ["a", "a"] with a draft of "a" passes; ["a", "b"] ends here, naming "b".
  for (const std::string& contract : declared)
    if (!contains(observed, contract))
      fail("Tarnwick product attestor did not observe required contract " + contract);

  json::value draft = co_await read_json(co_await workspace_path(workspace, draft_ref, "draft"));
  json::value final_artifact;
  // The draft's contract id is already known to match the declared one, so this branch sees only
  // drafts that name the software contract.
  if (product_id == "tarnwick" && contains(declared, "tarnwick.software-result.v1")) {
    const json::object& software = object(draft, "software result");
    if (Issues issues = tarnwick_software_issues(software); !issues.empty())
      fail("Tarnwick rejected its software result: " + joined(issues));
    // A request without acceptance criteria is validated against an empty array rather than
    // refused.
    const json::value* criteria = request.if_contains("acceptance_criteria");
    final_artifact =
        validate_helper_software_with_criteria(software, criteria ? *criteria : json::value(json::array()));
  } else {
    // Other results are passed on as drafted, without the software checks; the draft is not used
    // again, so it can be moved.
    final_artifact = std::move(draft);
  }
  // Must stay ahead of the attestation: should this write throw, no attestation naming a final
  // artifact that was not written is left by this run.
  co_await write_json(co_await workspace_path(workspace, final_ref, "product-owned final artifact"),
                      std::move(final_artifact));

  // The ids and the digest are copied from the request and the result, not computed here.
  json::object attestation;
  attestation["contract_id"] = "rivulon.product-attestation.v1";
  attestation["attestor_id"] = attestor_id;
  attestation["product_id"] = product_id;
  attestation["request_id"] = string_field(request, "request_id");
  attestation["result_id"] = string_field(result, "result_id");
  attestation["output_digest"] = string_field(result, "output_digest");
  // A constant, because a rejected result never gets this far: rejection shows as a failed
  // command, not as an attestation with false.
  attestation["accepted"] = true;
  attestation["observed_contracts"] = json::array(observed.begin(), observed.end());
  // Lists the draft's ref, the one artifact the result declared; the file written above is named
  // apart, in final_artifact_ref.
  attestation["artifact_refs"] = json::array(artifacts.begin(), artifacts.end());
  attestation["final_artifact_ref"] = final_ref;
  co_await write_json(co_await workspace_path(workspace, attestation_ref, "attestation"),
                      std::move(attestation));
}

}  // namespace cmd::main::flow_adapter
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
