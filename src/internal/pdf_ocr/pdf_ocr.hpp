#pragma once
// Text out of a PDF file with outside programs, first method that yields text wins: pdftotext, then python3
// with pypdf, then OCR (pdftoppm renders each page to PNG, tesseract reads each image).

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/loop/async.hpp"
#include "trelmont/spawn/spawn.hpp"

namespace internal::pdf_ocr {

// A process runner: the completed process whatever its status, or an error text when it could not run.
using RunResult = std::variant<trelmont::spawn::CompletedProcess, std::string>;
using Runner = std::function<platform::Task<RunResult>(std::string program, std::vector<std::string> args,
                                                       std::optional<std::string> cwd)>;

// The program given to python3 after "-c".
extern const char* const pypdf_script;

struct Extraction {
  std::optional<std::string> text_path;  // present exactly when a method succeeded
  std::optional<std::string> note;       // which method produced the text, or why none did
};

// Writes the text to `text_path`; OCR images and page texts go to work_dir + "/ocr-pages". Raises only what
// the runner raises and a failure to read a page text that tesseract reported as written.
platform::Task<Extraction> extract_text_from_pdf(std::string pdf_path, std::string text_path,
                                                 std::string work_dir, Runner runner);
// The default runner over trelmont::spawn; never raises (an error becomes its text). Children get an empty
// standard input.
platform::Task<RunResult> run_process(std::string program, std::vector<std::string> args,
                                      std::optional<std::string> cwd);

}  // namespace internal::pdf_ocr
