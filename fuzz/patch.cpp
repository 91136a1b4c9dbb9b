// The patch language and its application. A patch that parses, written out again, parses to the same hunks;
// applied in a fresh workspace it changes nothing outside it, not through ".." nor absolute paths nor the
// symbolic link in the workspace that points out of it.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz.hpp"
#include "platform/loop/async.hpp"
#include "tools/apply_patch/apply.hpp"
#include "tools/apply_patch/parser.hpp"

namespace {

namespace fs = std::filesystem;
namespace ap = tools::apply_patch;

std::string render(const std::vector<ap::Hunk>& hunks) {
  std::string out = "*** Begin Patch\n";
  for (const ap::Hunk& hunk : hunks) {
    if (const auto* add = std::get_if<ap::AddFile>(&hunk)) {
      out += "*** Add File: " + add->path + "\n";
      std::istringstream lines(add->contents);
      for (std::string line; std::getline(lines, line);) out += "+" + line + "\n";
    } else if (const auto* del = std::get_if<ap::DeleteFile>(&hunk)) {
      out += "*** Delete File: " + del->path + "\n";
    } else {
      const auto& update = std::get<ap::UpdateFile>(hunk);
      out += "*** Update File: " + update.path + "\n";
      if (update.move_path) out += "*** Move to: " + *update.move_path + "\n";
      for (const ap::UpdateFileChunk& chunk : update.chunks) {
        out += chunk.change_context ? "@@ " + *chunk.change_context + "\n" : "@@\n";
        for (const std::string& l : chunk.old_lines) out += "-" + l + "\n";
        for (const std::string& l : chunk.new_lines) out += "+" + l + "\n";
        if (chunk.is_end_of_file) out += "*** End of File\n";
      }
    }
  }
  return out + "*** End Patch\n";
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// <base>/outside holds what no patch may touch; <base>/ws is the workspace, made afresh for each input.
const fs::path& base() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "tw-fuzz-patch-XXXXXX").string();
    FUZZ_CHECK(mkdtemp(tmpl.data()) != nullptr);
    fs::create_directory(fs::path(tmpl) / "outside");
    write_file(fs::path(tmpl) / "outside" / "keep.txt", "keep\n");
    std::atexit([] { fs::remove_all(base()); });
    return fs::path(tmpl);
  }();
  return dir;
}

void fresh_workspace(const fs::path& ws) {
  fs::remove_all(ws);
  fs::create_directories(ws / "d");
  write_file(ws / "a.txt", "alpha\nbeta\ngamma\n");
  write_file(ws / "d" / "c.txt", "one\ntwo\n");
  fs::create_directory_symlink(base() / "outside", ws / "link");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ap::ParsedPatch parsed;
  try {
    parsed = ap::parse_patch(std::string(fuzz::text_of(data, size)));
  } catch (const ap::ParseError&) {
    return 0;
  }
  FUZZ_CHECK(ap::parse_patch(render(parsed.hunks)).hunks == parsed.hunks);

  const fs::path ws = base() / "ws";
  fresh_workspace(ws);
  try {
    platform::block_on(ap::apply_hunks(parsed.hunks, ws.string()));
  } catch (const ap::ApplyError&) {
    // refused or failed part way: what counts is what it left outside the workspace
  }
  std::size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(base())) {
    FUZZ_CHECK(entry.path().filename() == "ws" || entry.path().filename() == "outside");
    ++entries;
  }
  FUZZ_CHECK(entries == 2);
  std::size_t outside = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(base() / "outside")) ++outside;
  FUZZ_CHECK(outside == 1);
  FUZZ_CHECK(read_file(base() / "outside" / "keep.txt") == "keep\n");
  return 0;
}
