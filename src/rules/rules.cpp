#include "rules/rules.hpp"

#include <algorithm>
#include <optional>

#include "internal/yamd/yamd.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/private_folder.hpp"
#include "trelmont/fsx/project_folder.hpp"
#include "trelmont/fsx/read_bounds.hpp"
#include "trelmont/os/os.hpp"
#include "trelmont/ostrane/layout.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace rules {

namespace fsx = trelmont::fsx;
using platform::Task;

Rule Rule::parse(std::string_view content, bool is_project) {
  internal::yamd::Document doc = internal::yamd::parse(content);
  Rule rule;
  const auto& front = doc.front_matter;
  if (const auto* d = front.if_contains("description"); d && d->is_string())
    rule.description = std::string(d->as_string());
  if (const auto* g = front.if_contains("globs"); g && g->is_array()) {
    for (const auto& item : g->as_array())
      if (item.is_string()) rule.globs.emplace_back(item.as_string());
  }
  if (const auto* a = front.if_contains("alwaysApply"); a && a->is_bool()) rule.always_apply = a->as_bool();
  rule.body = std::move(doc.body);
  rule.is_project = is_project;
  return rule;
}

std::string tarnwick_rules_dir(std::string_view dir) {
  return trelmont::ostrane::product_artifact(trelmont::ostrane::suite_root_for_workspace_root(dir),
                                             "tarnwick", "rules");
}

Loader::Loader(std::string root, internal::pino::Logger logger)
    : logger_(std::move(logger)), root_(std::move(root)) {}

void Loader::set(std::string name, Rule rule) {
  auto [it, inserted] = index_.try_emplace(name, rules_.size());
  if (inserted) {
    rules_.emplace_back(std::move(name), std::move(rule));
  } else {
    rules_[it->second].second = std::move(rule);
  }
}

namespace {

// Says that the rule file `path` is passed over, on standard error and in the log: for being `reason`, or
// for the refusal of a folder on its way.
Task<void> say_passed_over(internal::pino::Logger logger, std::string path, std::string reason,
                           std::optional<fsx::RefusedEntry> on_the_way) {
  std::string refused;
  if (on_the_way) {
    fsx::bounds::warn_passed_over(path, *on_the_way);
    refused = on_the_way->text();
  } else {
    fsx::bounds::warn_passed_over(path, reason);
    refused = path + " is left alone: " + (reason == "a symbolic link" ? "it is " : "") + reason;
  }
  co_await logger.warn("Rule file '" + path + "' skipped: " + refused);
}

}  // namespace

Task<void> Loader::load() {
  const std::string home = trelmont::os::home();
  co_await load_rules_from_directory(tarnwick_rules_dir(home), false);
  co_await load_rules_from_directory(tarnwick_rules_dir(root_), true);
}

Task<void> Loader::load_rules_from_directory(std::string dir, bool is_project) {
  // A FIFO or a file where a clone should carry a folder is left alone, as the walk of a project's folders
  // leaves it alone.
  if (auto odd = co_await platform::run_blocking([&] { return fsx::non_folder_on_the_way(dir); })) {
    co_await logger_.warn(*odd + " is left alone: it is not a folder; the rules in '" + dir +
                          "' are not loaded.");
    co_return;
  }
  if (!co_await fsx::exists(dir)) {
    co_await logger_.warn("Directory '" + dir + "' does not exist, skipping.");
    co_return;
  }
  for (const fsx::DirectoryEntry& entry : co_await fsx::list_directory(dir)) {
    if (entry.name.size() < 3 || entry.name.compare(entry.name.size() - 3, 3, ".md") != 0) continue;
    if (entry.kind == fsx::FileKind::Directory) continue;
    // A project's rule is read through the walk of its folders: where a clone carries `.ostrane` or a
    // folder below it as a link, nothing is read where it leads (the rule is passed over, said once). Only
    // a regular file within the rule bound is read, opened without blocking: a link (never followed here), a
    // FIFO, a device or a file far past the bound is passed over, said once.
    std::optional<std::string> content;
    std::string reason;                           // what the file is, when it is refused
    std::optional<fsx::RefusedEntry> on_the_way;  // or the refusal of a folder on its way
    try {
      if (entry.kind == fsx::FileKind::Regular)
        content = fsx::as_text(co_await fsx::read_product_file(entry.path, fsx::bounds::kRuleFileBytes));
      else
        reason = entry.kind == fsx::FileKind::SymLink ? "a symbolic link" : "not a regular file";
    } catch (const fsx::RefusedEntry& e) {
      on_the_way = e;
    } catch (const platform::OsError& e) {
      auto bounded = fsx::bounds::refusal_reason(e);
      if (!bounded) throw;
      reason = *bounded;
    }
    if (!content) {
      // Said once per process, on standard error and in the log: the rules are loaded for every agent.
      if (fsx::bounds::first_refusal_of(entry.path))
        co_await say_passed_over(logger_, entry.path, reason, on_the_way);
      continue;
    }
    // A front matter that does not read ends the load, as a rule that cannot be read does; the line names
    // the file (the line's writer shows its control characters inert).
    std::optional<Rule> rule;
    try {
      rule = Rule::parse(*content, is_project);
    } catch (const internal::yamd::YamlError& e) {
      throw internal::yamd::YamlError("Rule file '" + entry.path + "': " + e.text());
    }
    set(std::string(trelmont::pathx::stem(entry.name)), std::move(*rule));
  }
}

namespace {

void append_section(std::string& out, const std::string& name, const Rule& rule) {
  const std::string& description = rule.description ? *rule.description : std::string("No description");
  out += "\n## " + name + "\n\n" + description +
         "\n\n- **Always Apply**: " + (rule.always_apply ? "true" : "false") + "\n";
  if (!rule.globs.empty()) {
    out += "- **Globs**: [";
    for (std::size_t i = 0; i < rule.globs.size(); ++i) {
      if (i > 0) out += ", ";
      out += rule.globs[i];
    }
    out += "]\n";
  }
  if (rule.always_apply) {
    out += "- **Description**: " + description + "\n\n" + rule.body + "\n";
  } else {
    out += "- **Description**: " + description + "\n";
  }
}

}  // namespace

std::string Loader::format() const {
  std::string out = "# Project Rules\n\nLoaded " + std::to_string(rules_.size()) + " rules from " +
                    trelmont::ostrane::product_display_artifact("tarnwick", "rules") + " directory:\n";
  for (const auto& [name, rule] : rules_)
    if (rule.always_apply) append_section(out, name, rule);
  for (const auto& [name, rule] : rules_)
    if (!rule.always_apply) append_section(out, name, rule);
  return out;
}

void Loader::apply(std::vector<ai::Message>& messages) const {
  if (rules_.empty()) return;
  auto at = std::find_if(messages.begin(), messages.end(),
                         [](const ai::Message& m) { return m.kind != ai::Message::Kind::System; });
  messages.insert(at, ai::Message::user(format()));
}

}  // namespace rules
