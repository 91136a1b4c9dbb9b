// `tarnwick exec --prompt-file` reads the file the user named as given, a pipe (/dev/stdin) too, but never
// past the prompt bound: a device that never ends (/dev/zero) ends the command at once with one line naming
// it, in an address space a whole read would overrun, and the model is never asked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/chat_stream.hpp"
#include "support/e2e_names.hpp"
#include "support/provider_env.hpp"
#include "trelmont/fsx/read_bounds.hpp"

// The test body is a lambda coroutine handed to with_fake_server, which owns and awaits it while it runs
// (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines,cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace prompt_file_e2e {
namespace {

using namespace testsupport::e2e;

TEST(PromptFile, APipeIsReadAndADeviceThatNeverEndsStopsAtTheBound) {
  support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    TempDir home, work;
    testsupport::write_fake_providers(home.path(), s.url() + "/v1");
    s.set_default(testsupport::text_reply("prompt answered"));
    const std::string larger =
        "larger than " + std::to_string(trelmont::fsx::bounds::kPromptFileBytes) + " bytes";
    struct Case {
      std::string file;
      std::string input;  // the command's standard input
      int status;
      std::string said;  // what its output or the model's request holds
    };
    const std::vector<Case> cases = {
        {"/dev/stdin", "PMARK prompt from a pipe", 0, "PMARK prompt from a pipe"},
        {"/dev/zero", "", 1, "'/dev/zero'"},
    };
    for (const auto& c : cases) {
      RunOptions o = testsupport::home_options(home.path(), work.path());
      o.input = c.input;
      o.timeout_ms = 60000;
      std::vector<std::string> argv{
          testsupport::tarnwick_bin(), "exec", "-m", "fake/m", "--prompt-file", c.file};
      if (!testsupport::kAddressSanitizer) argv.insert(argv.begin(), {"prlimit", "--as=1073741824"});
      const std::size_t before = s.requests().size();
      auto r = co_await platform::run_blocking([&] { return testsupport::run(argv, o); });
      const std::string said = r.out + r.err + s.bodies_from(before);
      EXPECT_EQ(r.status, c.status) << c.file << "\n" << r.out << r.err;
      EXPECT_NE(said.find(c.said), std::string::npos) << c.file << "\n" << r.out << r.err;
      if (c.status != 0) {
        EXPECT_NE((r.out + r.err).find(larger), std::string::npos) << c.file << "\n" << r.out << r.err;
        EXPECT_EQ(s.requests().size(), before) << c.file << ": the model was asked";
      }
    }
  });
}

}  // namespace
}  // namespace prompt_file_e2e

// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines,cppcoreguidelines-avoid-reference-coroutine-parameters)
