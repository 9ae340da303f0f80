#pragma once
// Value-or-message results. A failure carries one complete, user-facing message;
// there is no error hierarchy. Errors never cross module boundaries as exceptions.
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tessary::base {

struct Error {
  std::string message;
};

// Builds a failure: `return fail("设置不是对象");`
inline Error fail(std::string message) { return Error{std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}
  template <class U>
  requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, T> &&
           !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, Result>) Result(U &&value)
      : state_(std::in_place_index<0>, T(std::forward<U>(value))) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T &value() & { return std::get<0>(state_); }
  const T &value() const & { return std::get<0>(state_); }
  T &&value() && { return std::get<0>(std::move(state_)); }
  T *operator->() { return &value(); }
  const T *operator->() const { return &value(); }
  T &operator*() & { return value(); }
  const T &operator*() const & { return value(); }

  const std::string &error() const { return std::get<1>(state_).message; }
  Error take_error() && { return std::get<1>(std::move(state_)); }

  template <class U>
  T value_or(U &&fallback) const & {
    return ok() ? value() : T(std::forward<U>(fallback));
  }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error.message)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string &error() const { return error_; }
  Error take_error() && { return Error{std::move(error_)}; }

 private:
  std::string error_;
  bool failed_ = false;
};

using Status = Result<void>;

inline Status ok_status() { return {}; }

}  // namespace tessary::base

namespace tessary {
// Every layer speaks in these, so they are spelled without the base:: prefix.
using base::Error;
using base::fail;
using base::ok_status;
using base::Result;
using base::Status;
}  // namespace tessary

namespace tessary::base::detail {
// The error of a failed result for the binding macros below: moved out of a temporary,
// copied from a named result (which its owner may still read).
template <class R>
Error propagated_error(R &&result) {
  if constexpr (std::is_lvalue_reference_v<R>) {
    return Error{result.error()};
  } else {
    return std::move(result).take_error();
  }
}
}  // namespace tessary::base::detail

#define TSY_CONCAT_INNER_(a, b) a##b
#define TSY_CONCAT_(a, b) TSY_CONCAT_INNER_(a, b)

// Propagates a failure: `TSY_TRY(replace_file_atomically(p, text));`
#define TSY_TRY(...)                                                                                              \
  do {                                                                                                            \
    auto &&tsy_try_result_ = (__VA_ARGS__);                                                                       \
    if (!tsy_try_result_.ok())                                                                                    \
      return ::tessary::base::detail::propagated_error(std::forward<decltype(tsy_try_result_)>(tsy_try_result_)); \
  } while (0)

// The same in a coroutine: `TSY_CO_TRY(co_await send(stream, chunk));`
#define TSY_CO_TRY(...)                                                                                              \
  do {                                                                                                               \
    auto &&tsy_try_result_ = (__VA_ARGS__);                                                                          \
    if (!tsy_try_result_.ok())                                                                                       \
      co_return ::tessary::base::detail::propagated_error(std::forward<decltype(tsy_try_result_)>(tsy_try_result_)); \
  } while (0)

// Binds the value of a successful result or propagates its failure:
//   TSY_ASSIGN_OR_RETURN(auto text, read_text_file(path));
//   TSY_ASSIGN_OR_RETURN(existing, read_ledger(dir));  // assigns to a declared variable
// It expands to several statements: use it where a declaration may stand, not as the
// only statement of an unbraced if.
#define TSY_ASSIGN_OR_RETURN(decl, ...) \
  TSY_ASSIGN_OR_RETURN_IMPL_(TSY_CONCAT_(tsy_assign_result_, __LINE__), return, decl, __VA_ARGS__)
// The same in a coroutine (co_return).
#define TSY_CO_ASSIGN_OR_RETURN(decl, ...) \
  TSY_ASSIGN_OR_RETURN_IMPL_(TSY_CONCAT_(tsy_assign_result_, __LINE__), co_return, decl, __VA_ARGS__)
#define TSY_ASSIGN_OR_RETURN_IMPL_(tmp, ret, decl, ...) \
  auto tmp = (__VA_ARGS__);                             \
  if (!tmp.ok()) ret std::move(tmp).take_error();       \
  decl = std::move(tmp).value()
