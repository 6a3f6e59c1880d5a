/*
 * Builds errors as a chain of immutable causes, which copies of an error share; Is() walks it from
 * the outermost error inward.
 */
#include "base/error.h"

namespace norvale {

Error Error::New(std::string message, const ErrorTag* tag) {
  Error e;
  e.message_ = std::move(message);
  e.tag_ = tag;
  return e;
}

Error Error::Wrap(std::string_view prefix, Error cause) {
  Error e;
  e.message_.reserve(prefix.size() + 2 + cause.message_.size());
  e.message_.append(prefix).append(": ").append(cause.message_);
  // The cause moves only after its text is copied above; the new outer error has no tag of its
  // own.
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::WithCause(std::string message, Error cause) {
  Error e;
  e.message_ = std::move(message);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

bool Error::Is(const ErrorTag& tag) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->tag_ == &tag) return true;
  }
  return false;
}

}  // namespace norvale
