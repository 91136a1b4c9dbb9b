/*
 * Checks the gateway client's parsers against tables of input and expected text, and its discovery
 * against status files written to a workspace. The tables render a failure into the same string as
 * a result, so one comparison covers both outcomes. The discovery test runs the lookup coroutines
 * to completion and depends on what the status file holds at each step, so its order matters.
 */
#include "plugin/portavel/portavel.hpp"

#include <gtest/gtest.h>

#include "model/test_env.hpp"

namespace plugin::portavel {
namespace {

using platform::block_on;
namespace pj = platform::json;

// Renders a parse result as one text, such as "[a by o 1000]". An absent owner or context window
// leaves no trace, so a bare "[b]" also shows that both are unset.
std::string catalogue(const std::string& json) {
  auto r = portavel_models_from_json(pj::parse(json));
  if (!r.is_ok()) return "error: " + r.error();
  std::string out;
  for (const auto& m : r.value()) {
    out += "[" + m.id;
    if (m.owned_by) out += " by " + *m.owned_by;
    if (m.context_window) out += " " + std::to_string(*m.context_window);
    out += "]";
  }
  return out;
}

// A "models" field wins over "data" even when null, and a "models" object is read in document
// order, so z before y gives a, b. One bad entry fails the whole catalogue; duplicate ids are
// kept. Context windows are cut toward zero and clamped to 32 bits: -5.5 gives -5, 3000000000
// gives 2147483647, and the text "128000" counts as absent.
TEST(PortavelCatalogue, ShapesAndErrors) {
  struct Case {
    std::string json, result;
  } cases[] = {
      {R"([{"id":"a"},{"id":"b"}])", "[a][b]"},
      {R"({"data":[{"id":"a"},{"id":"b"}]})", "[a][b]"},
      {R"({"models":[{"id":"a"},{"id":"b"}]})", "[a][b]"},
      {R"({"models":{"z":{"id":"a"},"y":{"id":"b"}}})", "[a][b]"},
      {R"({"models":null,"data":[{"id":"a"}]})", "error: portavel models field is not an array or object"},
      {R"({"data":{}})", "error: portavel data field is not an array"},
      {R"({})", "error: portavel models response has no models"},
      {R"("x")", "error: portavel models response is not an object or array"},
      {R"([])", ""},
      {R"({"data":[]})", ""},
      {R"([{"id":"a"},5])", "error: portavel model entry is not an object"},
      {R"([{"owned_by":"x"}])", "error: portavel model entry has no id"},
      {R"([{"slug":"s"}])", "[s]"},
      {R"([{"id":"  ","name":"n","slug":null}])", "[n]"},
      {R"([{"id":" a ","owned_by":"o"}])", "[ a  by o]"},
      {R"([{"id":"a","context_window":1000.9},{"id":"b","context_window":-5.5}])", "[a 1000][b -5]"},
      {R"([{"id":"a","context_window":3000000000},{"id":"b","context_window":"128000"}])",
       "[a 2147483647][b]"},
      {R"([{"id":"a"},{"id":"a","context_window":1}])", "[a][a 1]"},
  };
  for (const auto& c : cases) EXPECT_EQ(catalogue(c.json), c.result) << c.json;
}

// An absent path becomes "/", while query and fragment stay in the path. The doubled slash is
// kept; it arises when a base URL ending in "/" is joined with "/health".
TEST(PortavelUrl, Splitting) {
  struct Case {
    std::string url, result;
  } cases[] = {
      {"127.0.0.1:15721/v1/models", "error: invalid URL: missing scheme"},
      {"http:///v1", "error: invalid URL: missing authority"},
      {"http://", "error: invalid URL: missing authority"},
      {"http://127.0.0.1:15721", "http://127.0.0.1:15721 /"},
      {"http://h:1/a/b?q=1#f", "http://h:1 /a/b?q=1#f"},
      {"http://h//health", "http://h //health"},
  };
  for (const auto& c : cases) {
    auto r = portavel_http_parts(c.url);
    EXPECT_EQ(r.is_ok() ? r.value().first + " " + r.value().second : "error: " + r.error(), c.result)
        << c.url;
  }
}

TEST(PortavelUrl, LoopbackHosts) {
  for (const char* url : {"http://127.0.0.1:15721", "http://127.1.2.3:1/x", "http://localhost:80",
                          "http://[::1]:9", "https://127.0.0.1"})
    EXPECT_TRUE(is_loopback_base_url(url)) << url;
  for (const char* url : {"http://10.0.0.1:15721", "http://127.0.0.1.evil.com", "http://user@127.0.0.1",
                          "http://localhost.example", "ftp://127.0.0.1", "127.0.0.1:1", "http://[::2]:1"})
    EXPECT_FALSE(is_loopback_base_url(url)) << url;
}

class Discovery : public model::testing::ModelEnv {
 protected:
  void status(const std::string& root, const std::string& text) {
    write(root + "/.ostrane/suite-status.json", text);
  }
  // The manifest is pasted in unquoted, so it must already be JSON text; one row passes a quoted
  // string to get a manifest that is not an object.
  static std::string doc(const std::string& top_contract, const std::string& service,
                         const std::string& manifest) {
    return R"({"contract":")" + top_contract + R"(","service":")" + service + R"(","manifest":)" + manifest +
           "}";
  }
  static std::string manifest(const std::string& base_url,
                              const std::string& contract = "ostrane.service.v1") {
    return R"({"contract":")" + contract + R"(","service":"portavel","baseUrl":")" + base_url + R"("})";
  }
  std::optional<std::string> found(const std::string& root) {
    auto c = block_on(discover_from_suite_status_for_workspace_root(root));
    return c ? std::optional(c->base_url) : std::nullopt;
  }
};

TEST_F(Discovery, StatusFileRules) {
  // These two lookups must precede the first status() call, because they show the results without
  // a status file.
  EXPECT_EQ(found(ws), std::nullopt);
  EXPECT_EQ(block_on(discover()).base_url, "http://127.0.0.1:15721");
  struct Case {
    std::string text;
    std::optional<std::string> url;
  } cases[] = {
      {doc("ostrane.status.v2", "portavel", manifest("http://127.0.0.1:4000/")), "http://127.0.0.1:4000/"},
      {doc("ostrane.status.v1", "portavel", manifest("http://127.0.0.1:4000")), std::nullopt},
      {doc("ostrane.status.v2", "PORTAVEL", manifest("http://127.0.0.1:4000")), std::nullopt},
      {doc("ostrane.status.v2", "portavel", manifest("http://127.0.0.1:4000", "ostrane.service.v2")),
       std::nullopt},
      {doc("ostrane.status.v2", "portavel", R"("http://127.0.0.1:4000")"), std::nullopt},
      {doc("ostrane.status.v2", "portavel", manifest("   ")), std::nullopt},
      {doc(" ostrane.status.v2", "portavel", manifest("http://127.0.0.1:4000")), std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
      // A gateway off this host is refused: it would receive every prompt.
      {doc("ostrane.status.v2", "portavel", manifest("http://203.0.113.5:4000")), std::nullopt},
  };
  // Each row overwrites the same file, so a lookup has to read it afresh. Contract and service
  // names are compared exactly: a leading blank or capitals cause a refusal.
  for (const auto& c : cases) {
    status(ws, c.text);
    EXPECT_EQ(found(ws), c.url) << c.text;
  }
  // A book workspace finds its suite's status file; discover() uses the current directory.
  status(ws, doc("ostrane.status.v2", "portavel", manifest("http://127.0.0.1:4001")));
  std::filesystem::create_directories(ws + "/books/b1");
  EXPECT_EQ(found(ws + "/books/b1"), "http://127.0.0.1:4001");
  EXPECT_EQ(block_on(discover()).base_url, "http://127.0.0.1:4001");
  EXPECT_EQ(block_on(discover_from_suite_status())->base_url, "http://127.0.0.1:4001");
}

}  // namespace
}  // namespace plugin::portavel
