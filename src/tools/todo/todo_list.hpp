#pragma once
// The agent's persistent todo list: its records, the JSON file that holds it and the operations that change
// it. One list per suite root: every agent whose working directory belongs to the same suite uses the file
// `todos/current_session.json` in the suite's "tarnwick" product directory, written with two-space
// indentation and replaced atomically (temporary file, then rename).
//
// The file, not memory, is the source of truth once it exists: the todo tool reloads it before every action
// and saves it after every change. `Todo::exclusive` serialises those load-change-save sequences of all
// lists of this process that share a file, so two actions never overwrite each other's change.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

namespace trelmont::clock {
class Clock;
}
namespace trelmont::uuid {
class Source;
}

namespace tools::todo {

enum class Priority { High, Medium, Low };
enum class Status { Pending, InProgress, Completed };

// "High", "Medium", "Low" / "Pending", "InProgress", "Completed".
platform::json::value to_json(Priority p);
platform::json::value to_json(Status s);
// The case name as a string, or an array whose first element is that string. Raises
// platform::json::DecodeError at `path` with the fixed enumeration texts.
Priority priority_from_json(const platform::json::value& v,
                            std::vector<platform::json::PathElement> path = {});
Status status_from_json(const platform::json::value& v, std::vector<platform::json::PathElement> path = {});

struct Item {
  std::string content;
  std::string created_at;
  std::string id;  // eight lower-case hexadecimal digits
  std::optional<std::string> notes;
  Priority priority = Priority::Medium;
  Status status = Status::Pending;
  std::string updated_at;

  // Both timestamps are `timestamp`.
  static Item make(std::string content, std::optional<std::string> notes, Priority priority, Status status,
                   const std::string& timestamp, std::string id);
  // A copy with each given field replaced (notes may be replaced by nothing); id and created_at kept;
  // updated_at set to `timestamp`.
  Item update(std::optional<std::string> new_content, std::optional<std::optional<std::string>> new_notes,
              std::optional<Status> new_status, std::optional<Priority> new_priority,
              const std::string& timestamp) const;

  // {"content", "created_at", "id", "notes" (only when present), "priority", "status", "updated_at"}
  platform::json::value to_json() const;
  static Item from_json(const platform::json::value& v, std::vector<platform::json::PathElement> path = {});
  friend bool operator==(const Item&, const Item&) = default;
};

struct Config;

struct Items {
  std::vector<Item> todos;
  std::string created_at;
  std::string updated_at;

  // A new list from free text: the texts between "<task>" and "</task>" markers when there are any, else
  // the non-empty lines without their list markers; every item Pending with the given priority and notes.
  static Items parse(std::string_view content, Priority priority, const std::optional<std::string>& notes,
                     Config& config);

  // {"todos", "created_at", "updated_at"}
  platform::json::value to_json() const;
  static Items from_json(const platform::json::value& v);
};

struct Config {
  std::shared_ptr<trelmont::uuid::Source> uuid_source;  // random source of identifiers
  std::shared_ptr<const trelmont::clock::Clock> clock;  // source of timestamps
  std::string cwd;                                      // the owning agent's working directory

  // `todos/current_session.json` in the "tarnwick" product directory of the cwd's suite.
  std::string todo_file_path() const;
  // A new identifier: the first eight hexadecimal digits of a version-4 UUID from two draws.
  std::string uuid();
};

// The texts between "<task>" and "</task>" markers, untrimmed, in the order of their closing markers.
std::vector<std::string> extract_task_tags(std::string_view text);
// One trimmed line without one leading list marker ("-", "*", or digits followed by ".") and the blanks
// after it.
std::string remove_list_prefixes(std::string_view line);

class Todo {
 public:
  // An empty list stamped with two successive reads of the clock (the system clock when none is given).
  static Todo create(std::shared_ptr<trelmont::uuid::Source> uuid_source,
                     std::shared_ptr<const trelmont::clock::Clock> clock, std::string cwd);

  const Config& config() const { return config_; }
  std::string now() const;

  // Replaces the list with the file's, when the file exists; raises read, UTF-8, JSON and decoding errors
  // and leaves the list unchanged then. A missing file changes nothing.
  platform::Task<void> load();
  // Creates the file's directory, stamps the list's updated_at and replaces the file atomically (0644).
  platform::Task<void> save();

  // Runs `body` while no other `exclusive` body of this process for the same file runs (one at a time,
  // in order of arrival). For load-change-save sequences.
  platform::Task<void> exclusive(std::function<platform::Task<void>()> body);

  const std::vector<Item>& todos() const { return items_.todos; }
  const Items& items() const { return items_; }
  const Item& get(std::size_t index) const { return items_.todos.at(index); }
  std::optional<std::size_t> find(std::string_view id) const;
  // Puts the item at the index and stamps the list's updated_at.
  void update_task(std::size_t index, Item item);
  // Appends a task (the first marked text when there is one, else the content as passed) and returns it.
  Item add_task(std::string_view content, Status status, Priority priority, std::optional<std::string> notes);
  // Replaces the list with Items::parse of the content.
  void parse(std::string_view content, Priority priority, const std::optional<std::string>& notes);

 private:
  Todo(Config config, Items items) : config_(std::move(config)), items_(std::move(items)) {}
  Config config_;
  Items items_;
};

}  // namespace tools::todo
