/*
 * Pins down the text that HTML pages turn into, and the cost of getting it. The first test feeds
 * small fragments to the tag stripper alone, the second follows one page through the body cut, the
 * title lookup and the choice by content type, and the last times a page of several megabytes.
 * They call the functions directly, with no server or settings.
 */
#include "tools/web_fetch/html.hpp"

#include <gtest/gtest.h>

#include "support/pace.hpp"

namespace tools::web_fetch {
namespace {

TEST(HtmlToText, StripsTagsDecodesEntitiesAndCollapsesSpace) {
  struct Case {
    std::string html, text;
  };
  // These pairs fix the scanner's plain rules: a tag splits a word, script and style contents stay
  // as text, entity names match by exact case, and a tag ends at the first ">" even inside a
  // quoted attribute.
  const Case cases[] = {
      {"<p>one</p><p>two</p>", "one two"},
      {"a<br>b", "a b"},
      {"wo<b>rd</b>", "wo rd"},
      {"  a \t\n\r b  ", "a b"},
      {"&amp; &lt; &gt; &quot; &#39;", "& < > \" '"},
      {"a &nbsp; b", "a  b"},
      {"&amp;lt;", "&lt;"},
      {"&#x27; &copy; &AMP;", "&#x27; &copy; &AMP;"},
      {"fish & chips", "fish & chips"},
      {"<script>var a = 1 < 2;</script>x", "var a = 1 x"},
      {"<style>p { color: red }</style><ul><li>one</li><li><b>two</b></li></ul>", "p { color: red } one two"},
      {"<table><tr><td>a</td><td>b</td></tr></table>", "a b"},
      {"<a href=\"x>y\">link</a>", "y\">link"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_html_tags(c.html), c.text) << c.html;
}

TEST(HtmlToText, BodyTitleAndContentTypes) {
  const std::string page =
      "<html><head><TITLE> The  Title &amp; more </TITLE><script>head()</script></head>"
      "<BODY class=\"x\"><h1>Hello</h1> world</body><footer>after</footer></html>";
  EXPECT_EQ(html_body_text(page), "<h1>Hello</h1> world");
  EXPECT_EQ(html_title(page), "The  Title &amp; more");
  // The title search wants the bare tag, so one with attributes counts as no title, and so does a
  // blank one.
  EXPECT_EQ(html_title("<title x=1>t</title>"), std::nullopt);
  EXPECT_EQ(html_title("<title>  \n </title>"), std::nullopt);
  EXPECT_EQ(html_body_text("<body id=1>rest"), "rest");
  auto [text, title] = extracted_fetch_text(page, "application/xhtml+xml; charset=utf-8");
  EXPECT_EQ(text, "Hello world");
  EXPECT_EQ(title, "The  Title &amp; more");
  auto [plain, none] = extracted_fetch_text("  <b>x</b>  ", "text/plain");
  EXPECT_EQ(plain, "<b>x</b>");
  EXPECT_FALSE(none);
  EXPECT_EQ(extracted_fetch_text("<p>no type</p>", std::nullopt).first, "<p>no type</p>");
  // Without a body element the whole page is stripped, so the title's text leads the result.
  auto [stripped, _] = extracted_fetch_text("<head><title>t</title></head><p>no body</p>", "text/html");
  EXPECT_EQ(stripped, "t no body");
}

TEST(HtmlToText, LinearInSize) {
  std::string page = "<html><body>";
  // The unknown entity without a semicolon is repeated throughout, which would be costly if each
  // "&" searched far ahead.
  while (page.size() < (5u << 20))
    page += "<p class=\"c\">Some &amp; text &unknown without semicolon, <b>bold</b></p>\n";
  page += "</body></html>";
  const double start = testsupport::thread_cpu_ms();
  auto [text, title] = extracted_fetch_text(page, "text/html");
  const double ms = testsupport::thread_cpu_ms() - start;
  EXPECT_GT(text.size(), 1000u);
  // About 30 ms of CPU time, a second in the sanitizer build; a quadratic pass would take minutes.
  EXPECT_LT(ms, 10000.0);
}

}  // namespace
}  // namespace tools::web_fetch
