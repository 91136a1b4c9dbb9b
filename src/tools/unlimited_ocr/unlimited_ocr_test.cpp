/*
 * Runs the tool end to end against a fake infer.py in a temporary directory, and tests the
 * argument readers directly. Checkout prepares the files, the environment variable and the
 * process-wide settings, and its run method returns either the result's JSON or the error message
 * as one string. The tests therefore compare text, in full for a successful run and by prefix for
 * failures. The successful runs need a real Python at /usr/bin/python3 and, for the bare name, a
 * python3 on PATH.
 */
#include "tools/unlimited_ocr/unlimited_ocr.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "support/run.hpp"
#include "tool/tool.hpp"
#include "tools/test_support.hpp"

namespace tools::unlimited_ocr {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using testsupport::TempDir;

// A checkout with a fake infer.py that prints its arguments, or fails or sleeps when told by --mode.
struct Checkout {
  // Its path serves as the tool's working directory, so relative arguments such as "doc.pdf" and
  // "ocr" resolve inside it.
  TempDir dir;
  Checkout() {
    fs::create_directories(dir.path() + "/ocr");
    testsupport::write_file(dir.path() + "/ocr/infer.py",
                            "import sys, time\n"
                            "args = sys.argv[1:]\n"
                            "if 'fail' in args: print('bad page', file=sys.stderr); sys.exit(2)\n"
                            "if 'sleep' in args: time.sleep(30)\n"
                            "print(' '.join(args))\n");
    testsupport::write_file(dir.path() + "/doc.pdf", "%PDF-1.4\n");
    // A value inherited from the surrounding environment would supply a script location and break
    // the "not configured" case.
    unsetenv("UNLIMITED_OCR_ROOT");
    // Lets the tests name this path in a call; without the setting, interpreter_for refuses
    // anything but bare names.
    settings().python = "/usr/bin/python3";
  }
  // The settings outlive the fixture, so they are reset to keep this interpreter from leaking into
  // later tests.
  ~Checkout() { settings() = {}; }
  std::string run(const std::string& args) const {
    return testing::result_or_message(create(dir.path()), args);
  }
};

TEST(UnlimitedOcr, RunsTheScriptWithResolvedPaths) {
  Checkout c;
  std::string d = c.dir.path();
  // The empty string and the 3 in extra_args are dropped by the reader, so just --dpi and it's
  // reach the script.
  std::string out = c.run(R"({"pdf_path":"doc.pdf","unlimited_ocr_root":"ocr","python":"/usr/bin/python3",)"
                          R"("extra_args":["--dpi", "", 3, "it's"]})");
  std::string command = "'/usr/bin/python3' '" + d + "/ocr/infer.py' '--pdf' '" + d +
                        "/doc.pdf' '--output_dir' '" + d + "/raw/extracted' '--dpi' 'it'\\''s'";
  // The expected stdout shows it's without shell quoting, as the script received the raw word,
  // while the command member holds the quoted form. json::write escapes the backslash that this
  // quoting adds.
  EXPECT_EQ(out, R"({"ocr_engine":"unlimited-ocr","pdf_path":")" + d + R"(/doc.pdf","output_dir":")" + d +
                     R"(/raw/extracted","infer_script":")" + d + R"(/ocr/infer.py","command":)" +
                     json::write(json::value(command)) + R"(,"status":0,"stdout":"--pdf )" + d +
                     R"(/doc.pdf --output_dir )" + d + R"(/raw/extracted --dpi it's\n","stderr":""})");
  // The fixture never creates this directory and the fake script writes no files, so its presence
  // shows that the tool made it.
  EXPECT_TRUE(fs::is_directory(d + "/raw/extracted"));
}

TEST(UnlimitedOcr, Failures) {
  Checkout c;
  std::string d = c.dir.path();
  struct Case {
    std::string args, start;
  };
  // The cases follow the order of the tool's checks, and each input passes the checks before the
  // one it targets. " doc.pdf" keeps its leading space and so names no file, "ocr" is a directory
  // rather than a regular file, and 0.5 truncates to 0.
  const Case cases[] = {
      {R"({"pdf_path":"  "})", "Error: 'pdf_path' parameter is required"},
      {R"({"pdf_path":7})", "Error: 'pdf_path' parameter is required"},
      {R"({"pdf_path":" doc.pdf"})", "PDF not found: " + d + "/ doc.pdf"},
      {R"({"pdf_path":"ocr"})", "PDF not found: " + d + "/ocr"},
      {R"({"pdf_path":"doc.pdf"})",
       "Unlimited-OCR is not configured. Set UNLIMITED_OCR_ROOT, pass unlimited_ocr_root, or pass "
       "infer_script."},
      {R"({"pdf_path":"doc.pdf","infer_script":"ocr/other.py"})",
       "Unlimited-OCR infer.py not found: " + d + "/ocr/other.py"},
      {R"({"pdf_path":"doc.pdf","unlimited_ocr_root":"ocr","timeout_ms":0.5})",
       "'timeout_ms' must be a positive integer"},
      {R"({"pdf_path":"doc.pdf","unlimited_ocr_root":"ocr","python":"sh"})",
       "'python' must name a Python interpreter"},
      // Interpreters given by path run only when they are the configured one.
      {R"({"pdf_path":"doc.pdf","unlimited_ocr_root":"ocr","python":"/nonexistent/python3"})",
       "'python' must name a Python interpreter"},
      {R"({"pdf_path":"doc.pdf","unlimited_ocr_root":"ocr","python":"./python3"})",
       "'python' must name a Python interpreter"},
      {R"({"pdf_path":"doc.pdf","unlimited_ocr_root":"ocr","python":"bin/python3.11"})",
       "'python' must name a Python interpreter"},
      {R"({"pdf_path":"doc.pdf","unlimited_ocr_root":"ocr","python":"/usr/bin/python3","extra_args":["fail"]})",
       "Unlimited-OCR exited with status 2.\nCommand: '/usr/bin/python3' "},
      {R"({"pdf_path":"doc.pdf","unlimited_ocr_root":"ocr","python":"/usr/bin/python3","extra_args":["sleep"],"timeout_ms":300})",
       "Unlimited-OCR timed out after 300 ms.\nSTDOUT:\n"},
  };
  for (const auto& k : cases) {
    std::string m = c.run(k.args);
    // rfind with position 0 can match only at the start, which makes this a prefix test. The rest
    // of some messages holds captured output or paths that the table leaves out.
    EXPECT_EQ(m.rfind(k.start, 0), 0u) << k.args << "\n" << m;
  }
  // Index 11 is the "fail" case, so a row inserted above it shifts this number. The prefix in the
  // table ends before the captured stderr, which is checked here.
  EXPECT_NE(c.run(cases[11].args).find("STDERR:\nbad page\n"), std::string::npos);
  // Set only after the table has run, because the "not configured" case needs it unset. The
  // relative value also shows that the variable is resolved against the working directory.
  setenv("UNLIMITED_OCR_ROOT", "ocr", 1);
  EXPECT_NE(c.run(R"({"pdf_path":"doc.pdf","python":"/usr/bin/python3"})").find("\"status\":0"),
            std::string::npos);
  unsetenv("UNLIMITED_OCR_ROOT");
}

// An executable named python3 planted in the workspace never runs; the configured interpreter and the
// bare names from PATH do.
TEST(UnlimitedOcr, InterpreterIsABareNameOrTheConfiguredOne) {
  Checkout c;
  std::string d = c.dir.path();
  // The planted program leaves a marker file if it runs, so execution can be detected even when
  // the message looks right.
  testsupport::write_file(d + "/python3", "#!/bin/sh\ntouch " + d + "/planted-ran\n");
  // Without the execute permission the file could not be started at all, and the missing marker
  // would prove nothing.
  fs::permissions(d + "/python3", fs::perms::owner_all);
  // Three paths to the planted file, all containing a slash and ending in python3: the refusal
  // must not depend on how the path is written.
  for (const std::string& path :
       {d + "/python3", std::string("./python3"), std::string("python3/../python3")}) {
    std::string m = c.run(R"({"pdf_path":"doc.pdf","unlimited_ocr_root":"ocr","python":")" + path + R"("})");
    EXPECT_EQ(m.rfind("'python' must name a Python interpreter", 0), 0u) << path << ": " << m;
  }
  EXPECT_FALSE(fs::exists(d + "/planted-ran"));
  std::string configured = c.run(R"({"pdf_path":"doc.pdf","unlimited_ocr_root":"ocr"})");
  EXPECT_NE(configured.find(R"("command":"'/usr/bin/python3' )"), std::string::npos) << configured;
  // With no configured interpreter, a call that names none falls back to the bare python3.
  settings().python.reset();
  std::string bare = c.run(R"({"pdf_path":"doc.pdf","unlimited_ocr_root":"ocr"})");
  EXPECT_NE(bare.find(R"("command":"'python3' )"), std::string::npos) << bare;
  EXPECT_NE(bare.find(R"("status":0)"), std::string::npos) << bare;
  // The same path would be accepted while configured; once the setting is cleared it is refused
  // like any other path.
  EXPECT_EQ(c.run(R"({"pdf_path":"doc.pdf","unlimited_ocr_root":"ocr","python":"/usr/bin/python3"})")
                .rfind("'python' must name a Python interpreter", 0),
            0u);
  // Checked again because the bare python3 has now run while the planted file of that name was
  // still in the tool's working directory.
  EXPECT_FALSE(fs::exists(d + "/planted-ran"));
}

TEST(UnlimitedOcr, ArgumentReadersAndSchema) {
  // Each member exercises one edge: truncation, clamping, a negative fraction, kept spaces, a
  // blank string, and a list with elements to skip.
  auto args = json::parse(R"({"n":1.9,"big":1e12,"neg":-0.5,"s":"  x ","b":" ","list":["a"," ",2,"b"]})");
  EXPECT_EQ(json_number_arg(args, "n"), 1);
  EXPECT_EQ(json_number_arg(args, "big"), 2147483647);
  EXPECT_EQ(json_number_arg(args, "neg"), 0);
  EXPECT_EQ(json_string_arg(args, "s"), "  x ");
  EXPECT_FALSE(json_string_arg(args, "b"));
  EXPECT_EQ(json_string_array_arg(args, "list"), (std::vector<std::string>{"a", "b"}));
  for (const char* ok : {"python", "python3", "python3.11"}) EXPECT_TRUE(is_python_name(ok)) << ok;
  // "python3." lacks the minor version, and "python3.x" has a non-digit after the dot.
  for (const char* bad : {"python3.", "python2", "sh", "python3.x"}) EXPECT_FALSE(is_python_name(bad)) << bad;
  EXPECT_EQ(
      json::write(schema().at("properties").at("extra_args")),
      R"({"type":"array","items":{"type":"string"},"description":"Additional arguments passed after --pdf and --output_dir.","default":[]})");
}

}  // namespace
}  // namespace tools::unlimited_ocr
