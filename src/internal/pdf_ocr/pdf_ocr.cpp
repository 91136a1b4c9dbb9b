/*
 * Tries programs from cheapest to heaviest through the given runner, and judges each by its exit
 * status and by the files it leaves on disk, not by its printed output. A method that falls short
 * hands over to the next. Along the OCR path images are listed, read one by one, and their texts
 * joined into a single file under page headings. The returned note tells the caller where the
 * chain stopped.
 */
#include "internal/pdf_ocr/pdf_ocr.hpp"

#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/read_bounds.hpp"
#include "trelmont/fsx/state_file.hpp"

namespace internal::pdf_ocr {

using platform::Task;

// Python sees its arguments after "-c" from argv[1] on: the PDF, then the output file. The doubled
// backslashes leave the \n escapes for Python to read; real line feeds would break its quoted
// string. A page whose extract_text() gives None counts as ''.
const char* const pypdf_script =
    "from pypdf import PdfReader\n"
    "import sys\n"
    "reader = PdfReader(sys.argv[1])\n"
    "text = '\\n\\n'.join((page.extract_text() or '') for page in reader.pages)\n"
    "with open(sys.argv[2], 'w', encoding='utf-8') as output:\n"
    "    output.write(text)\n";

namespace {

bool blank(const std::string& s) { return s.find_first_not_of(" \t\n\r") == std::string::npos; }

// An error text in the variant makes get_if return null, so a program that could not run counts
// like one with a non-zero status.
bool ok(const RunResult& r) {
  const auto* done = std::get_if<trelmont::spawn::CompletedProcess>(&r);
  return done && done->status == 0;
}

Task<bool> exists(std::string path) {
  std::optional<bool> found;
  (void)co_await platform::failure_of(trelmont::fsx::exists(std::move(path)), found);
  co_return found.value_or(false);
}

// A failed read gives "", which blank() takes as no text, so the pypdf step then falls through to
// OCR.
Task<std::string> read_or_empty(std::string path) {
  std::optional<std::string> text;
  (void)co_await platform::failure_of(
      trelmont::fsx::read_own_temporary_output(std::move(path), trelmont::fsx::bounds::kExtractedTextBytes),
      text);
  co_return trelmont::fsx::as_text(text.value_or(std::string()));
}

std::string file_name(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Task<RunResult> run_process(std::string program, std::vector<std::string> args,
                            std::optional<std::string> cwd) {
  std::optional<trelmont::spawn::CompletedProcess> done;
  if (auto failure = co_await platform::failure_of(
          trelmont::spawn::spawn(program, args, {.stdin = "", .cwd = cwd}), done))
    co_return RunResult(platform::error_text(failure));
  co_return RunResult(std::move(*done));
}

Task<Extraction> extract_text_from_pdf(std::string pdf_path, std::string text_path, std::string work_dir,
                                       Runner runner) {
  // Existence is enough here: an empty file from pdftotext still ends the search, while pypdf's
  // output must also hold something other than whitespace.
  if (ok(co_await runner("pdftotext", {pdf_path, text_path}, std::nullopt)) && co_await exists(text_path))
    co_return Extraction{text_path, "Extracted text with pdftotext"};
  if (ok(co_await runner("python3", {"-c", pypdf_script, pdf_path, text_path}, std::nullopt)) &&
      co_await exists(text_path) && !blank(co_await read_or_empty(text_path)))
    co_return Extraction{text_path, "Extracted text with pypdf"};

  std::string ocr_dir = work_dir + "/ocr-pages";
  (void)co_await platform::failure_of(trelmont::fsx::make_home_aware_directory(ocr_dir));
  if (!ok(co_await runner("pdftoppm", {"-png", pdf_path, ocr_dir + "/page"}, std::nullopt)))
    co_return Extraction{
        std::nullopt,
        "PDF remained binary: install pdftotext, Python+pypdf, or pdftoppm+tesseract to extract text"};
  // When listing fails this stays empty, and the call ends with the "no page images" note.
  std::vector<trelmont::fsx::DirectoryEntry> entries;
  (void)co_await platform::failure_of(
      [&]() -> Task<void> { entries = co_await trelmont::fsx::list_directory(ocr_dir); });
  std::vector<std::string> images;
  // The size test keeps size() - 4 from wrapping on short paths. The match is case-sensitive.
  for (const auto& e : entries)
    if (e.kind == trelmont::fsx::FileKind::Regular && e.path.size() >= 4 &&
        e.path.compare(e.path.size() - 4, 4, ".png") == 0)
      images.push_back(e.path);
  if (images.empty())
    co_return Extraction{std::nullopt, "PDF OCR could not run because pdftoppm produced no page images"};

  std::vector<std::string> lines;
  for (const auto& image : images) {
    // tesseract adds ".txt" to its output base itself: page-2.png gives base page-2 and text
    // page-2.txt.
    std::string base = image.substr(0, image.size() - 4);
    // One unreadable page is skipped, and the others still count.
    if (!ok(co_await runner("tesseract", {image, base}, std::nullopt)) || !co_await exists(base + ".txt"))
      continue;
    std::string text = trelmont::fsx::as_text(co_await trelmont::fsx::read_own_temporary_output(
        base + ".txt", trelmont::fsx::bounds::kExtractedTextBytes));
    if (blank(text)) continue;
    while (!text.empty() && std::string_view(" \t\n\r").find(text.back()) != std::string_view::npos)
      text.pop_back();
    // The trailing "" puts an empty line between pages and one line feed at the end: "##
    // page-10.png\n\ntenth\n".
    lines.insert(lines.end(), {"## " + file_name(image), "", text, ""});
  }
  if (lines.empty())
    co_return Extraction{std::nullopt, "PDF OCR could not extract readable text with tesseract"};
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) joined += (i ? "\n" : "") + lines[i];
  (void)co_await platform::failure_of(trelmont::fsx::write_bytes_to_file(text_path, joined, 0644));
  co_return Extraction{text_path, "Extracted text with OCR (pdftoppm + tesseract)"};
}

}  // namespace internal::pdf_ocr
