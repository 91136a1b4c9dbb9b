/*
 * Runs the workspace code against real temporary directories: each test sets up files or values,
 * drives any coroutine to its end with block_on, and compares what comes back with what is left on
 * disk. Loading a snapshot also creates what is missing, so the snapshot tests look at the
 * directory as well as at the returned value. The renderers are called directly with hand-made
 * files, which keeps creation out of the expected text. The lookup and runtime tests write
 * tarnwick.json files and watch which one decides the root.
 */
#include "workspace/workspace.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/run.hpp"

namespace workspace {
namespace {

namespace fs = std::filesystem;
using platform::block_on;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

std::string config_file(const std::string& dir) { return dir + "/.ostrane/products/tarnwick/tarnwick.json"; }

// The file lies three directories below `dir`, so the parents are made first. Parents that already
// exist are accepted, which lets a test call this again to put a new configuration in place of the
// last.
void write_config(const std::string& dir, const std::string& text) {
  fs::create_directories(fs::path(config_file(dir)).parent_path());
  write_file(config_file(dir), text);
}

TEST(Workspace, FreshRootGetsTheFivePersonaFilesInManagedOrder) {
  TempDir t;
  std::string root = t.path() + "/ws/";  // a trailing slash is kept in the identity text
  auto snap = block_on(load_workspace_snapshot_from_root(root, "job"));
  std::vector<std::string> names;
  for (const auto& f : snap.files) names.push_back(f.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"IDENTITY.md", "AGENTS.md", "USER.md", "ROUTINES.md", "MEMORY.md"}));
  EXPECT_EQ(read_file(root + "IDENTITY.md"),
            "# Identity\n\nThis workspace is managed by Tarnwick.\nWorkspace root: " + root);
  EXPECT_EQ(read_file(root + "MEMORY.md"),
            "# Memory\n\nCapture durable long-term notes that should shape planning and execution.");
  // The trailing slash of the root is not doubled when a name is joined to it: "ws/" and
  // "AGENTS.md" give "ws/AGENTS.md".
  EXPECT_EQ(snap.files[1].path, t.path() + "/ws/AGENTS.md");
  struct stat st{};
  ASSERT_EQ(::stat((root + "USER.md").c_str(), &st), 0);
  // The mask drops the file type bits, which st_mode holds beside the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(snap.configured_from, "job");
  auto j = snap.to_json().as_object();
  std::vector<std::string> keys;
  for (const auto& kv : j) keys.emplace_back(kv.key());
  // Comparing vectors also fixes the order in which the members are written.
  EXPECT_EQ(keys, (std::vector<std::string>{"root", "configured_from", "files", "prompt_context"}));
}

TEST(Workspace, ExistingEntriesAreKeptAndDeletedOnesComeBack) {
  TempDir t;
  const std::string& root = t.path();
  write_file(root + "/AGENTS.md", "");
  // A directory under a managed name counts as existing: nothing is created over it, and since it
  // cannot be read as a file its content is empty.
  fs::create_directory(root + "/USER.md");
  auto snap = block_on(load_workspace_snapshot_from_root(root, "x"));
  EXPECT_EQ(read_file(root + "/AGENTS.md"), "");
  EXPECT_EQ(snap.files[1].content, "");
  EXPECT_TRUE(fs::is_directory(root + "/USER.md"));
  EXPECT_EQ(snap.files[2].content, "");
  EXPECT_EQ(snap.files[2].path, root + "/USER.md");
  // A deleted file is missing again for the next load and gets its default text back, while a
  // rewritten one is read as it stands.
  fs::remove(root + "/MEMORY.md");
  write_file(root + "/ROUTINES.md", "mine");
  snap = block_on(load_workspace_snapshot_from_root(root, "x"));
  EXPECT_EQ(snap.files[4].content, default_workspace_file_content(root, "MEMORY.md"));
  EXPECT_EQ(snap.files[3].content, "mine");
  // Names are matched with their case, so "memory.md" is not a managed name.
  EXPECT_EQ(default_workspace_file_content(root, "memory.md"), "");
}

TEST(Workspace, UnwritableRootLoadsEmpty) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores permission bits";
  TempDir t;
  fs::create_directory(t.path() + "/locked");
  // Without write permission on the parent, "ws" cannot be created below it, so no managed file
  // can exist either.
  fs::permissions(t.path() + "/locked", fs::perms::owner_read | fs::perms::owner_exec);
  auto snap = block_on(load_workspace_snapshot_from_root(t.path() + "/locked/ws", "x"));
  fs::permissions(t.path() + "/locked", fs::perms::owner_all);
  // The list keeps its five entries although nothing could be read; all being blank, they give no
  // prompt text, not even the heading.
  EXPECT_EQ(snap.files.size(), 5u);
  EXPECT_EQ(snap.prompt_context, "");
}

TEST(WorkspacePromptContext, SectionsRulesAndExtensionWorkspace) {
  TempDir t;
  const std::string& root = t.path();
  std::vector<WorkspaceFile> files = {{"IDENTITY.md", "", " \n\t"},
                                      {"AGENTS.md", "", "agents text\n"},
                                      {"USER.md", "", ""},
                                      {"ROUTINES.md", "", "routines"},
                                      {"MEMORY.md", "", ""}};
  // Blank files leave no section and no rule behind. The content is not trimmed: the line feed
  // ending "agents text" stands before the two of the separator, hence three in a row.
  EXPECT_EQ(block_on(render_workspace_prompt_context(root, files)),
            "Workspace context:\n\nWorkspace file `AGENTS.md`\n\nagents text\n\n\n---\n\nWorkspace file "
            "`ROUTINES.md`\n\nroutines");
  std::vector<WorkspaceFile> blank(5);
  EXPECT_EQ(block_on(render_workspace_prompt_context(root, blank)), "");

  fs::create_directories(root + "/wiki/sources");
  fs::create_directories(root + "/wiki/entities");
  write_file(root + "/wiki/queries", "a plain file counts");
  std::string index;
  // Each numbered line carries trailing blanks, a carriage return and an empty line after it.
  // Nineteen lines are one more than the excerpt shows, so eighteen come out clean and "..."
  // stands for the last.
  for (int i = 1; i <= 19; ++i) index += "line " + std::to_string(i) + "  \r\n\n";
  write_file(root + "/wiki/index.md", index);
  // A log of blank lines is still listed as a file but gets no excerpt section.
  write_file(root + "/wiki/log.md", "\n \n");
  std::string expected_index;
  for (int i = 1; i <= 18; ++i) expected_index += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(block_on(render_extension_workspace_prompt_context(root)),
            "Extension workspace detected:\n\n- maintained wiki directory: " + root +
                "/wiki\n- wiki index file: " + root + "/wiki/index.md\n- wiki log file: " + root +
                "/wiki/log.md\n- wiki/entities/ available at: " + root +
                "/wiki/entities\n- wiki/queries/ available at: " + root +
                "/wiki/queries\n- wiki/sources/ available at: " + root +
                "/wiki/sources\n\n---\n\nWiki index excerpt\n\n" + expected_index + "...");
  std::string with_files = block_on(render_workspace_prompt_context(root, files));
  EXPECT_NE(with_files.find("routines\n\n---\n\nExtension workspace detected:"), std::string::npos);
}

TEST(WorkspacePromptContext, Excerpts) {
  // The limit counts non-blank lines: three remain of four, so nothing is cut and no "..."
  // follows. Leading blanks stay.
  EXPECT_EQ(excerpt_workspace_text("a\n\n  b  \r\nc", 3), "a\n  b\nc");
  EXPECT_EQ(excerpt_workspace_text("a\nb\nc", 2), "a\nb\n...");
  EXPECT_EQ(excerpt_workspace_text("\n\n", 2), "");
}

TEST(WorkspaceLookup, PrecedenceAndValues) {
  TempDir home, cwd;
  // Looks the files up afresh at each call, so every write below takes effect at once.
  auto lookup = [&] { return block_on(configured_workspace(home.path(), cwd.path())); };
  EXPECT_EQ(lookup(), (std::pair<std::string, std::string>{cwd.path(), "cwd"}));
  write_config(home.path(), R"({"agents":{"defaults":{"workspace":"  /from/home \n"}}})");
  EXPECT_EQ(lookup(), (std::pair<std::string, std::string>{"/from/home", config_file(home.path())}));
  write_config(cwd.path(), R"({"agents":{"defaults":{}}})");
  EXPECT_EQ(lookup().first, "/from/home");  // a file without the member falls through to the next
  // A file that does not parse is passed over like one without the member.
  write_config(cwd.path(), "not json");
  EXPECT_EQ(lookup().first, "/from/home");
  write_config(cwd.path(), R"({"agents":{"defaults":{"workspace":"~/ws"}}})");
  // "~/" names the home the lookup is given (how a home whose path is not UTF-8 is written in JSON).
  EXPECT_EQ(lookup(), (std::pair<std::string, std::string>{home.path() + "/ws", config_file(cwd.path())}));
  for (const char* v : {R"({"agents":{"defaults":{"workspace":"  "}}})",
                        R"({"agents":{"defaults":{"workspace":3}}})", R"({"agents":[]})", "null"})
    EXPECT_FALSE(workspace_path_from_json(platform::json::parse(v))) << v;
  // Equal texts give one candidate. "/u/books/atlas" belongs to the suite at "/u", so the second
  // pair differs as text yet names one file twice.
  EXPECT_EQ(config_paths("/same", "/same").size(), 1u);
  EXPECT_EQ(config_paths("/u", "/u/books/atlas"),
            (std::vector<std::string>{"/u/.ostrane/products/tarnwick/tarnwick.json",
                                      "/u/.ostrane/products/tarnwick/tarnwick.json"}));
}

TEST(WorkspaceRuntime, LoadsOnCreateAndFollowsConfiguration) {
  TempDir home, cwd, ws;
  auto rt = block_on(WorkspaceRuntime::create(home.path(), cwd.path()));
  EXPECT_EQ(rt->snapshot().root, cwd.path());
  EXPECT_TRUE(fs::exists(cwd.path() + "/IDENTITY.md"));
  // The runtime does not watch the file: the new root shows after load() has run again.
  write_config(cwd.path(), R"({"agents":{"defaults":{"workspace":")" + ws.path() + R"("}}})");
  block_on(rt->load());
  EXPECT_EQ(rt->snapshot().root, ws.path());
  EXPECT_EQ(rt->snapshot().configured_from, config_file(cwd.path()));
  EXPECT_NE(rt->snapshot().prompt_context.find("Workspace file `IDENTITY.md`"), std::string::npos);
}

}  // namespace
}  // namespace workspace
