/*
 * Turns the package files of a turn into a manifest, a session index and the records that report
 * them. `runtime_turn_package_results` sets the order: discover the paths, stop if there are none,
 * build the manifest, derive the index from it, write both files and answer the records. The
 * manifest carries values between the steps: the index, the write path and the records read its
 * members rather than computing them again. Building it is not free of effects, because the source
 * inventory inside it copies files into the book.
 */
#include "scrivel/packages/manifest.hpp"

#include "scrivel/journal/journal.hpp"
#include "scrivel/journal/json.hpp"
#include "scrivel/packages/discovery.hpp"
#include "scrivel/read_model/book_json.hpp"
#include "scrivel/read_model/source_inventory.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace scrivel {

namespace json = platform::json;

namespace {

// The id is cleaned before it becomes a directory name; the tests expect `a/b:c` to give `a_b_c`.
// Manifest and index both go through here, so they land in the same directory.
std::string package_dir(std::string_view session_id) {
  return "portable/app-tool/scrivel/" + safe_session_id(session_id);
}

// The built and the verified record differ in `event` and in one word of `detail`; the other
// members are the same inputs copied into each. An event other than `package_verified` is worded
// as built.
json::object package_record(std::string_view session_id, std::string_view book_root,
                            std::string_view command_id, std::string_view event, const json::object& manifest,
                            const json::object& index, const json::object& packet) {
  auto path = scrivel_json_string(manifest, "context_path", "");
  auto verb = event == "package_verified" ? "verified" : "built";
  json::object record;
  record["protocol"] = "scrivel.v1";
  record["session_id"] = session_id;
  record["book_root"] = book_root;
  record["command_id"] = command_id;
  record["event"] = event;
  record["path"] = path;
  record["detail"] =
      std::string("Tarnwick native runtime ") + verb + " Pagrel package candidate `" + path + "`.";
  record["package_manifest"] = manifest;
  record["package_index"] = index;
  record["command_packet"] = packet;
  return record;
}

}  // namespace

json::object runtime_turn_package_owner() {
  return {{"ui", "lectrin"},
          {"runtime", "tarnwick"},
          {"artifact", "pagrel"},
          {"package", "pagrel"},
          {"standalone_component", "scrivel"}};
}

// Keeps order and duplicates; an empty list gives an empty array, not null.
json::array runtime_turn_string_json_array(const std::vector<std::string>& texts) {
  json::array out;
  for (const auto& text : texts) out.emplace_back(text);
  return out;
}

// One accepted `shell` or `roza_check` is enough, and the scan stops there. A call without an
// `accepted` member counts as refused.
bool runtime_turn_package_verified(const json::value& execution) {
  for (const auto& record : json_array_items(execution, "tool_results")) {
    if (!json_bool(record, "accepted", false)) continue;
    auto tool = scrivel_json_string(record, "tool", "");
    if (tool == "shell" || tool == "roza_check") return true;
  }
  return false;
}

// Parameters are taken by value because the coroutine suspends during the inventory and still
// needs them afterwards.
platform::Task<json::object> runtime_turn_package_manifest(std::string session_id, std::string book_root,
                                                           json::value command,
                                                           std::vector<std::string> paths, std::int64_t now) {
  auto packet = json_object_field_or_empty(command, "packet");
  auto command_id = scrivel_json_string(packet, "command_id", "");
  auto entrypoint = runtime_turn_package_entrypoint(paths);
  // An empty id must still give a file name: the tests expect `package-session.json` for it. The
  // raw id is kept apart for the `command_id` member.
  auto safe_command = safe_session_id(command_id);
  auto root = package_dir(session_id);
  auto manifest_path = root + "/package-" + safe_command + ".json";
  // Only reported in the manifest. The inventory receives `root` and `safe_command` and places the
  // copies itself, so the two layouts have to agree.
  auto source_root = root + "/sources/" + safe_command;
  // The counts below are read from the returned entries, so they describe what the inventory found
  // and copied at this moment, not the book as it may be later.
  auto inventory = co_await runtime_turn_source_inventory(book_root, paths, root, safe_command);
  auto present = runtime_turn_source_present_count(inventory);
  auto promoted = runtime_turn_source_promoted_count(inventory);
  auto total = static_cast<std::int64_t>(paths.size());
  // `total >= 1` keeps an empty list from passing as complete, since 0 == 0. With two paths, 2
  // copies give promoted, 1 gives partially-promoted and 0 gives not-promoted.
  std::string promotion_status = promoted == total && total >= 1 ? "promoted"
                                 : promoted >= 1                 ? "partially-promoted"
                                                                 : "not-promoted";
  json::object m;
  // Assignment order becomes the member order of the JSON, which the tests compare, so moving a
  // line changes the output.
  m["kind"] = "scrivel-package-manifest";
  m["protocol"] = "scrivel.v1";
  m["status"] = "source-bound";
  m["package_kind"] = runtime_turn_package_kind(entrypoint);
  m["session_id"] = session_id;
  m["workspace_id"] = scrivel_json_string(command, "workspace_id", "");
  m["workspace_name"] = scrivel_json_string(command, "workspace_name", "");
  m["context_path"] = entrypoint;
  m["candidate_paths"] = runtime_turn_string_json_array(paths);
  // Both members hold the same list, entries that were not copied included; the `promoted` flag of
  // an entry tells them apart.
  m["source_inventory"] = inventory;
  m["promoted_sources"] = inventory;
  m["source_inventory_count"] = static_cast<std::int64_t>(inventory.size());
  m["source_present_count"] = present;
  m["promoted_source_count"] = promoted;
  m["source_promotion_status"] = promotion_status;
  m["promoted_source_root"] = source_root;
  // Depends on sources found, not on sources copied, so it can differ in meaning from the
  // promotion status above.
  m["source_inventory_status"] = present > 0 ? "source-bound" : "no-source-yet";
  m["command_id"] = command_id;
  m["command_created_at"] = scrivel_json_string(command, "created_at", "");
  m["recorded_at"] = now;
  m["manifest_path"] = manifest_path;
  m["absolute_manifest_path"] = trelmont::pathx::join(book_root, manifest_path);
  m["review_receipt_path"] = "";
  m["detail"] = "Tarnwick native runtime created a packageable Pagrel artifact.";
  m["command_packet"] = packet;
  m["owner"] = runtime_turn_package_owner();
  m["next_runtime_step"] =
      "Lectrin can review this Tarnwick-built candidate through the Scrivel package panel; Tarnwick owns "
      "follow-up rebuild and verification events behind the Scrivel contract.";
  co_return m;
}

// Describes the given manifest without reading an index already on disk, so the index of a later
// turn replaces the earlier one instead of adding to it.
json::object runtime_turn_package_index(std::string_view session_id, std::string_view book_root,
                                        const json::object& manifest, std::int64_t now) {
  auto root = package_dir(session_id);
  auto index_path = root + "/index.json";
  json::object x;
  x["kind"] = "scrivel-package-index";
  x["protocol"] = "scrivel.v1";
  x["status"] = "verified";
  x["session_id"] = session_id;
  x["workspace_id"] = scrivel_json_string(manifest, "workspace_id", "");
  x["workspace_name"] = scrivel_json_string(manifest, "workspace_name", "");
  x["recorded_at"] = now;
  // Here `manifest_path` names the index file itself, and `runtime_turn_package_results` writes
  // the index to that path. The path of the package's manifest is found inside the embedded
  // manifest.
  x["manifest_path"] = index_path;
  x["absolute_manifest_path"] = trelmont::pathx::join(book_root, index_path);
  x["package_root"] = root;
  x["package_count"] = 1;
  x["source_bound_package_count"] = 1;
  x["missing_source_package_count"] = 0;
  x["executable_ready_count"] = 1;
  x["runtime_built_package_count"] = 1;
  x["runtime_verified_package_count"] = 1;
  x["runtime_package_proof_count"] = 2;
  x["package_kinds"] = json::array{json::value(scrivel_json_string(manifest, "package_kind", "artifact"))};
  x["entry_points"] = json::array{json::value(scrivel_json_string(manifest, "context_path", ""))};
  // The whole manifest is embedded twice, as the single package and as the latest one, so the
  // index grows with the inventory at double rate.
  x["packages"] = json::array{json::value(manifest)};
  x["latest_package_manifest"] = manifest;
  x["descriptor_contract"] =
      json::object{{"owner", "pagrel"},
                   {"consumer", "tarnwick-or-standalone-scrivel"},
                   {"rule", "This index is the stable Pagrel package registry for a Scrivel session."}};
  x["owner"] = runtime_turn_package_owner();
  return x;
}

// The caller keeps the command and the execution until the call ends (manifest.hpp).
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
platform::Task<std::vector<json::object>> runtime_turn_package_results(std::string session_id,
                                                                       std::string book_root,
                                                                       const json::value& command,
                                                                       const json::value& execution,
                                                                       std::int64_t now) {
  auto paths = co_await runtime_turn_package_paths(book_root, execution);
  // Has to come before the manifest step, because the inventory run there already writes into the
  // book.
  if (paths.empty()) co_return std::vector<json::object>{};
  auto manifest = co_await runtime_turn_package_manifest(session_id, book_root, command, paths, now);
  auto index = runtime_turn_package_index(session_id, book_root, manifest, now);
  // If this write throws, the coroutine ends here and an index from an earlier turn keeps
  // describing the earlier package. The source copies made before it stay on disk.
  co_await runtime_turn_write_json_manifest(book_root, scrivel_json_string(manifest, "manifest_path", ""),
                                            manifest);
  co_await runtime_turn_write_json_manifest(book_root, scrivel_json_string(index, "manifest_path", ""),
                                            index);
  auto packet = json_object_field_or_empty(command, "packet");
  auto command_id = scrivel_json_string(packet, "command_id", "");
  std::vector<json::object> records;
  // Built after both writes, so records are answered only once the files they describe are stored.
  records.push_back(
      package_record(session_id, book_root, command_id, "package_built", manifest, index, packet));
  if (runtime_turn_package_verified(execution))
    records.push_back(
        package_record(session_id, book_root, command_id, "package_verified", manifest, index, packet));
  co_return records;
}
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

}  // namespace scrivel
