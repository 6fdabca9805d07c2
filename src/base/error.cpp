/*
 * Builds errors as nodes linked by their causes and shared by pointer between copies. Lookups walk
 * from the outermost node inward and stop at the first match. An Error without a node means
 * success, and the lookups accept it.
 */
#include "base/error.h"

#include <stdexcept>

namespace tolvane::base {

// Identity is the node's address, so copies match each other but two sentinels with equal text do
// not.
Error Error::sentinel(std::string text) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  rep->isSentinel = true;
  return Error(std::move(rep));
}

Error Error::make(std::string text) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  return Error(std::move(rep));
}

Error Error::wrap(std::string_view prefix, Error cause) { return wrap(prefix, std::move(cause), {}); }

Error Error::wrap(std::string_view prefix, Error cause, std::string_view suffix) {
  // An empty cause adds no text, yet the result is still an error. The cause's text is read before
  // its node is moved away.
  auto rep = std::make_shared<Rep>();
  rep->text.reserve(prefix.size() + cause.text().size() + suffix.size());
  rep->text.append(prefix).append(cause.text()).append(suffix);
  rep->cause = std::move(cause.rep_);
  return Error(std::move(rep));
}

Error Error::from(std::error_code ec) {
  if (!ec) return Error();
  auto rep = std::make_shared<Rep>();
  rep->text = ec.message();
  rep->code = ec;
  return Error(std::move(rep));
}

const std::string& Error::text() const {
  // The function returns a reference, so the empty case needs a string that outlives the call.
  static const std::string empty;
  return rep_ ? rep_->text : empty;
}

Error Error::cause() const { return rep_ ? Error(rep_->cause) : Error(); }

bool Error::is(const Error& sentinel) const {
  // An empty sentinel matches only the absence of an error.
  if (!sentinel.rep_) return !rep_;
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r == sentinel.rep_.get()) return true;
  }
  return false;
}

bool Error::hasCode(std::error_code ec) const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    // Nodes with a zero code are skipped, so asking for a zero code gives false.
    if (r->code && r->code == ec) return true;
  }
  return false;
}

std::error_code Error::code() const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r->code) return r->code;
  }
  return {};
}

std::string str(const Error& e) { return e ? e.text() : std::string("<nil>"); }

const Error ErrCanceled = Error::sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::sentinel("context deadline exceeded");
const Error ErrEOF = Error::sentinel("EOF");
const Error ErrClosedConn = Error::sentinel("use of closed network connection");

void throw_exception_from_error(const Error& e, const boost::source_location&) {
  throw std::runtime_error(e.text());
}

}  // namespace tolvane::base
