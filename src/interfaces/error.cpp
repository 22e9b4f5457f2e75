/*
 * Builds errors as a chain of immutable nodes: New makes a node without a cause, Wrap puts one in
 * front that shares the inner node, and Is walks the causes comparing addresses.
 */
#include "interfaces/error.h"

namespace hovar {

Error Error::New(std::string text) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), nullptr}));
}

Error Error::Wrap(std::string_view context, const Error& inner) {
  std::string text(context);
  text += ": ";
  text += inner.Text();
  return Error(std::make_shared<const Rep>(Rep{std::move(text), inner.rep_}));
}

// Returned by reference, so the empty text needs storage that outlives the call.
const std::string& Error::Text() const {
  static const std::string kEmpty;
  return rep_ ? rep_->text : kEmpty;
}

Error Error::Unwrap() const { return rep_ ? Error(rep_->cause) : Error(); }

bool Error::Is(const Error& target) const {
  // No error has no node the loop could find, so it matches only another no error.
  if (!target.rep_) return !rep_;
  for (auto r = rep_; r; r = r->cause) {
    if (r == target.rep_) return true;
  }
  return false;
}

const Error ErrNotSupport = Error::New("not support");
const Error ErrNotAllArguments = Error::New("not all arguments");
const Error ErrIncorrectDataType = Error::New("incorrect data type");
const Error ErrNotFound = Error::New("not found");
const Error ErrDataExist = Error::New("data exist");
const Error ErrSdkCall = Error::New("media SDK call failed");
const Error ErrInvalidArgument = Error::New("Invalid argument");

}  // namespace hovar
