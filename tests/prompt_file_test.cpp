// `tarnwick exec --prompt-file` reads the file the user named as given, a pipe (/dev/stdin) too, but never
// past the prompt bound: a device that never ends (/dev/zero) ends the command at once with one line naming
// it, in an address space a whole read would overrun, and the model is never asked. Its text is decoded by
// its byte-order mark, as editors save it.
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

// The bytes `text` (UTF-8) as UTF-16 with its byte-order mark, little- or big-endian.
std::string utf16(const std::u16string& text, bool little) {
  std::string out = little ? "\xFF\xFE" : "\xFE\xFF";
  for (char16_t unit : text) {
    const char low = static_cast<char>(unit & 0xFF), high = static_cast<char>(unit >> 8);
    out += little ? std::string{low, high} : std::string{high, low};
  }
  return out;
}

// The text of the last user message of a request the model was sent: the prompt, on the first request.
std::string last_user_text(const std::string& body) {
  const json::value request = json::parse(body);
  std::string text;
  for (const auto& m : request.at("messages").as_array()) {
    if (m.at("role") != "user") continue;
    text.clear();
    const auto& content = m.at("content");
    if (content.is_string()) text = content.as_string();
    if (content.is_array())
      for (const auto& part : content.as_array())
        if (part.at("type") == "text") text += part.at("text").as_string();
  }
  return text;
}

// A prompt file as editors save it: UTF-16 with its byte-order mark (either order), or UTF-8 after one, is
// sent as its text, the mark left out; one that cannot be decoded whole (a last odd byte, a lone surrogate,
// a byte that is not UTF-8) is sent with U+FFFD where it cannot be and named in one line on standard error.
TEST(PromptFile, UnicodeEncodingsAreDecodedByTheirByteOrderMark) {
  support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    TempDir home, work;
    testsupport::write_fake_providers(home.path(), s.url() + "/v1");
    s.set_default(testsupport::text_reply("prompt answered"));
    const std::u16string text = u"PMARK caf\u00E9 \U0001F600";
    const std::string sent_text = "PMARK caf\xC3\xA9 \xF0\x9F\x98\x80";
    struct Case {
      const char* name;
      std::string bytes;
      std::string sent;     // the user message's text
      std::string warning;  // the line on standard error after the file's name; empty: none
    };
    const std::vector<Case> cases = {
        {"UTF-16 little-endian", utf16(text, true), sent_text, ""},
        {"UTF-16 big-endian", utf16(text, false), sent_text, ""},
        {"UTF-8 after a byte-order mark", "\xEF\xBB\xBF" + sent_text, sent_text, ""},
        {"UTF-16 with an odd last byte", utf16(u"PMARK x", true) + "A", "PMARK x\uFFFD",
         " is not valid UTF-16 (an odd number of bytes: the last one is cut)"},
        {"UTF-16 with a lone surrogate",
         utf16(u"PMARK ", true) + std::string("\x00\xD8", 2) + utf16(u"z", true).substr(2), "PMARK \uFFFDz",
         " is not valid UTF-16 (a lone surrogate at offset 14)"},
        {"Latin-1", "PMARK caf\xE9", "PMARK caf\uFFFD", " is not valid UTF-8 (the byte at offset 9)"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      testsupport::write_file(work.file("prompt.txt"), c.bytes);
      RunOptions o = testsupport::home_options(home.path(), work.path());
      fs::remove(work.file("logs.jsonl"));
      const std::size_t before = s.requests().size();
      auto r = co_await platform::run_blocking([&] {
        return testsupport::run(
            {testsupport::tarnwick_bin(), "exec", "-m", "fake/m", "--prompt-file", "prompt.txt"}, o);
      });
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      if (s.requests().size() <= before) {
        ADD_FAILURE() << "the model was not asked\n" << r.out << r.err;
        continue;
      }
      EXPECT_EQ(last_user_text(s.requests()[before].body), c.sent);
      const std::string warning =
          c.warning.empty()
              ? std::string()
              : "warning: 'prompt.txt'" + c.warning + "; it is sent with U+FFFD where it cannot be decoded\n";
      EXPECT_EQ(r.err.find("warning: 'prompt.txt'") != std::string::npos, !warning.empty()) << r.err;
      if (!warning.empty()) EXPECT_NE(r.err.find(warning), std::string::npos) << r.err;
    }
  });
}

}  // namespace
}  // namespace prompt_file_e2e

// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines,cppcoreguidelines-avoid-reference-coroutine-parameters)
