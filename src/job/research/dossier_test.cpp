/*
 * Checks the research dossier from end to end: hint sections are parsed, web and local notes are
 * gathered, and the results are written as markdown files under raw/bootstrap. Most cases build a
 * throwaway workspace with `put`, run the coroutine under `block_on` and read the files back with
 * `slurp`. Cases that search or fetch take `WebFakes`, which redirects process-wide settings to
 * loopback servers and puts them back on destruction. The last cases cover cancellation and packet
 * files swapped for links, a FIFO or an oversized file, including the prompts that the plan
 * builder derives from them.
 */
#include "job/research/dossier.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "job/engine/source_mounts.hpp"
#include "job/research/dossier_notes.hpp"
#include "job/research/wiki_plan.hpp"
#include "job/test_env.hpp"
#include "support/fake_http.hpp"
#include "support/run.hpp"
#include "tools/web/settings.hpp"
#include "trelmont/fsx/fsx.hpp"

// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace job {
namespace {

namespace json = platform::json;
using platform::Task;
using testsupport::FakeHttpServer;
using testsupport::FakeReply;

// Creates the parent folders first, so a test can name a nested path in an empty workspace;
// existing folders are fine.
void put(const std::string& root, const std::string& relative, const std::string& content) {
  std::filesystem::path path = std::filesystem::path(root) / relative;
  std::filesystem::create_directories(path.parent_path());
  testsupport::write_file(path.string(), content);
}

std::string slurp(const std::string& root, const std::string& relative) {
  return testsupport::read_file(root + "/" + relative);
}

// The kind carries blanks, capitals and a newline, and the prompt names the evidence matrix in
// capitals, so each test using this task also relies on both being matched after normalising.
// Replacing the prompt with `plain` withdraws the research contract.
ProviderTaskSpec gather_task() {
  return ProviderTaskSpec{.id = "gather-1",
                          .title = "Gather tide pools",
                          .kind = " Bootstrap_Gather\n",
                          .prompt = "Fill RAW/BOOTSTRAP/EVIDENCE-MATRIX.MD with sources"};
}

// The prompt is padded with blanks on purpose: the question file is expected to hold it trimmed
// when the packet supplies no question of its own.
ProviderTaskWorkerContext context_in(const std::string& root) {
  ProviderTaskWorkerContext context;
  context.book_id = "research-tide-pools";
  context.workspace_root = root;
  context.task_id = "gather-1";
  context.prompt = "  How do tide pools form?  ";
  return context;
}

// The web tools pointed at loopback fakes (search and pages), restored afterwards; HOME is a temporary
// directory so that the hint rule's hidden-home check looks there.
struct WebFakes {
  // Members are initialised before the constructor body runs, so both settings copies are taken
  // before a test can change them.
  tools::web::Settings saved_web = tools::web::settings();
  DossierWebSettings saved_dossier = dossier_web_settings();
  jobtest::SavedEnvironment saved_home;
  testsupport::TempDir home;
  WebFakes() {
    // HOME has to be saved before it is overwritten, or the destructor would restore the temporary
    // path.
    saved_home.save({"HOME"});
    ::setenv("HOME", home.path().c_str(), 1);
  }
  // Must be called once both servers exist, since their URLs hold the addresses to use. Both
  // search engines share one fake, so a search is answered the same whichever of them is asked.
  void point_at(const FakeHttpServer& search, const FakeHttpServer& pages) {
    tools::web::settings().duckduckgo_api_base = search.url();
    tools::web::settings().bing_base = search.url();
    tools::web::settings().allow_internal_addresses = true;
    dossier_web_settings().code_host_marker = pages.url().substr(7) + "/code/";
    dossier_web_settings().code_raw_base = pages.url() + "/raw/";
  }
  // The body runs before the members are destroyed, so HOME points back at its old value by the
  // time the temporary directory goes away.
  ~WebFakes() {
    tools::web::settings() = saved_web;
    dossier_web_settings() = saved_dossier;
    saved_home.restore();
  }
};

// One answer plus `n` hits, so a single search yields n + 1 notes. The line breaks in the answer
// show that a note is folded onto one line. The hit URLs depend on `base` and the index alone, so
// every search names the same pages.
json::value search_reply(const std::string& base, int n) {
  json::array results;
  for (int i = 0; i < n; ++i)
    results.push_back(
        json::object{{"Text", "hit " + std::to_string(i)}, {"FirstURL", base + "/page" + std::to_string(i)}});
  return json::object{{"AbstractText", "An answer\nwith two lines\nand a third"}, {"Results", results}};
}

TEST(Dossier, PacketSectionsQuestionAndTopic) {
  std::string hints =
      "## web search first\n- q1\n-q2\n- \n### sub\n- q3\n## High-Signal URLs\n- u1\n"
      "## Web Search First\n- late\n";
  // The title is matched trimmed and without regard to case. `-q2` has no blank after the dash and
  // `- ` has no text, so neither counts, while `### sub` does not close the section and q3 is
  // kept. The next `##` heading with another title ends it for good: `late` is left out although
  // its heading matches again.
  EXPECT_EQ(provider_task_markdown_bullet_section(hints, " Web Search First "),
            (std::vector<std::string>{"q1", "q3"}));
  // A repeat of the same heading straight after the section does not end it, so the bullets of
  // both are joined.
  EXPECT_EQ(provider_task_markdown_bullet_section("## A\n- a\n## A\n- b\n", "a"),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(provider_task_markdown_list({}), "- none");
  // A pipe is left unescaped in a plain list.
  EXPECT_EQ(provider_task_markdown_list({"a", "b|c"}), "- a\n- b|c");

  const std::string fallback =
      "Produce source-backed research coverage with explicit evidence and known gaps.";
  struct Case {
    std::string request, prompt, question;
  };
  // The question runs from its label up to the next ` - Label:` part or a second label, as in rows
  // one and two. A label with nothing behind it gives the fallback even though a prompt exists.
  // Without a label a non-blank prompt wins over the request text; with a blank prompt the first
  // three non-blank request lines are joined, so `four` is dropped.
  for (const Case& c : std::vector<Case>{
           {"x\n - Research question: How do tide pools form? - Quality bar: cite sources - Mode: deep\n",
            "p", "How do tide pools form?"},
           {"Research question: A Research question: B", "p", "A"},
           {"Research question:", "prompt", fallback},
           {"one\n\n two \nthree\nfour", "  ", "one two three"},
           {"no marker", " the prompt ", "the prompt"},
           {" \n", "", fallback},
       })
    EXPECT_EQ(provider_task_research_question_summary(c.request, c.prompt), c.question) << c.request;

  ProviderTaskWorkerContext context;
  context.book_id = "research-tide-pools";
  // The `research-` prefix is cut from the book id.
  EXPECT_EQ(provider_task_research_topic(context), "tide-pools");
  context.book_id = " ";
  // A blank book id together with a task id that is nothing but the prefix leaves no topic text,
  // so the default wording is used.
  context.task_id = "research-";
  EXPECT_EQ(provider_task_research_topic(context), "research topic");
}

TEST(Dossier, TriggerFileSetAndResults) {
  ProviderTaskWorkerContext context;
  ProviderTaskSpec spec = gather_task();
  EXPECT_TRUE(provider_task_research_dossier_needed(spec));
  EXPECT_TRUE(provider_task_research_contract_requested(spec, context));
  // The contract can be requested in two ways: by the prompt naming a dossier file or by a
  // research skill among the context's paths. With the first taken away the answer is no until the
  // skill path is added, again in mixed case.
  spec.prompt = "plain";
  EXPECT_FALSE(provider_task_research_contract_requested(spec, context));
  context.skill_paths = {"skills/Web-First-Research/SKILL.md"};
  EXPECT_TRUE(provider_task_research_contract_requested(spec, context));
  spec.kind = "bootstrap-gather";
  EXPECT_FALSE(provider_task_research_dossier_needed(spec));

  // The order of this set matters to the rest of the tests: index 0 is the question, 1 the search
  // log, 4 the evidence matrix, 5 the synthesis brief and 6 the deep report.
  const auto& all = provider_task_required_research_artifacts();
  ASSERT_EQ(all.size(), 7u);
  std::vector<std::string> existing(all.begin(), all.end());
  auto complete = provider_task_research_artifact_result(spec, existing);
  EXPECT_EQ(
      complete.summary,
      "Completed Gather tide pools from research bootstrap dossier: 7 required raw artifact(s) present. "
      "Pagrel owns durable wiki materialization from this envelope.");
  EXPECT_TRUE(complete.memory_candidates.empty());
  EXPECT_FALSE(complete.requires_review);

  // The higher index is erased first so that index 1 still means the search log. The missing paths
  // come back in file-set order, which is also their order in the summary.
  existing.erase(existing.begin() + 6);
  existing.erase(existing.begin() + 1);
  auto missing = provider_task_missing_research_artifacts(existing);
  EXPECT_EQ(missing,
            (std::vector<std::string>{"raw/bootstrap/search-log.md", "raw/bootstrap/deep-report.md"}));
  // An incomplete dossier still lists the files that exist as artifacts, but it asks for review
  // and carries a single blocker as its memory candidate; a complete one does neither.
  auto blocked = provider_task_missing_research_artifact_result(spec, existing, missing);
  EXPECT_TRUE(blocked.summary.ends_with(
      "Missing required raw artifact(s): raw/bootstrap/search-log.md, raw/bootstrap/deep-report.md."));
  EXPECT_TRUE(blocked.requires_review);
  ASSERT_EQ(blocked.memory_candidates.size(), 1u);
  EXPECT_EQ(blocked.memory_candidates[0].kind, "blocker");
  EXPECT_EQ(blocked.artifacts, existing);
}

// A workspace that is a project checkout may carry `raw` or `raw/bootstrap` as a link out of it: the dossier
// is not written there, and the call fails naming the file.
TEST(Dossier, AFolderLinkedOutOfTheWorkspaceIsNotWrittenIn) {
  for (const std::string link : {"raw", "raw/bootstrap"}) {
    SCOPED_TRACE(link);
    testsupport::TempDir ws, outside;
    // Only the parent is created, because the last component has to be the link itself: for
    // `raw/bootstrap` that makes `raw` a real folder, for `raw` it is the workspace.
    std::filesystem::create_directories(std::filesystem::path(ws.path() + "/" + link).parent_path());
    std::filesystem::create_symlink(outside.path(), ws.path() + "/" + link);
    EXPECT_THROW(platform::block_on(provider_task_write_research_dossier_if_needed(
                     gather_task(), context_in(ws.path()), {.search = true, .fetch = true})),
                 platform::OsError);
    // The exception alone would not show that nothing was written before the failure, so the
    // link's target is checked as well.
    EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
  }
}

TEST(Dossier, EmptyPacketWritesSixDeterministicFilesAndKeepsExistingOnes) {
  testsupport::TempDir a;
  testsupport::TempDir b;
  // One file of the set exists beforehand in the second workspace; the first starts empty.
  put(b.path(), "raw/bootstrap/research-question.md", "mine");
  auto written = platform::block_on(provider_task_write_research_dossier_if_needed(
      gather_task(), context_in(a.path()), {.search = true, .fetch = true}));
  const auto& all = provider_task_required_research_artifacts();
  // The first six paths are returned, not seven: the deep report is left to a later substep and is
  // not written by this call.
  EXPECT_EQ(written, std::vector<std::string>(all.begin(), all.begin() + 6));
  // With no request file the question comes from the context's prompt, and with no materialization
  // target the criteria list shows `- none`.
  EXPECT_EQ(slurp(a.path(), all[0]),
            "# Research Question\n\nTask: Gather tide pools\n\nQuestion:\nHow do tide pools form?\n\nSuccess "
            "criteria:\n- none");
  // Without notes the matrix is just its header and separator rows.
  EXPECT_EQ(slurp(a.path(), all[4]),
            "# Evidence Matrix\n\n| Source ID | Evidence | Confidence | Gap or contradiction |\n| --- | --- "
            "| --- | --- |");
  std::string brief = slurp(a.path(), all[5]);
  EXPECT_NE(brief.find("Topic: tide-pools\n"), std::string::npos);
  EXPECT_NE(brief.find("- No web queries or high-signal URLs were provided by the packet."),
            std::string::npos);
  EXPECT_NE(brief.find("Blockers:\n- none detected during local preflight."), std::string::npos);

  platform::block_on(provider_task_write_research_dossier_if_needed(gather_task(), context_in(b.path()),
                                                                    {.search = true, .fetch = true}));
  // The file that was already there keeps its text, and its different content does not leak into
  // the other five, which match the first workspace byte for byte.
  EXPECT_EQ(slurp(b.path(), all[0]), "mine");
  // Same workspace content, same bytes.
  for (std::size_t i = 1; i < 6; ++i) EXPECT_EQ(slurp(a.path(), all[i]), slurp(b.path(), all[i])) << all[i];

  // A task without the research contract only lists what exists.
  ProviderTaskSpec plain = gather_task();
  // Not even the `raw` folder is created for such a task.
  plain.prompt = "plain";
  testsupport::TempDir c;
  EXPECT_TRUE(platform::block_on(provider_task_write_research_dossier_if_needed(
                                     plain, context_in(c.path()), {.search = true, .fetch = true}))
                  .empty());
  EXPECT_FALSE(std::filesystem::exists(c.path() + "/raw"));
}

TEST(Dossier, PacketWithWebAndLocalEvidence) {
  WebFakes fakes;
  testsupport::TempDir ws;
  // The leading blank line and the indent are there to show that the preview skips the one and
  // trims the other.
  put(ws.path(), "docs/guide.md", "\n  Guide title \nline two\nline three\nline four");
  // HOME is the fake's directory, so this file lies in a hidden folder of the home directory that
  // the hint rule looks at.
  put(fakes.home.path(), ".secrets/token.md", "TOP-SECRET-VALUE");
  std::string secret = fakes.home.path() + "/.secrets/token.md";
  platform::block_on([&]() -> Task<void> {
    FakeHttpServer search;
    FakeHttpServer pages;
    fakes.point_at(search, pages);
    search.set_default(FakeReply::json(200, search_reply(pages.url(), 1)));
    // Everything not set below answers 404, so README candidates that do not exist turn into
    // blocked notes.
    pages.set_default(FakeReply::text(404, "gone"));
    pages.set_default_for("/raw/owner/repo/main/README.md", FakeReply::text(200, "# Repo readme\nbody"));
    // Sent as HTML so that the title and the visible text are taken out of the markup, unlike the
    // README, which is sent as plain text.
    FakeReply html = FakeReply::text(200,
                                     "<html><head><title>Page zero</title></head><body><p>zero text</p>"
                                     "</body></html>");
    html.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    pages.set_default_for("/page0", html);
    pages.set_default_for("/code/owner/repo.git", FakeReply::text(200, "repo page"));
    // The repository URL carries `.git`, a query and a fragment; all three have to go before the
    // raw README paths can match `/raw/owner/repo/`. The local hints are one readable file, one
    // hidden home file and one path that does not exist, which become L1, L2 and L3.
    put(ws.path(), "raw/bootstrap/SOURCE_HINTS.md",
        "## Web Search First\n- tide pool formation\n## High-Signal URLs\n- " + pages.url() +
            "/code/owner/repo.git?tab=readme#top\n## Local Repository Follow-Up\n- docs/guide.md\n- " +
            secret + "\n- /nowhere/at/all.md\n## Materialization Target\n- wiki/sources/tide-pools.md\n");
    // This question differs from the context's prompt, which shows further down that the request
    // file takes precedence.
    put(ws.path(), "raw/bootstrap/RESEARCH_REQUEST.md", "- Research question: Why pools? - Mode: deep");
    auto files = co_await provider_task_write_research_dossier_if_needed(gather_task(), context_in(ws.path()),
                                                                         {.search = true, .fetch = true});
    EXPECT_EQ(files.size(), 6u);
    co_await search.stop();
    co_await pages.stop();
  }());
  std::string log = slurp(ws.path(), "raw/bootstrap/search-log.md");
  // The secret file exists and is named by a hint, so its text would appear in the log if the
  // preview were taken from the original path.
  EXPECT_EQ(log.find("TOP-SECRET-VALUE"), std::string::npos);
  // Numbering runs through all web notes: the answer is W1, the one hit is W2, and the fetched
  // URLs therefore start at W3.
  EXPECT_NE(log.find("- W1: query=`tide pool formation` status=searched answer=An answer with two lines"),
            std::string::npos)
      << log;
  // The raw README candidates come before the repository page; the one that exists is fetched.
  EXPECT_NE(log.find("W3: url=`"), std::string::npos);
  // The first candidate gets the 404 and is still recorded, so the log shows what was tried before
  // the README that was found.
  EXPECT_NE(log.find("README.drr.md` status=blocked tool=web_fetch"), std::string::npos) << log;
  EXPECT_NE(log.find("/raw/owner/repo/main/README.md` status=fetched title=`"), std::string::npos) << log;
  EXPECT_NE(log.find("snippet=# Repo readme body"), std::string::npos) << log;
  EXPECT_NE(log.find("status=fetched title=`Page zero` snippet=zero text"), std::string::npos) << log;
  // The preview is built from non-blank lines, trimmed and joined by single blanks.
  EXPECT_NE(
      log.find("- L1: original=`docs/guide.md` alias=`docs/guide.md` status=included preview=Guide title "
               "line two line three"),
      std::string::npos)
      << log;
  // The hidden file is reported in the same words as a mount that is missing, with the alias it
  // would have had.
  EXPECT_NE(log.find("- L2: original=`" + secret + "` alias=`" + source_hint_mounted_relative_path(secret) +
                     "` status=blocked preview=(mounted alias missing or unreadable)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("- L3: original=`/nowhere/at/all.md`"), std::string::npos);
  // The question is taken from the request file, and the success criteria are the bullets under
  // Materialization Target.
  EXPECT_NE(slurp(ws.path(), "raw/bootstrap/research-question.md")
                .find("Question:\nWhy pools?\n\nSuccess criteria:\n"
                      "- wiki/sources/tide-pools.md"),
            std::string::npos);
  std::string matrix = slurp(ws.path(), "raw/bootstrap/evidence-matrix.md");
  // Each note becomes a matrix row keyed by its source ID, so claims can refer to the same IDs as
  // the log.
  EXPECT_NE(matrix.find("\n| L1 | L1: original=`docs/guide.md`"), std::string::npos);
  EXPECT_NE(matrix.find("\n| W1 | W1: query="), std::string::npos);
  std::string screen = slurp(ws.path(), "raw/bootstrap/source-screen.md");
  // Blocked local notes are listed apart in the screen, and a single one is enough to put the
  // alias blocker into the brief.
  EXPECT_NE(screen.find("Blocked local candidates:\n- L2: "), std::string::npos) << screen;
  EXPECT_NE(slurp(ws.path(), "raw/bootstrap/synthesis-brief.md")
                .find("- One or more local source aliases were missing or unreadable"),
            std::string::npos);
}

TEST(Dossier, CompleteDossierIsLeftAloneAndSixFilesAreGatheredAgain) {
  WebFakes fakes;
  testsupport::TempDir ws;
  const auto& all = provider_task_required_research_artifacts();
  // Marker texts stand in for files a model has already revised, so any rewrite would show up in
  // the comparison below.
  for (std::size_t i = 0; i < 6; ++i) put(ws.path(), all[i], "model " + std::to_string(i));
  platform::block_on([&]() -> Task<void> {
    FakeHttpServer search;
    FakeHttpServer pages;
    fakes.point_at(search, pages);
    search.set_default(FakeReply::json(200, search_reply(pages.url(), 0)));
    put(ws.path(), "raw/bootstrap/SOURCE_HINTS.md", "## Web Search First\n- q\n");
    // Only the deep report is missing: the notes are gathered again, nothing is written.
    auto six = co_await provider_task_write_research_dossier_if_needed(gather_task(), context_in(ws.path()),
                                                                       {.search = true});
    EXPECT_EQ(six.size(), 6u);
    // One hint query makes one request, which proves that the notes were gathered although no file
    // was written.
    EXPECT_EQ(search.requests().size(), 1u);
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(slurp(ws.path(), all[i]), "model " + std::to_string(i));
    // All seven present: no search at all, the seven paths in file-set order.
    put(ws.path(), all[6], "report");
    auto seven = co_await provider_task_write_research_dossier_if_needed(gather_task(), context_in(ws.path()),
                                                                         {.search = true});
    EXPECT_EQ(seven, all);
    // The count has not moved since the first call, so the second one made no search.
    EXPECT_EQ(search.requests().size(), 1u);
    co_await search.stop();
    co_await pages.stop();
  }());
}

TEST(DossierNotes, SearchAndFetchBounds) {
  WebFakes fakes;
  platform::block_on([&]() -> Task<void> {
    FakeHttpServer search;
    FakeHttpServer pages;
    fakes.point_at(search, pages);
    search.set_default(FakeReply::json(200, search_reply(pages.url(), 5)));
    pages.set_default(FakeReply::text(200, "page text"));
    // Five queries are passed but only the first two are searched. Each gives one answer and five
    // hits, 2 × 6 = 12 notes. Both searches name the same five URLs, which are fetched once each,
    // so the total is 12 + 5 = 17.
    auto notes = co_await provider_task_web_source_notes({"q1", "q2", "q3", "q4", "q5"}, {},
                                                         {.search = true, .fetch = true});
    // Two searches of an answer and five hits give W1..W12; the five pages they name W13..W17.
    EXPECT_EQ(search.requests().size(), 2u);
    EXPECT_EQ(pages.requests().size(), 5u);
    EXPECT_EQ(notes.size(), 17u);
    // The index checks sit behind an `if` because EXPECT goes on after a failure, and ASSERT
    // cannot be used here: it expands to a plain `return`, which a coroutine does not allow.
    if (notes.size() == 17u) {
      // Note W(n) is at index n - 1, so index 6 is the first note of the second query.
      EXPECT_TRUE(notes[6].starts_with("W7: query=`q2` status=searched answer=")) << notes[6];
      EXPECT_TRUE(notes[11].starts_with("W12: query=`q2` status=searched title=`hit 4` url=`")) << notes[11];
      // A plain text page has no title, so its URL is shown in that place.
      EXPECT_EQ(notes[12], "W13: url=`" + pages.url() + "/page0` status=fetched title=`" + pages.url() +
                               "/page0` snippet=page text");
    }
    // With both tools off neither a search nor a fetch is tried; each tool leaves one blocked
    // note, and the numbering still runs on from W1 to W2.
    auto off = co_await provider_task_web_source_notes({"q"}, {"http://x.invalid/"}, {});
    EXPECT_EQ(
        off,
        (std::vector<std::string>{
            "W1: status=blocked tool=web_search reason=web_search was not enabled by the provider runtime",
            "W2: status=blocked tool=web_fetch reason=web_fetch was not enabled by the provider runtime"}));
    EXPECT_TRUE((co_await provider_task_web_source_notes({}, {}, {.search = true, .fetch = true})).empty());
    // The two spellings are equal once trimmed and the blank entry is dropped, so one note
    // remains. A scheme that cannot be fetched is reported as blocked instead of failing the call.
    auto bad = co_await provider_task_web_source_notes({}, {" ftp://x ", "ftp://x", " "}, {.fetch = true});
    EXPECT_EQ(bad.size(), 1u);
    if (!bad.empty())
      EXPECT_TRUE(bad[0].starts_with("W1: url=`ftp://x` status=blocked tool=web_fetch reason=")) << bad[0];
    co_await search.stop();
    co_await pages.stop();
  }());
}

TEST(DossierNotes, ReadmeCandidatesAndHelpers) {
  // The settings are global, so they are set aside while the defaults apply. Building candidates
  // is string work and contacts no host.
  DossierWebSettings saved = dossier_web_settings();
  dossier_web_settings() = DossierWebSettings{};
  // Branch `main` is tried before `master`, and in each the `README.drr.md` name before
  // `README.md`.
  EXPECT_EQ(provider_task_github_raw_readme_candidates("https://github.com/o/r.git?x=1#y"),
            (std::vector<std::string>{"https://raw.githubusercontent.com/o/r/main/README.drr.md",
                                      "https://raw.githubusercontent.com/o/r/main/README.md",
                                      "https://raw.githubusercontent.com/o/r/master/README.drr.md",
                                      "https://raw.githubusercontent.com/o/r/master/README.md"}));
  // Both an owner and a repository are needed, and the host marker is matched with regard to case,
  // so neither URL gives candidates.
  EXPECT_TRUE(provider_task_github_raw_readme_candidates("https://github.com/owner").empty());
  EXPECT_TRUE(provider_task_github_raw_readme_candidates("https://GitHub.com/o/r").empty());
  auto candidates =
      provider_task_fetch_url_candidates({"https://github.com/o/r", " https://a/ "}, {"https://a/"});
  ASSERT_EQ(candidates.size(), 6u);
  EXPECT_EQ(candidates[4], "https://github.com/o/r");
  EXPECT_EQ(candidates[5], "https://a/");
  dossier_web_settings() = saved;

  EXPECT_EQ(provider_task_first_nonblank_lines(" \n\n", 2), "(file had no non-blank preview lines)");
  // Blank lines do not use up the limit: `a` and `b` are the first two lines with text, the
  // carriage return is trimmed away, and `c` is past the limit.
  EXPECT_EQ(provider_task_first_nonblank_lines("a\r\n\n b \nc", 2), "a b");
  std::vector<std::string> five = {"1", "2", "3", "4", "5"};
  EXPECT_EQ(provider_task_limited_strings(five, 4).size(), 4u);
  EXPECT_TRUE(provider_task_limited_strings(five, 0).empty());
  // A negative limit acts as zero and must not be turned into a huge unsigned count.
  EXPECT_TRUE(provider_task_limited_strings(five, -1).empty());
  EXPECT_EQ(provider_task_limited_strings(five, 9).size(), 5u);
}

TEST(DossierNotes, LocalNotesAliasesDirectoriesAndCancellation) {
  testsupport::TempDir ws;
  testsupport::TempDir outside;
  put(outside.path(), "notes.md", "outside line");
  put(ws.path(), "sub/keep.md", "x");
  // The file is placed below the alias of the folder `/srv/mounted/repo`, not at an alias of the
  // file's own path. That difference decides the third and fourth notes below.
  std::string mounted = ws.path() + "/" + source_hint_mounted_relative_path("/srv/mounted/repo");
  put(mounted, "README.md", "mounted readme");
  put(ws.path(), ".ostrane/products/tarnwick/secret.json", "KEY");
  auto notes = platform::block_on(provider_task_local_source_notes(
      ws.path(), {outside.path() + "/notes.md", "sub", "/srv/mounted/repo/README.md", "/srv/mounted/repo",
                  ".ostrane/products/tarnwick/secret.json"}));
  ASSERT_EQ(notes.size(), 5u);
  // The product's state tree is never read, also when a relative hint names it.
  EXPECT_TRUE(notes[4].ends_with("status=blocked preview=(mounted alias missing or unreadable)")) << notes[4];
  EXPECT_TRUE(notes[0].ends_with("status=included preview=outside line")) << notes[0];
  // A folder exists and so counts as included, but it has no text to preview.
  EXPECT_EQ(notes[1], "L2: original=`sub` alias=`sub` status=included preview=(read failed)");
  // A path below a mounted folder gets an alias of its own, which was not created here, so it is
  // blocked although the folder's alias in the next note is found.
  EXPECT_TRUE(notes[2].ends_with("status=blocked preview=(mounted alias missing or unreadable)")) << notes[2];
  EXPECT_TRUE(notes[3].ends_with("status=included preview=(read failed)")) << notes[3];

  // A task asked to cancel stops before its first path and its first query.
  auto cancelled = std::make_shared<std::vector<std::string>>();
  platform::block_on([&]() -> Task<void> {
    platform::TaskGroup group;
    // The root and the result pointer are parameters, not captures: the lambda is a temporary that
    // is gone before the spawned coroutine finishes, whereas parameters are copied into the
    // coroutine's frame.
    group.spawn([](std::string root, std::shared_ptr<std::vector<std::string>> out) -> Task<void> {
      // Awaits go on after the cancel, so the operations meet it at their own checks; the sleep ends either
      // way (cut short by a cancel that comes later, or run out when it came first).
      co_await boost::asio::this_coro::throw_if_cancelled(false);
      bool slept = true;
      try {
        co_await platform::sleep_ms(50);
      } catch (...) {
        slept = false;
      }
      (void)slept;
      *out = co_await provider_task_local_source_notes(root, {"a", "b"});
      auto web = co_await provider_task_web_source_notes({"q"}, {}, {.search = true, .fetch = true});
      out->insert(out->end(), web.begin(), web.end());
    }(ws.path(), cancelled));
    group.cancel();
    // The group has to be waited for before the results are read, since cancelling only asks the
    // task to stop.
    co_await group.wait();
  }());
  // Each call leaves one cancelled note in place of one per item: there is no L2 for `b`. No fake
  // server is needed, as the query is not sent.
  EXPECT_EQ(*cancelled,
            (std::vector<std::string>{
                "L1: status=cancelled reason=Provider task cancelled before completion",
                "W1: status=cancelled tool=web_search reason=Provider task cancelled before completion"}));
}

// The packet's fixed files, RESEARCH_REQUEST.md and SOURCE_HINTS.md, are opened beneath the workspace when
// they are read: swapped for a link out (absolute or relative), a FIFO or a file larger than a record file,
// their text reaches neither the dossier the model reads next nor the substep prompts it is sent; a link
// that stays inside is read.
TEST(Dossier, FixedPacketFilesAreReadBeneathTheWorkspace) {
  namespace fs = std::filesystem;
  // One text serves for both files, with a question line for the request and a section for the
  // hints. The odd tokens cannot occur in the fixed wording, so finding one proves that the file
  // was read.
  const std::string packet =
      "- Research question: the-question-7d3e\n\n## Local Repository Follow-Up\n- the-hint-7d3e.md\n";
  struct Case {
    std::string name;
    bool read;  // whether the packet's text is used
  };
  const std::vector<Case> cases = {{"plain file", true},         {"link inside", true}, {"link out", false},
                                   {"relative link out", false}, {"fifo", false},       {"too large", false}};
  for (const auto& c : cases) {
    testsupport::TempDir ws, outside;
    put(outside.path(), "packet.md", packet);
    put(ws.path(), "docs/packet.md", packet);
    fs::create_directories(ws.path() + "/raw/bootstrap");
    for (const char* name : {"RESEARCH_REQUEST.md", "SOURCE_HINTS.md"}) {
      const std::string file = ws.path() + "/raw/bootstrap/" + name;
      if (c.name == "plain file") put(ws.path(), std::string("raw/bootstrap/") + name, packet);
      // The target is relative to raw/bootstrap, so two steps up is the workspace itself.
      if (c.name == "link inside") fs::create_symlink("../../docs/packet.md", file);
      if (c.name == "link out") fs::create_symlink(outside.path() + "/packet.md", file);
      // Three steps up leaves the workspace, which reaches the other temporary directory because
      // both lie in the same parent folder.
      if (c.name == "relative link out")
        fs::create_symlink("../../../" + fs::path(outside.path()).filename().string() + "/packet.md", file);
      // An ordinary blocking open of a FIFO waits for a writer, and there is none here, so such a
      // read would hang the test instead of failing.
      if (c.name == "fifo") ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0) << c.name;
      if (c.name == "too large") {
        put(ws.path(), std::string("raw/bootstrap/") + name, packet);
        // One byte more than the limit. Growing a file pads it at the end, so the packet's text is
        // still at the front and would show up if a shortened read were accepted.
        fs::resize_file(file, trelmont::fsx::kRecordFileMaxBytes + 1);
      }
    }
    std::string seen;
    // The prompts of the gather lanes and of the research slices, as the model is sent them.
    ProviderTaskSpec lanes_task = gather_task();
    // Without the contract the plan consists of gather lanes, and with it of the two research
    // slices, so the loop covers the prompts of both branches.
    lanes_task.prompt = "plain";
    for (const auto& task : {lanes_task, gather_task()})
      for (const auto& step :
           platform::block_on(provider_task_precompiled_substeps(task, context_in(ws.path()))))
        seen += step.prompt + "\n";
    // The dossier's deterministic files, which the next turns read.
    const auto written = platform::block_on(
        provider_task_write_research_dossier_if_needed(gather_task(), context_in(ws.path()), {}));
    // The dossier is written after the prompts were collected, and both texts go into one string,
    // so a leak through either path is caught.
    for (const auto& file : written) seen += slurp(ws.path(), file) + "\n";
    EXPECT_EQ(seen.find("the-hint-7d3e") != std::string::npos, c.read) << c.name << "\n" << seen;
    EXPECT_EQ(seen.find("the-question-7d3e") != std::string::npos, c.read) << c.name << "\n" << seen;
    // A refused file gives no value at all, which the hint reader takes as having no hints.
    EXPECT_EQ(platform::block_on(read_bootstrap_source_hints(ws.path())).has_value(), c.read) << c.name;
  }
}

}  // namespace
}  // namespace job
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
