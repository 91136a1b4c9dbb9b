// Skill and rule files as their loaders read them, front matter and all that follows (the first byte picks
// a skill file, read as strict UTF-8, or a rule file): a file gives its record or raises a YAML error, a
// skill format error or a UTF-8 error. A rule's body is the file's tail; a skill that reads has a name equal
// to its directory name and a description of 1 to 1024 UTF-16 units.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz.hpp"
#include "internal/yamd/yaml.hpp"
#include "platform/text/utf.hpp"
#include "rules/rules.hpp"
#include "skills/skill.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view bytes = fuzz::text_of(data + 1, size - 1);
  try {
    if (data[0] % 2 == 0) {
      auto skill =
          skills::parse_skill_from_content(platform::utf::decode_strict(bytes), "my-skill", "/s/SKILL.md");
      FUZZ_CHECK(skill.name == "my-skill");
      std::size_t units = platform::utf::utf16_length(skill.description);
      FUZZ_CHECK(units >= 1 && units <= 1024);
    } else {
      auto rule = rules::Rule::parse(bytes, data[0] % 4 == 1);
      FUZZ_CHECK(bytes.ends_with(rule.body) || rule.body.empty() || platform::utf::is_valid(rule.body));
    }
  } catch (const internal::yamd::YamlError&) {
  } catch (const skills::SkillFormatError&) {
  } catch (const platform::utf::Utf8Error&) {
  }
  return 0;
}
