/*
 * Checks the text form, its parse errors, the JSON decoding and the hash of Uuid, then the
 * identifiers a Generator makes. The error tests are tables of input and expected result, run
 * through one loop that also fails when nothing is thrown. The generator tests go from random
 * draws, where only the form can be checked, to fixed sources, where the whole identifier is
 * known.
 */
#include "trelmont/uuid/uuid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <unordered_set>

#include "trelmont/uuid/generator.hpp"

namespace trelmont::uuid {
namespace {

using Case = ParseError::Case;

constexpr std::string_view kText = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";

TEST(Uuid, ParseAndPrint) {
  Uuid u = parse(kText);
  EXPECT_EQ(u.hi, 0x0f1e2d3c4b5a4968ULL);
  EXPECT_EQ(u.lo, 0x8776a5b4c3d2e1f0ULL);
  EXPECT_EQ(u.to_string(), kText);
  // Upper-case digits give the same value, but printing goes back to lower case, so text does not
  // survive a round trip letter for letter.
  Uuid upper = parse("0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0");
  EXPECT_EQ(upper, u);
  EXPECT_EQ(upper.to_string(), kText);
  std::ostringstream out;
  out << u;
  EXPECT_EQ(out.str(), kText);
  EXPECT_EQ(platform::json::write(u.to_json()), "\"" + std::string(kText) + "\"");
  EXPECT_EQ(Uuid{}.to_string(), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ((Uuid{~0ULL, ~0ULL}.to_string()), "ffffffff-ffff-ffff-ffff-ffffffffffff");
}

TEST(Uuid, ParseErrors) {
  struct Row {
    std::string text;
    Case kase;
    std::string rest;
    std::string json;
    std::string debug;
  };
  // The rows cut or alter the valid text at one point each. Where the cut falls decides the case:
  // 35 characters end inside the last group and give UnexpectedEnd, while 8 characters end just
  // after a group and give MissingDash with an empty rest. The last row has a quote as its rest,
  // to check the escaping in both the JSON and the debug text.
  const std::string full(kText);
  const Row rows[] = {
      {full.substr(0, 35), Case::UnexpectedEnd, "", R"("UnexpectedEnd")", "UnexpectedEnd"},
      {"", Case::UnexpectedEnd, "", R"("UnexpectedEnd")", "UnexpectedEnd"},
      {full + "x", Case::ExtraContent, "x", R"(["ExtraContent","x"])", R"(ExtraContent("x"))"},
      {"0f1e2d3c-4b5a_4968-8776-a5b4c3d2e1f0", Case::MissingDash, "_4968-8776-a5b4c3d2e1f0",
       R"(["MissingDash","_4968-8776-a5b4c3d2e1f0"])", R"(MissingDash("_4968-8776-a5b4c3d2e1f0"))"},
      {"0f1e2d3c", Case::MissingDash, "", R"(["MissingDash",""])", R"(MissingDash(""))"},
      {"0f1e2g3c-4b5a-4968-8776-a5b4c3d2e1f0", Case::InvalidOctet, "g3c-4b5a-4968-8776-a5b4c3d2e1f0",
       R"(["InvalidOctet","g3c-4b5a-4968-8776-a5b4c3d2e1f0"])",
       R"(InvalidOctet("g3c-4b5a-4968-8776-a5b4c3d2e1f0"))"},
      {"{0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0}", Case::InvalidOctet, "{0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0}",
       R"(["InvalidOctet","{0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0}"])",
       R"(InvalidOctet("{0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0}"))"},
      {"0f1e2d3c4b5a49688776a5b4c3d2e1f0", Case::MissingDash, "4b5a49688776a5b4c3d2e1f0",
       R"(["MissingDash","4b5a49688776a5b4c3d2e1f0"])", R"(MissingDash("4b5a49688776a5b4c3d2e1f0"))"},
      {"0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f\"", Case::InvalidOctet, "\"", R"(["InvalidOctet","\""])",
       R"(InvalidOctet("\""))"},
  };
  for (const auto& row : rows) {
    try {
      parse(row.text);
      ADD_FAILURE() << "no error for '" << row.text << "'";
    } catch (const ParseError& e) {
      EXPECT_EQ(e.kase(), row.kase) << row.text;
      EXPECT_EQ(e.rest(), row.rest) << row.text;
      EXPECT_EQ(platform::json::write(e.to_json()), row.json) << row.text;
      EXPECT_EQ(e.debug(), row.debug) << row.text;
      // rfind with position 0 can match only at the start, so this is a prefix check.
      EXPECT_EQ(e.text().rfind("Quorbel/trelmont/uuid.ParseError.", 0), 0u) << e.text();
    }
  }
}

TEST(Uuid, FromJson) {
  const std::vector<platform::json::PathElement> path{std::string("id")};
  EXPECT_EQ(Uuid::from_json(boost::json::value(kText), path), parse(kText));
  struct Row {
    boost::json::value v;
    std::string message;
  };
  // One digit separates the first two rows: eight digits complete the first group and fail at the
  // dash, seven fail inside the group. Values that are not strings are refused before any parsing.
  const Row rows[] = {
      {boost::json::value("0f1e2d3c"), R"(Uuid::from_json: MissingDash(""))"},
      {boost::json::value("0f1e2d3"), "Uuid::from_json: UnexpectedEnd"},
      {boost::json::value(5), "Uuid::from_json: expected string"},
      {boost::json::value(nullptr), "Uuid::from_json: expected string"},
  };
  // The path element "id" must come back as "$.id" for parse failures and wrong types alike.
  for (const auto& row : rows) {
    try {
      Uuid::from_json(row.v, path);
      ADD_FAILURE() << row.message;
    } catch (const platform::json::DecodeError& e) {
      EXPECT_EQ(e.text(), row.message);
      EXPECT_EQ(e.path_text(), "$.id");
    }
  }
}

TEST(Uuid, HashUsesBothHalves) {
  // Equality alone already merges the repeated {1, 2} and keeps {2, 1} apart; the comparisons
  // below are the ones that look at the hash itself, changing one half at a time.
  std::unordered_set<Uuid> set{Uuid{1, 2}, Uuid{2, 1}, Uuid{1, 2}};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_NE(std::hash<Uuid>{}(Uuid{0, 1}), std::hash<Uuid>{}(Uuid{0, 2}));
  EXPECT_NE(std::hash<Uuid>{}(Uuid{1, 0}), std::hash<Uuid>{}(Uuid{2, 0}));
}

TEST(Generator, V4FormFromRandomSource) {
  auto gen = generator(rand::chacha8());
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string s = gen.v4().to_string();
    ASSERT_EQ(s.size(), 36u);
    EXPECT_EQ(s[14], '4') << s;
    // Offset 19 is the first digit of the low half. Its top two bits are forced to 10, which
    // leaves 8, 9, a or b.
    EXPECT_NE(std::string_view("89ab").find(s[19]), std::string_view::npos) << s;
    EXPECT_EQ(parse(s).to_string(), s);
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Generator, FixedSourcesGiveKnownIds) {
  struct Row {
    std::uint64_t hi, lo;
    std::string want;
  };
  // Version and variant bits are forced; every other bit is as drawn.
  const Row rows[] = {
      {0, 0, "00000000-0000-4000-8000-000000000000"},
      {~0ULL, ~0ULL, "ffffffff-ffff-4fff-bfff-ffffffffffff"},
      {0x0123456789abcdefULL, 0x7edcba9876543210ULL, "01234567-89ab-4def-bedc-ba9876543210"},
  };
  for (const auto& row : rows) {
    class Pair final : public Source {
     public:
      Pair(std::uint64_t a, std::uint64_t b) : v_{a, b} {}
      // Alternates between the two values, so the expected texts hold only while v4 draws the high
      // half first and draws exactly twice.
      std::uint64_t uint64() override { return v_[i_++ % 2]; }

     private:
      std::uint64_t v_[2];
      int i_ = 0;
    };
    Generator g(std::make_shared<Pair>(row.hi, row.lo));
    EXPECT_EQ(g.v4().to_string(), row.want);
  }

  // The counter starts at 1, so the first identifier uses draws 1 and 2 and the second uses 3 and
  // 4, even though it is asked of the copy.
  Generator counting(std::make_shared<CounterSource>());
  EXPECT_EQ(counting.v4().to_string(), "00000000-0000-4001-8000-000000000002");
  Generator shared = counting;  // copies draw from the same source
  EXPECT_EQ(shared.v4().to_string(), "00000000-0000-4003-8000-000000000004");

  // Equal seeds in two separate sources must give equal sequences; neither generator's draws
  // advance the other.
  auto a = generator(rand::ChaCha8(rand::Seed{}));
  auto b = generator(rand::ChaCha8(rand::Seed{}));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(a.v4(), b.v4());
}

}  // namespace
}  // namespace trelmont::uuid
