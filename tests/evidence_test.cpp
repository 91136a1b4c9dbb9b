// `tarnwick evidence validate` as a process on a temporary book: usage, the failure lines, receipts and the
// checks of each source's stored copy against the book.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/json/value.hpp"
#include "support/e2e_names.hpp"
#include "support/run.hpp"

namespace {

using namespace testsupport::e2e;

const std::string kUsage = "Usage: tarnwick evidence validate <book-root> <dossier.json> <receipt.json>\n";

class EvidenceCommand : public ::testing::Test {
 protected:
  testsupport::TempDir home;
  testsupport::TempDir work;
  std::string book = work.path() + "/book";
  std::string dossier = work.path() + "/dossier.json";
  std::string receipt = work.path() + "/receipt.json";

  void SetUp() override {
    fs::create_directories(book + "/sources");
    testsupport::write_file(book + "/sources/s1.txt", "one\n");
    testsupport::write_file(book + "/sources/s2.txt", "two\n");
  }

  // A dossier that passes every rule, with these stored copies for its sources.
  static std::string dossier_text(const std::vector<std::string>& refs = {"sources/s1.txt",
                                                                          "sources/s2.txt"}) {
    json::array sources;
    for (std::size_t i = 0; i < refs.size(); ++i)
      sources.push_back(json::object{{"source_id", "s" + std::to_string(i + 1)},
                                     {"locator", "https://a.example/" + std::to_string(i)},
                                     {"authority_class", i == 0 ? "primary" : "secondary"},
                                     {"retrieved_at", "2026-01-01"},
                                     {"artifact_ref", refs[i]}});
    json::object d{{"contract_id", "ostrane.evidence-dossier.v1"},
                   {"task_id", "t-1"},
                   {"question", "Why?"},
                   {"policy", json::object{{"minimum_sources", 1},
                                           {"minimum_primary_sources", 1},
                                           {"minimum_evidence_per_claim", 1},
                                           {"require_open_questions", false}}},
                   {"sources", sources},
                   {"claims", json::array{json::object{{"claim_id", "c1"},
                                                       {"statement", "S."},
                                                       {"source_ids", json::array{"s1"}},
                                                       {"confidence", "high"}}}},
                   {"open_questions", json::array{}},
                   {"output_artifacts", json::array{"report/final.md"}}};
    return json::write(d);
  }

  RunResult validate(const std::vector<std::string>& args) const {
    RunOptions o;
    o.env["HOME"] = home.path();
    o.env["CI"] = std::nullopt;
    o.cwd = work.path();
    std::vector<std::string> all = {"evidence"};
    all.insert(all.end(), args.begin(), args.end());
    return testsupport::run_tarnwick(all, o);
  }
  RunResult validate() const { return validate({"validate", book, dossier, receipt}); }

  // The receipt's blockers; the status and the verdict line on standard error agree with them.
  json::value blockers_of(const RunResult& r) const {
    json::value blockers = json::parse(testsupport::read_file(receipt)).at("blockers");
    const bool accepted = blockers.as_array().empty();
    EXPECT_EQ(r.status, accepted ? 0 : 1) << r.out;
    EXPECT_EQ(r.err.rfind(accepted ? "Evidence dossier accepted\n" : "Evidence dossier rejected: ", 0), 0U)
        << r.err;
    return blockers;
  }
};

TEST_F(EvidenceCommand, UsageLineWritesNothing) {
  testsupport::write_file(dossier, dossier_text());
  // The usage when asked for; a missing, extra or unknown word is refused by name with status 1.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string first_line;
  };
  const Case cases[] = {
      {{}, 0, kUsage},
      {{"validate", "--help"}, 0, kUsage},
      {{"validate", book}, 1, "tarnwick evidence validate needs a dossier file"},
      {{"validate", book, dossier}, 1, "tarnwick evidence validate needs a receipt file"},
      {{"validate", book, dossier, receipt, "x"}, 1, "Unexpected argument x for tarnwick evidence validate"},
      {{"check", book, dossier, receipt}, 1, "Unknown command check for tarnwick evidence"},
  };
  for (const auto& c : cases) {
    RunResult r = validate(c.args);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_EQ(r.out.rfind(c.first_line, 0), 0U) << r.out;
  }
  EXPECT_FALSE(fs::exists(receipt));
}

TEST_F(EvidenceCommand, FailureLinesExitOneAndKeepTheReceipt) {
  testsupport::write_file(receipt, "earlier\n");
  struct Case {
    std::optional<std::string> dossier;  // nothing: no file
    std::string line;
  };
  const Case cases[] = {
      {std::nullopt, "Tarnwick evidence read failed: "},
      // Read as text allows: bytes that are not UTF-8 stand as U+FFFD, which is no JSON.
      {std::string("\xff\xfe"),
       "Tarnwick evidence parse failed: Invalid character '\xEF\xBF\xBD' at line 1, column 1"},
      {std::string("{"), "Tarnwick evidence parse failed: Unexpected end of file"},
      {std::string(""), "Tarnwick evidence parse failed: Unexpected end of file"},
      {std::string("{\"a\":\t\"\xc3\xa9\" \x01}"),
       "Tarnwick evidence parse failed: Invalid character '\\u{1}' at line 1, column 11"},
      {std::string("[1, -x]"), "Tarnwick evidence parse failed: Invalid number - at line 1, column 5"},
      {std::string("[]"), "Tarnwick evidence contract failed: expected a JSON object"},
      {std::string(R"({"task_id":"t"})"), "Tarnwick evidence contract failed: missing member sources"},
  };
  for (const auto& c : cases) {
    fs::remove(dossier);
    if (c.dossier) testsupport::write_file(dossier, *c.dossier);
    RunResult r = validate();
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.out.rfind(c.line, 0), 0U) << r.out;
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
    if (!c.dossier) EXPECT_NE(r.out.find("dossier.json"), std::string::npos) << r.out;
  }
  // Nesting beyond the reader's limit is a parse failure, not a crash.
  testsupport::write_file(dossier, std::string(100000, '['));
  RunResult deep = validate();
  EXPECT_EQ(deep.status, 1);
  EXPECT_EQ(deep.out.rfind("Tarnwick evidence parse failed: ", 0), 0U) << deep.out;
  EXPECT_EQ(testsupport::read_file(receipt), "earlier\n");
}

TEST_F(EvidenceCommand, AcceptedReceiptIsPrintedAndWritten) {
  testsupport::write_file(dossier, dossier_text());
  RunResult r = validate();
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string expected =
      "{\n"
      "  \"contract_id\": \"ostrane.evidence-quality-receipt.v1\",\n"
      "  \"task_id\": \"t-1\",\n"
      "  \"accepted\": true,\n"
      "  \"source_count\": 2,\n"
      "  \"primary_source_count\": 1,\n"
      "  \"claim_count\": 1,\n"
      "  \"blockers\": [],\n"
      "  \"output_artifacts\": [\n"
      "    \"report/final.md\"\n"
      "  ]\n"
      "}\n";
  EXPECT_EQ(r.out, expected + "\n");
  EXPECT_EQ(r.err, "Evidence dossier accepted\n");
  EXPECT_EQ(testsupport::read_file(receipt), expected);
  struct stat st{};
  ASSERT_EQ(::stat(receipt.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777U, 0644U);

  // A book root with a trailing "/" (and surrounding blanks) gives the same receipt; a rejected dossier's
  // shorter receipt replaces the file whole and still exits 0.
  EXPECT_EQ(validate({"validate", " " + book + "/\t", dossier, receipt}).out, expected + "\n");
  testsupport::write_file(dossier, dossier_text({"sources/s1.txt"}));
  r = validate();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(json::parse(testsupport::read_file(receipt)).at("source_count"), 1);
}

TEST_F(EvidenceCommand, StoredCopiesMustStayInTheBook) {
  testsupport::TempDir outside;
  testsupport::write_file(outside.file("secret.txt"), "x");
  fs::create_symlink(outside.file("secret.txt"), book + "/sources/out.txt");
  fs::create_symlink(book + "/sources/none.txt", book + "/sources/dangling.txt");
  fs::create_symlink("s1.txt", book + "/sources/in.txt");
  fs::create_directories(book + "/.../x");
  testsupport::write_file(book + "/.../x/f", "f");
  struct Case {
    std::string ref;
    std::string blocker;  // empty: the source passes
  };
  const Case cases[] = {
      {"../x", "must stay relative to the evidence book"},
      {"sources/../sources/s1.txt", "must stay relative to the evidence book"},
      {book + "/sources/s1.txt", "must stay relative to the evidence book"},
      {"sources\\..\\..\\x", "must stay relative to the evidence book"},
      {"sources/out.txt", "resolves outside the evidence book"},
      {"sources/dangling.txt", "does not exist"},
      {"sources/missing.txt", "does not exist"},
      {"sources/in.txt", ""},
      {".../x/f", ""},
      {"./sources/s1.txt", ""},
      {".", ""},
  };
  for (const auto& c : cases) {
    testsupport::write_file(dossier, dossier_text({"sources/s1.txt", c.ref}));
    json::value blockers = blockers_of(validate());
    if (c.blocker.empty())
      EXPECT_EQ(blockers, json::array()) << c.ref;
    else
      EXPECT_EQ(blockers, json::array{json::value("source s2 artifact_ref " + c.blocker)}) << c.ref;
  }
  // Book messages follow the content rules', in the dossier's order; a blank reference gets only the content
  // rule's message.
  testsupport::write_file(dossier, dossier_text({"../a", " ", "sources/gone"}));
  EXPECT_EQ(blockers_of(validate()),
            json::parse(R"(["source records require identity, locator, retrieval time, and artifact",
              "source s1 artifact_ref must stay relative to the evidence book",
              "source s3 artifact_ref does not exist"])"));
  // A missing or blank book root examines no source.
  testsupport::write_file(dossier, dossier_text({"../a"}));
  for (const std::string& root : {work.path() + "/nobook", std::string("  ")}) {
    EXPECT_EQ(blockers_of(validate({"validate", root, dossier, receipt})),
              json::array{"evidence book root does not exist"});
  }
}

TEST_F(EvidenceCommand, ErrorsOfTheFileSystem) {
  testsupport::write_file(dossier, dossier_text());
  // A receipt in a directory that does not exist.
  RunResult r = validate({"validate", book, dossier, work.path() + "/no/receipt.json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind("Tarnwick evidence write failed: ", 0), 0U) << r.out;
  // A book root that is a regular file: the first source's existence test fails with ENOTDIR and leaves
  // the command.
  r = validate({"validate", book + "/sources/s1.txt", dossier, receipt});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind("Tarnwick evidence", 0), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Not a directory"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(receipt));
}

// A symbolic link planted at the receipt's path is replaced by the receipt itself: the file it pointed to
// (here one outside the work directory, and a dangling name) is neither written nor created.
TEST_F(EvidenceCommand, APlantedLinkAtTheReceiptIsReplacedNotFollowed) {
  testsupport::write_file(dossier, dossier_text());
  testsupport::TempDir outside;
  testsupport::write_file(outside.file("victim.txt"), "victim\n");
  struct Case {
    std::string target;
    bool exists;
  } cases[] = {{outside.file("victim.txt"), true}, {outside.file("created.txt"), false}};
  for (const auto& c : cases) {
    fs::remove(receipt);
    fs::create_symlink(c.target, receipt);
    RunResult r = validate();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(fs::is_symlink(receipt)) << c.target;
    EXPECT_EQ(json::parse(testsupport::read_file(receipt)).at("accepted"), json::value(true));
    EXPECT_EQ(fs::exists(c.target), c.exists) << c.target;
  }
  EXPECT_EQ(testsupport::read_file(outside.file("victim.txt")), "victim\n");
}

}  // namespace
