// Errors are values: a step that can fail returns a Result, which holds either what the step
// made or the text of why it failed (the texts callers and log lines show, so the failure is
// carried as the words it will be shown in). `optional` is kept for "maybe a value" only.
// Errors straight from Asio stay `error_code`s until a step turns them into such a text.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace qnet {

// Why a step failed, in the words that will be shown.
struct Failure {
  std::string text;
};

inline Failure fail(std::string text) { return Failure{std::move(text)}; }

template <class T> class [[nodiscard]] Result {
public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {} // NOLINT: implicit by design
  Result(Failure f) : v_(std::in_place_index<1>, std::move(f)) {}   // NOLINT: implicit by design

  [[nodiscard]] bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // The value; only when ok().
  T &operator*() & { return *std::get_if<0>(&v_); }
  const T &operator*() const & { return *std::get_if<0>(&v_); }
  T &&operator*() && { return std::move(*std::get_if<0>(&v_)); }
  const T &operator*() const && = delete; // would outlive the result
  T *operator->() { return std::get_if<0>(&v_); }
  const T *operator->() const { return std::get_if<0>(&v_); }

  // The failure's text; only when !ok(). A temporary result hands out a copy.
  [[nodiscard]] const std::string &error() const & { return std::get_if<1>(&v_)->text; }
  [[nodiscard]] std::string error() && { return std::move(std::get_if<1>(&v_)->text); }
  // The failure itself, to pass on unchanged; only when !ok().
  Failure failure() && { return std::move(*std::get_if<1>(&v_)); }

private:
  std::variant<T, Failure> v_;
};

// A step that makes nothing but can fail.
template <> class [[nodiscard]] Result<void> {
public:
  Result() = default;
  Result(Failure f) : failed_(true), f_(std::move(f)) {} // NOLINT: implicit by design

  [[nodiscard]] bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  [[nodiscard]] const std::string &error() const & { return f_.text; }
  [[nodiscard]] std::string error() && { return std::move(f_.text); }
  Failure failure() && { return std::move(f_); }

private:
  bool failed_ = false;
  Failure f_;
};

using Status = Result<void>;

} // namespace qnet
