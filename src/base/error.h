// Error: a message plus the cause it wraps, and Result<T>, the return type of
// every fallible operation. A wrapping layer writes "prefix: <cause>" and keeps
// the cause reachable, so callers test identity with Is(), never the text.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace norvale {

// Identity of an error kind. Each tag is a constant with one address; Is()
// compares addresses, so two tags with the same name are still different.
struct ErrorTag {
  std::string_view name;
};

// Shared tags: the run context was cancelled or its deadline passed.
inline constexpr ErrorTag kCanceled{"canceled"};
inline constexpr ErrorTag kDeadlineExceeded{"deadline exceeded"};

class [[nodiscard]] Error {
 public:
  // An error with this message and an optional identity.
  static Error New(std::string message, const ErrorTag* tag = nullptr);
  // "prefix: <cause message>", keeping `cause` in the chain.
  static Error Wrap(std::string_view prefix, Error cause);
  // "message" whose chain includes `cause` without repeating its text, for
  // messages that put the cause somewhere other than at the end.
  static Error WithCause(std::string message, Error cause);

  const std::string& Message() const { return message_; }
  const Error* Cause() const { return cause_.get(); }
  const ErrorTag* Tag() const { return tag_; }
  // True when this error or any error it wraps carries `tag`.
  bool Is(const ErrorTag& tag) const;

 private:
  std::string message_;
  const ErrorTag* tag_ = nullptr;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for `return std::unexpected(Error::New(...))`.
inline std::unexpected<Error> Fail(std::string message, const ErrorTag* tag = nullptr) {
  return std::unexpected(Error::New(std::move(message), tag));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected(std::move(error)); }
inline std::unexpected<Error> FailWrap(std::string_view prefix, Error cause) {
  return std::unexpected(Error::Wrap(prefix, std::move(cause)));
}

}  // namespace norvale
