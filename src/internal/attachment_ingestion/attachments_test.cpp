/*
 * Checks the attachment functions by exact strings, so a change in wording, field order or line
 * breaks shows up here. The tests go from names and paths to the JSON record and its decoding
 * errors, then to the Markdown texts. They build their records in memory and create no files.
 */
#include "internal/attachment_ingestion/attachments.hpp"

#include <gtest/gtest.h>

namespace internal::attachment_ingestion {
namespace {

namespace json = platform::json;

TEST(StarterAttachments, NamesAndPaths) {
  EXPECT_EQ(starter_attachment_file_name("f-1", std::string("a/b:c.txt")), "a_b_c.txt");
  EXPECT_EQ(starter_attachment_file_name("f-1", std::string("   ")), "attachment-f-1");
  // Without a filename the id is used, and it is sanitized too.
  EXPECT_EQ(starter_attachment_file_name("f/1", std::nullopt), "attachment-f_1");
  EXPECT_EQ(starter_attachment_file_name("f-1", std::string("..")), "attachment-f-1");
  // Guards the limit of the dot rule: only one or two dots are replaced.
  EXPECT_EQ(starter_attachment_file_name("f-1", std::string("...")), "...");
  EXPECT_EQ(starter_attachment_summary_file_name(std::string("a/b:c.txt")), "a_b_c.txt.summary.md");
  EXPECT_EQ(starter_attachment_summary_file_name(std::nullopt), "starter_attachment.summary.md");
  // A workspace under "books" resolves to the suite root "/s", while "/w" below serves as its own
  // root.
  EXPECT_EQ(starter_attachment_saved_path("/s/books/b1", "f", std::string("x.pdf")),
            "/s/.ostrane/products/tarnwick/starter_attachments/x.pdf");
  EXPECT_EQ(starter_attachment_extracted_text_path("/d/x.pdf"), "/d/x.pdf.extracted.txt");
  EXPECT_EQ(starter_attachment_digest_path("/w"),
            "/w/.ostrane/products/tarnwick/starter_attachments/digest.md");
  // The upper-case MIME type does not match by itself; the name decides after its extension is
  // folded. The next line drops the name and gets false.
  EXPECT_TRUE(attachment_is_text_like("TEXT/PLAIN", std::string("notes.TXT")));
  EXPECT_FALSE(attachment_is_text_like("TEXT/PLAIN", std::nullopt));
  EXPECT_FALSE(attachment_is_text_like("application/json; charset=utf-8", std::nullopt));
  EXPECT_TRUE(attachment_is_pdf("application/octet-stream", std::string("scan.PDF")));
}

TEST(StarterAttachments, RecordJsonRoundTripAndErrors) {
  auto a = MaterializedStarterAttachment::make("f-1", "text/plain", "https://x/1");
  // Compares the written text, so it fixes the key order and shows that absent optionals leave no
  // key behind.
  EXPECT_EQ(json::write(a.to_json()),
            R"({"id":"f-1","mime_type":"text/plain","source_url":"https://x/1","status":"materialized"})");
  EXPECT_EQ(MaterializedStarterAttachment::from_json(a.to_json()), a);
  struct Case {
    const char* json;
    const char* text;
  };
  // The part before the comma in each text is the path: empty for faults of the object as a whole,
  // "/note" or "/size" for faults in one value. The null note shows that null is not taken as
  // absent, and 3e10 does not fit the 32-bit size.
  const Case cases[] = {
      {"[]", "JsonDecodeError((, Expected object to deserialize MaterializedStarterAttachment))"},
      {R"({"mime_type":"m","source_url":"u","status":"s"})", "JsonDecodeError((, Missing field id))"},
      {R"({"id":"i","mime_type":"m","source_url":"u","status":"s","note":null})",
       "JsonDecodeError((/note, String::from_json: expected string))"},
      {R"({"id":"i","mime_type":"m","source_url":"u","status":"s","size":3e10})",
       "JsonDecodeError((/size, Int::from_json: overflow))"},
  };
  for (const auto& c : cases) {
    try {
      MaterializedStarterAttachment::from_json(json::parse(c.json));
      // Reached only when decoding raised nothing, which would otherwise let the case pass
      // unnoticed.
      ADD_FAILURE() << c.json;
    } catch (const json::DecodeError& e) {
      EXPECT_EQ(e.decode_text(), c.text);
    }
  }
}

TEST(StarterAttachments, Renderings) {
  // The empty manifest ends without a line feed, the empty digest below with one.
  EXPECT_EQ(render_materialized_attachment_manifest({}),
            "# Starter Attachments\n\nNo starter attachments were materialized.");
  EXPECT_EQ(starter_attachment_digest_markdown({}, {}),
            "# Starter Attachment Digest\n\nUse this digest as the compact starter-document overview before "
            "reading "
            "per-file extracted text in full.\n\nNo starter attachments were materialized.\n");
  // The blanks around the note are kept in the record and trimmed only when it is rendered.
  auto a = MaterializedStarterAttachment::make("f-1", "application/pdf", "https://x/1", std::string("r.pdf"),
                                               std::string("/d/r.pdf"), std::string("/d/r.pdf.extracted.txt"),
                                               std::nullopt, std::string("  checked  "));
  // Has no filename, so its heading falls back to the id, and its optional lines are missing.
  auto b = MaterializedStarterAttachment::make("f-2", "text/plain", "https://x/2");
  EXPECT_EQ(render_materialized_attachment_manifest({a, b}),
            "# Starter Attachments\n\n## r.pdf\n- Status: materialized\n- Attachment id: f-1\n- MIME type: "
            "application/pdf\n"
            "- Source URL: https://x/1\n- Saved path: /d/r.pdf\n- Extracted text path: "
            "/d/r.pdf.extracted.txt\n- Note: "
            "checked\n\n## f-2\n- Status: materialized\n- Attachment id: f-2\n- MIME type: text/plain\n- "
            "Source URL: "
            "https://x/2\n");
  // Two excerpts share an id: the first is used, trimmed, and the second ignored.
  EXPECT_EQ(starter_attachment_digest_markdown(
                {b}, {{"f-2", std::string(" first ")}, {"f-2", std::string("second")}}),
            "# Starter Attachment Digest\n\nUse this digest as the compact starter-document overview before "
            "reading "
            "per-file extracted text in full.\n\n## f-2\n\n- Attachment id: f-2\n- MIME type: text/plain\n- "
            "Status: "
            "materialized\n\n### Summary\n\nfirst\n");
  // One letter over the preview limit of 600, so the last is cut and the dots follow.
  std::string summary = starter_attachment_summary_markdown(b, std::string(601, 'x'));
  EXPECT_NE(summary.find("## Extracted Preview\n\n" + std::string(600, 'x') + "...\n"), std::string::npos);
  EXPECT_NE(starter_attachment_summary_markdown(b, " \n").find("No readable text was extracted.\n"),
            std::string::npos);
  // The pair covers both sides of the limit: 2000 units stay whole, 2001 lose one and gain the
  // dots.
  EXPECT_EQ(starter_attachment_digest_excerpt(std::string(2000, 'y'), 2000), std::string(2000, 'y'));
  EXPECT_EQ(starter_attachment_digest_excerpt(std::string(2001, 'y'), 2000), std::string(2000, 'y') + "...");
}

}  // namespace
}  // namespace internal::attachment_ingestion
