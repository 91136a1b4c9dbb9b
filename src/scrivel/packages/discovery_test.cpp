/*
 * Checks how the tool calls of a turn become a list of package files, against real directories in
 * a temporary book. The fixture writes files, the helpers build an execution record as JSON, and
 * `paths` runs the coroutine to its end and returns the list. The first test has no markers on
 * disk, the next two add `roza.mod` files and watch the list widen, and the last needs no book
 * because its functions work on plain strings. Lists are compared element by element, so the
 * expected values pin the order as well as the content.
 */
#include "scrivel/packages/discovery.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/run.hpp"

namespace fs = std::filesystem;
namespace json = platform::json;
using namespace scrivel;
using platform::block_on;

namespace {

using Paths = std::vector<std::string>;

// Nests the path at result.metadata.path, the place where discovery looks for it.
json::value write_call(const std::string& tool, const std::string& path, bool accepted = true) {
  return json::object{{"tool", tool},
                      {"accepted", accepted},
                      {"result", json::object{{"metadata", json::object{{"path", path}}}}}};
}

json::value execution(std::initializer_list<json::value> calls) {
  json::array list;
  for (const auto& call : calls) list.push_back(call);
  return json::object{{"tool_results", list}};
}

class PackageDiscovery : public ::testing::Test {
 protected:
  // Creates the parent directories first, so a test can name a deep path without preparing it.
  void file(const std::string& rel, const std::string& text = "x") {
    fs::create_directories(fs::path(book_ + "/" + rel).parent_path());
    testsupport::write_file(book_ + "/" + rel, text);
  }
  Paths paths(const json::value& exec) { return block_on(runtime_turn_package_paths(book_, exec)); }

  testsupport::TempDir dir_;
  // Built from dir_, so it must stay declared after it: members are initialised in declaration
  // order.
  std::string book_ = dir_.path() + "/book";
};

TEST_F(PackageDiscovery, CandidatesOutsideModules) {
  file("tools/x/a.txt");
  struct Row {
    const char* name;
    json::value exec;
    Paths want;
  };
  // `Tools/x/a.txt` and `./tools/x/a.txt` give nothing because neither case nor a leading dot is
  // normalised. In the duplicates row four calls give three paths, each at the place of its first
  // mention.
  for (const auto& row : std::vector<Row>{
           {"none", execution({}), {}},
           {"not a package area",
            execution({write_call("write", "docs/a.md"), write_call("write", "Tools/x/a.txt"),
                       write_call("edit", "./tools/x/a.txt")}),
            {}},
           {"refused or other tools",
            execution({write_call("write", "tools/x/a.txt", false),
                       write_call("apply_patch", "tools/x/a.txt"), write_call("shell", "tools/x/a.txt")}),
            {}},
           {"duplicates and order",
            execution({write_call("write", "tools/x/a.txt"), write_call("edit", "apps/y/b.txt"),
                       write_call("write", "tools/x/a.txt"), write_call("write", "tools/x/c.txt")}),
            {"tools/x/a.txt", "apps/y/b.txt", "tools/x/c.txt"}},
           {"ill-typed members",
            json::parse(R"({"tool_results":[{"tool":"write","accepted":"yes"},
               {"tool":"write","accepted":true,"result":[]},{"tool":"edit","accepted":true,
               "result":{"metadata":{"path":7}}}]})"),
            {}},
           {"no tool_results", json::parse(R"({"tool_results":{}})"), {}},
       })
    EXPECT_EQ(paths(row.exec), row.want) << row.name;
}

TEST_F(PackageDiscovery, ModuleWidening) {
  // `tools/x/target` is a plain file here, so the ignored name does not hide it. `bin/target`,
  // `_build`, `.git`, `node_modules` and `portable` are directories and drop out with their
  // contents.
  for (const char* rel : {"tools/x/roza.mod", "tools/x/src/a.txt", "tools/x/src/deep/b.txt", "tools/x/target",
                          "tools/x/zz.txt", "tools/x/bin/target/gen.txt", "tools/x/_build/o.txt",
                          "tools/x/.git/HEAD", "tools/x/node_modules/m.js", "tools/x/portable/p.txt"})
    file(rel);
  fs::create_directories(dir_.path() + "/outside");
  fs::create_directory_symlink(dir_.path() + "/outside", book_ + "/tools/x/link");
  // Files of a directory come before those of its subdirectories. Within tools/x the expected
  // order is shorter names first and equal lengths alphabetically: link (4), target and zz.txt
  // (6), roza.mod (8).
  Paths module{"tools/x/link",     "tools/x/target",    "tools/x/zz.txt",
               "tools/x/roza.mod", "tools/x/src/a.txt", "tools/x/src/deep/b.txt"};
  // Two written files of one module must bring in that module once, not twice.
  EXPECT_EQ(
      paths(execution({write_call("write", "tools/x/src/a.txt"), write_call("edit", "tools/x/zz.txt")})),
      module);
  // A written file inside an ignored directory belongs to the module but is not walked.
  file("tools/x/target2/gen.txt");
  // The plain file has to go first, as a directory of the same name cannot exist beside it.
  fs::remove(book_ + "/tools/x/target");
  file("tools/x/target/gen.txt");
  auto only_target = paths(execution({write_call("write", "tools/x/target/gen.txt")}));
  EXPECT_FALSE(runtime_turn_string_array_contains(only_target, "tools/x/target/gen.txt"));
  EXPECT_TRUE(runtime_turn_string_array_contains(only_target, "tools/x/target2/gen.txt"));
}

TEST_F(PackageDiscovery, ModuleRootSearch) {
  // A marker in the book root does not turn the whole book into a module, and `roza.mod.json` is
  // no marker because the entry name must match in full. Both writes below therefore stay single
  // paths.
  file("roza.mod");
  file("tools/a.txt");
  file("apps/m/roza.mod.json");
  file("apps/m/a.txt");
  file("apps/m/b.txt");
  EXPECT_EQ(paths(execution({write_call("write", "tools/a.txt")})), Paths{"tools/a.txt"});
  EXPECT_EQ(paths(execution({write_call("write", "apps/m/a.txt")})), Paths{"apps/m/a.txt"});
  // With this marker added, the same write of tools/a.txt widens from one path to three.
  file("tools/roza.mod");
  file("tools/q/r.txt");
  EXPECT_EQ(paths(execution({write_call("write", "tools/a.txt")})),
            (Paths{"tools/a.txt", "tools/roza.mod", "tools/q/r.txt"}));
  // A marker above the package area makes that directory the root.
  file("site/roza.mod");
  file("site/generated/i.html");
  EXPECT_EQ(block_on(runtime_turn_package_module_root(book_, "site/generated/i.html")), "site");
  // A file directly in the book root has no directory to search, and a book that does not exist
  // reads as one without markers. Both give "" instead of an error.
  EXPECT_EQ(block_on(runtime_turn_package_module_root(book_, "a.txt")), "");
  EXPECT_EQ(block_on(runtime_turn_package_module_root("/nonexistent/book", "tools/a/b.txt")), "");
  EXPECT_EQ(block_on(runtime_turn_package_tree_paths(book_, "missing")), Paths{});
}

TEST(PackageDiscoveryNames, EntrypointAndKind) {
  // Neither suffix outranks the other: list position decides, so index.html wins here by coming
  // first. The bare `run.sh` below lacks the slash of the suffix and is returned merely as the
  // first path.
  EXPECT_EQ(runtime_turn_package_entrypoint({"tools/x/index.html", "tools/x/run.sh"}), "tools/x/index.html");
  EXPECT_EQ(runtime_turn_package_entrypoint({"tools/x/a.txt", "tools/x/run.sh"}), "tools/x/run.sh");
  EXPECT_EQ(runtime_turn_package_entrypoint({"tools/x/a.txt", "tools/x/b.txt"}), "tools/x/a.txt");
  EXPECT_EQ(runtime_turn_package_entrypoint({"run.sh"}), "run.sh");
  EXPECT_EQ(runtime_turn_package_entrypoint({}), "");
  for (const auto& [path, kind] :
       std::vector<std::pair<std::string, std::string>>{{"tools/t/run.sh", "tool"},
                                                        {"apps/demo/run.sh", "miniapp"},
                                                        {"site/generated/i.html", "generated-site"},
                                                        {"portable/app-tool/t/index.html", "app-tool"},
                                                        {"site/x.html", "artifact"},
                                                        {"", "artifact"}})
    EXPECT_EQ(runtime_turn_package_kind(path), kind) << path;
  // `.githooks` is ignored like `.git`, and case counts: `Target` is not an ignored name.
  EXPECT_TRUE(runtime_turn_package_ignored_directory(".githooks"));
  EXPECT_FALSE(runtime_turn_package_ignored_directory("Target"));
}

}  // namespace
