/*
 * Checks the extraction chain first against a scripted runner, which plays the outside programs by
 * writing their output files, and then against real programs on a small generated PDF. The
 * scripted tests compare the note, the presence of a text path, the joined OCR text and the last
 * call made. The last test needs pdftotext, and a /usr/bin/python3 that can import pypdf.
 */
#include "internal/pdf_ocr/pdf_ocr.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "support/pdf.hpp"
#include "support/run.hpp"

// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace internal::pdf_ocr {
namespace {

namespace fs = std::filesystem;
using platform::block_on;
using testsupport::TempDir;

// A runner that answers each program from a script: "missing" (cannot start), a status, and files it writes.
struct Scripted {
  struct Step {
    int status = 0;
    bool missing = false;
    std::map<std::string, std::string> writes;  // path -> content, written before answering
  };
  // A program with no entry here answers as if it could not start, so a case lists just the
  // programs it needs.
  std::map<std::string, Step> programs;
  std::vector<std::string> calls;
  // The lambda holds `this`, so the Scripted object has to outlive the runner and the extraction
  // that uses it.
  Runner runner() {
    return [this](std::string program, std::vector<std::string> args,
                  std::optional<std::string>) -> platform::Task<RunResult> {
      std::string call = program;
      // An argument with a line feed, such as the pypdf script, is recorded as "<script>" to keep
      // calls on one line.
      for (const auto& a : args)
        call += " " + (a.find('\n') != std::string::npos ? std::string("<script>") : a);
      calls.push_back(call);
      auto it = programs.find(program);
      if (it == programs.end() || it->second.missing)
        co_return RunResult(std::string("cannot start ") + program);
      // Files are written whatever the status, and before the answer, because the extraction looks
      // for them as soon as the runner returns.
      for (const auto& [path, content] : it->second.writes) testsupport::write_file(path, content);
      trelmont::spawn::CompletedProcess done;
      done.status = it->second.status;
      co_return RunResult(done);
    };
  }
};

TEST(PdfOcr, MethodOrderAndNotes) {
  TempDir t;
  // `ocr` has to equal the directory the extraction builds from its work directory, or the
  // scripted page images would not be found.
  std::string pdf = t.file("a.pdf"), txt = t.file("a.txt"), ocr = t.path() + "/ocr-pages";
  const std::string& work = t.path();
  struct Case {
    const char* name;
    std::map<std::string, Scripted::Step> programs;
    std::optional<std::string> note;
    bool text;
  };
  // Each case stops the chain at a different point. In "no pdftoppm" python3 succeeds but writes
  // only "  \n", so the chain moves on to pdftoppm, which has no entry and fails to start.
  std::vector<Case> cases = {
      {"pdftotext wins", {{"pdftotext", {0, false, {{txt, ""}}}}}, "Extracted text with pdftotext", true},
      {"pypdf after a missing pdftotext",
       {{"python3", {0, false, {{txt, "hello"}}}}},
       "Extracted text with pypdf",
       true},
      {"no pdftoppm",
       {{"python3", {0, false, {{txt, "  \n"}}}}},
       "PDF remained binary: install pdftotext, Python+pypdf, or pdftoppm+tesseract to extract text",
       false},
      {"no images",
       {{"pdftoppm", {0, false, {}}}},
       "PDF OCR could not run because pdftoppm produced no page images",
       false},
      {"blank pages",
       {{"pdftoppm", {0, false, {{ocr + "/page-1.png", "png"}}}},
        {"tesseract", {0, false, {{ocr + "/page-1.txt", " "}}}}},
       "PDF OCR could not extract readable text with tesseract",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one directory: an a.txt or page image left by an earlier case could pass for
    // this one's output.
    fs::remove_all(ocr);
    fs::remove(txt);
    Scripted s;
    s.programs = c.programs;
    auto r = block_on(extract_text_from_pdf(pdf, txt, work, s.runner()));
    EXPECT_EQ(r.note, c.note);
    EXPECT_EQ(r.text_path.has_value(), c.text);
  }
}

TEST(PdfOcr, OcrPagesInPageOrder) {
  TempDir t;
  std::string txt = t.file("a.txt"), ocr = t.path() + "/ocr-pages";
  Scripted s;
  // Byte order would put page-10 before page-2, so the expected text shows that pages follow their
  // numbers. notes.PNG must be left out for its upper-case ending.
  s.programs["pdftoppm"] = {
      0, false, {{ocr + "/page-2.png", "x"}, {ocr + "/page-10.png", "x"}, {ocr + "/notes.PNG", "x"}}};
  s.programs["tesseract"] = {
      0, false, {{ocr + "/page-2.txt", "  second page\n\n"}, {ocr + "/page-10.txt", "tenth"}}};
  auto r = block_on(extract_text_from_pdf(t.file("a.pdf"), txt, t.path(), s.runner()));
  EXPECT_EQ(r.note, "Extracted text with OCR (pdftoppm + tesseract)");
  // Only trailing whitespace is trimmed: "  second page\n\n" keeps its two leading spaces.
  EXPECT_EQ(testsupport::read_file(txt), "## page-2.png\n\n  second page\n\n## page-10.png\n\ntenth\n");
  EXPECT_EQ(s.calls.back(), "tesseract " + ocr + "/page-10.png " + ocr + "/page-10");
}

TEST(PdfOcr, RealProgramsReadAGeneratedPdf) {
  TempDir t;
  testsupport::write_file(t.file("doc.pdf"), testsupport::make_pdf({"Hello PDF world"}));
  auto r = block_on(extract_text_from_pdf(t.file("doc.pdf"), t.file("doc.txt"), t.path(), run_process));
  // Stops here when no text came out, showing the note, since the next checks read the file.
  ASSERT_TRUE(r.text_path) << r.note.value_or("");
  EXPECT_EQ(r.note, "Extracted text with pdftotext");
  EXPECT_NE(testsupport::read_file(t.file("doc.txt")).find("Hello PDF world"), std::string::npos);
  // The same document through pypdf, as the second method runs it.
  auto py = block_on(run_process("/usr/bin/python3",
                                 {"-c", pypdf_script, t.file("doc.pdf"), t.file("py.txt")}, std::nullopt));
  // std::get throws if python3 could not be run, as the variant then holds the error text.
  ASSERT_EQ(std::get<trelmont::spawn::CompletedProcess>(py).status, 0);
  EXPECT_NE(testsupport::read_file(t.file("py.txt")).find("Hello PDF world"), std::string::npos);
  // Pins the script's exact length, so an edit to pypdf_script that changes its size must update
  // this number too.
  EXPECT_EQ(std::string(pypdf_script).size(), 224u);
}

}  // namespace
}  // namespace internal::pdf_ocr
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
