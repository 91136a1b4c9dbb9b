#pragma once
// A value or a text: the answer of job-system operations whose refusals and failures are ordinary results
// that the caller tests ("Job build already has an active run", "Unknown job run: r1"), as opposed to the
// errors of the job store, which are raised.
//
//   job::OrText<job::JobRun> created = co_await manager.create_run(...);
//   if (!created.ok()) log(created.text()); else launch(created.value());

#include <string>
#include <utility>
#include <variant>

namespace job {

template <class T>
class OrText {
 public:
  OrText(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  static OrText refused(std::string text) { return OrText(std::in_place_index<1>, std::move(text)); }

  bool ok() const { return v_.index() == 0; }
  const T& value() const { return std::get<0>(v_); }
  T& value() { return std::get<0>(v_); }
  // The refusal or failure text; only when !ok().
  const std::string& text() const { return std::get<1>(v_); }

 private:
  OrText(std::in_place_index_t<1> i, std::string text) : v_(i, std::move(text)) {}
  std::variant<T, std::string> v_;
};

}  // namespace job
