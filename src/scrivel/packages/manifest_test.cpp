/*
 * Runs whole package turns against a temporary book and checks the answered records, the two JSON
 * files and the promoted copies. The fixture's `results` drives `runtime_turn_package_results`,
 * `command` and `execution` supply its JSON inputs, and `read_json` loads what reached the disk.
 * The first test follows one module package in detail, the second runs several turns in one
 * session to see the statuses change, and the third makes the manifest write fail. In the second,
 * later turns build on files left by earlier ones, so its steps cannot be reordered.
 */
#include "scrivel/packages/manifest.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/digest.hpp"
#include "scrivel/testkit.hpp"
#include "support/run.hpp"

namespace fs = std::filesystem;
namespace json = platform::json;
using namespace scrivel;
using platform::block_on;

namespace {

// The empty default path serves calls such as `shell` that are judged by name and `accepted`
// alone.
json::value call(const std::string& tool, const std::string& path = "", bool accepted = true) {
  return json::object{{"tool", tool},
                      {"accepted", accepted},
                      {"result", json::object{{"metadata", json::object{{"path", path}}}}}};
}

json::value execution(std::vector<json::value> calls) {
  json::array list(calls.begin(), calls.end());
  return json::object{{"tool_results", list}};
}

class PackageManifest : public ::testing::Test {
 protected:
  void file(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(book_ + "/" + rel).parent_path());
    testsupport::write_file(book_ + "/" + rel, text);
  }
  // The fixed time makes `recorded_at` predictable.
  std::vector<json::object> results(const std::string& session, const json::value& command,
                                    const json::value& exec) {
    return block_on(runtime_turn_package_results(session, book_, command, exec, 1700000000123));
  }
  // `command_id` sits inside `packet`, while the workspace and the creation time sit beside it:
  // the two levels the manifest reads from.
  json::value command(const std::string& id) {
    return json::object{{"command", "prompt"},
                        {"workspace_id", "w1"},
                        {"workspace_name", "Desk"},
                        {"created_at", "2026-01-02T03:04:05Z"},
                        {"packet", json::object{{"command_id", id}, {"message", "m"}}}};
  }
  json::value read_json(const std::string& rel) {
    return json::parse(testsupport::read_file(book_ + "/" + rel));
  }

  testsupport::TempDir dir_;
  // Needs dir_ to be initialised first, so it must stay declared after it.
  std::string book_ = dir_.path() + "/book";
};

TEST_F(PackageManifest, ModulePackageWithVerifiedRecordsAndFiles) {
  // The marker makes tools/x one module, so the single write below brings in its other files as
  // candidates too. lib.txt holds bytes outside ASCII, which the copy must keep.
  file("tools/x/roza.mod", "module");
  file("tools/x/run.sh", "#!/bin/sh\necho hi\n");
  file("tools/x/src/lib.txt", "lib \xc3\xa9\n");
  file("tools/x/empty.txt", "");
  fs::create_directories(dir_.path() + "/outside");
  testsupport::write_file(dir_.path() + "/outside/secret", "secret");
  // The target lies outside the book: the link itself must be listed, but its content must not be
  // copied.
  fs::create_symlink(dir_.path() + "/outside/secret", book_ + "/tools/x/secret");
  // Both ids contain characters that would split or upset a file name; they appear below as
  // `a_b_c` and `cmd_1`. The refused `roza_check` must not count, and the accepted one after it
  // brings the second record.
  auto records = results(
      "a/b:c", command("cmd/1"),
      execution({call("write", "tools/x/src/lib.txt"), call("roza_check", "", false), call("roza_check")}));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].at("event"), json::value("package_built"));
  EXPECT_EQ(records[1].at("event"), json::value("package_verified"));
  // The detail names run.sh although the turn wrote src/lib.txt, because the entry point is chosen
  // from the widened list.
  EXPECT_EQ(records[1].at("detail"),
            json::value("Tarnwick native runtime verified Pagrel package candidate `tools/x/run.sh`."));
  EXPECT_EQ(records[0].at("package_manifest"), records[1].at("package_manifest"));
  EXPECT_EQ(testkit::joined_keys(records[0]),
            "protocol,session_id,book_root,command_id,event,path,detail,package_manifest,package_index,"
            "command_packet,");

  auto manifest = read_json("portable/app-tool/scrivel/a_b_c/package-cmd_1.json");
  EXPECT_EQ(manifest, records[0].at("package_manifest"));
  // Pins the member order as well as the names, so a reordered assignment in the manifest fails
  // here.
  EXPECT_EQ(testkit::joined_keys(manifest),
            "kind,protocol,status,package_kind,session_id,workspace_id,workspace_name,context_path,"
            "candidate_paths,source_inventory,promoted_sources,source_inventory_count,source_present_count,"
            "promoted_source_count,source_promotion_status,promoted_source_root,source_inventory_status,"
            "command_id,command_created_at,recorded_at,manifest_path,absolute_manifest_path,"
            "review_receipt_path,detail,command_packet,owner,next_runtime_step,");
  // Entries directly in tools/x come before those in src, so the file the turn wrote is last.
  EXPECT_EQ(
      json::write(manifest.at("candidate_paths")),
      R"(["tools/x/run.sh","tools/x/secret","tools/x/roza.mod","tools/x/empty.txt","tools/x/src/lib.txt"])");
  // The session id is stored raw; only the paths use the cleaned form.
  EXPECT_EQ(manifest.at("session_id"), json::value("a/b:c"));
  EXPECT_EQ(manifest.at("package_kind"), json::value("tool"));
  EXPECT_EQ(manifest.at("context_path"), json::value("tools/x/run.sh"));
  // Three of the five candidates count as present. At least one copy but fewer than five makes the
  // promotion partial.
  EXPECT_EQ(manifest.at("source_promotion_status"), json::value("partially-promoted"));
  EXPECT_EQ(manifest.at("source_present_count"), json::value(3));
  EXPECT_EQ(manifest.at("promoted_source_root"),
            json::value("portable/app-tool/scrivel/a_b_c/sources/cmd_1"));
  EXPECT_EQ(manifest.at("command_created_at"), json::value("2026-01-02T03:04:05Z"));
  EXPECT_EQ(manifest.at("recorded_at"), json::value(1700000000123));
  EXPECT_EQ(testkit::joined_keys(manifest.at("owner")), "ui,runtime,artifact,package,standalone_component,");

  // Promoted copies match the sources byte for byte and their digests match sha256sum's.
  for (const auto& entry : manifest.at("source_inventory").as_array()) {
    auto path = std::string(entry.at("path").as_string());
    // An entry that was not promoted has no copy to compare, so it is left before its copy's path
    // is used.
    if (!entry.at("promoted").as_bool()) continue;
    auto copy = std::string(entry.at("promoted_absolute_path").as_string());
    EXPECT_EQ(testsupport::read_file(copy), testsupport::read_file(book_ + "/" + path));
    // An outside program computes the digest independently. Its output starts with 64 hex digits
    // followed by the file name, so the cut keeps the digest, and the base64 form in the inventory
    // is turned into hex to match.
    auto sum = testsupport::run({"sha256sum", copy});
    auto hex = platform::digest::hex(*platform::digest::base64_decode(entry.at("sha256_base64").as_string()));
    EXPECT_EQ(sum.out.substr(0, 64), hex) << path;
  }
  // Entry 1 is tools/x/secret, as the inventory follows the order of `candidate_paths`.
  EXPECT_EQ(manifest.at("source_inventory").at(1).at("promotion").at("status"), json::value("skipped"));
  EXPECT_FALSE(fs::exists(book_ + "/portable/app-tool/scrivel/a_b_c/sources/cmd_1/tools/x/secret"));

  auto index = read_json("portable/app-tool/scrivel/a_b_c/index.json");
  EXPECT_EQ(index, records[0].at("package_index"));
  EXPECT_EQ(testkit::joined_keys(index),
            "kind,protocol,status,session_id,workspace_id,workspace_name,recorded_at,manifest_path,"
            "absolute_manifest_path,package_root,package_count,source_bound_package_count,"
            "missing_source_package_count,executable_ready_count,runtime_built_package_count,"
            "runtime_verified_package_count,runtime_package_proof_count,package_kinds,entry_points,packages,"
            "latest_package_manifest,descriptor_contract,owner,");
  EXPECT_EQ(json::write(index.at("entry_points")), R"(["tools/x/run.sh"])");
  // The index must embed the manifest exactly as it was written to its own file.
  EXPECT_EQ(index.at("packages").at(0), manifest);
}

TEST_F(PackageManifest, StatusesAndTurns) {
  // Nothing written: no records, no files.
  EXPECT_TRUE(results("s1", command("c0"), execution({call("write", "docs/a.md"), call("shell")})).empty());
  // The accepted `shell` call alone creates no package: without package paths the turn ends before
  // anything is copied.
  EXPECT_FALSE(fs::exists(book_ + "/portable"));

  file("apps/a/one.txt", "1");
  // two.txt is reported as edited but does not exist on disk, so one of two sources can be copied.
  auto exec = execution({call("write", "apps/a/one.txt"), call("edit", "apps/a/two.txt")});
  auto first = results("s1", command("c1"), exec);
  // No `shell` or `roza_check` ran, so the built record stands alone.
  ASSERT_EQ(first.size(), 1u);
  const auto& manifest = first[0].at("package_manifest");
  EXPECT_EQ(manifest.at("source_promotion_status"), json::value("partially-promoted"));
  EXPECT_EQ(manifest.at("package_kind"), json::value("miniapp"));

  // With one.txt gone, neither candidate exists and the count drops to 0 of 2.
  fs::remove(book_ + "/apps/a/one.txt");
  // `created_at` is a number and `packet` is absent, so both the time and the command id must read
  // as "".
  json::value bare = json::object{{"created_at", 5}};
  auto second = results("s1", bare, exec);
  const auto& empty = second[0].at("package_manifest");
  EXPECT_EQ(empty.at("source_promotion_status"), json::value("not-promoted"));
  EXPECT_EQ(empty.at("source_inventory_status"), json::value("no-source-yet"));
  EXPECT_EQ(empty.at("command_created_at"), json::value(""));
  EXPECT_EQ(empty.at("command_id"), json::value(""));
  // `session` takes the place of the empty command id in the file name, while the member above
  // stays empty.
  EXPECT_EQ(empty.at("manifest_path"), json::value("portable/app-tool/scrivel/s1/package-session.json"));
  auto index = read_json("portable/app-tool/scrivel/s1/index.json");
  // The second turn replaced the index of the first, hence one package and not two. The manifest
  // file of the first turn stays, as checked below.
  EXPECT_EQ(index.at("packages").as_array().size(), 1u);
  EXPECT_EQ(index.at("packages").at(0).at("command_id"), json::value(""));
  EXPECT_EQ(index.at("runtime_package_proof_count"), json::value(2));
  EXPECT_EQ(index.at("missing_source_package_count"), json::value(0));
  EXPECT_TRUE(fs::exists(book_ + "/portable/app-tool/scrivel/s1/package-c1.json"));

  file("apps/a/one.txt", "1");
  file("apps/a/two.txt", "2");
  // Reuses command id c1, so the manifest goes to the path the first turn used. Both sources now
  // exist, giving 2 of 2, and `shell` adds the verified record.
  auto third =
      results("s1", command("c1"),
              execution({call("write", "apps/a/one.txt"), call("write", "apps/a/two.txt"), call("shell")}));
  EXPECT_EQ(third.size(), 2u);
  EXPECT_EQ(third[0].at("package_manifest").at("source_promotion_status"), json::value("promoted"));
  EXPECT_EQ(third[0].at("package_manifest").at("source_inventory_status"), json::value("source-bound"));
}

TEST_F(PackageManifest, FailedManifestWriteRaisesAndLeavesNoIndex) {
  file("tools/t/a.txt", "a");
  // A directory standing at the manifest's path makes writing a file there fail.
  fs::create_directories(book_ + "/portable/app-tool/scrivel/s1/package-c1.json");
  EXPECT_ANY_THROW(results("s1", command("c1"), execution({call("write", "tools/t/a.txt")})));
  EXPECT_FALSE(fs::exists(book_ + "/portable/app-tool/scrivel/s1/index.json"));
  // The copy is made while the manifest is being built, before its write, so it outlives the
  // failure.
  EXPECT_TRUE(fs::exists(book_ + "/portable/app-tool/scrivel/s1/sources/c1/tools/t/a.txt"));
}

}  // namespace
