// Errors as values: a text, an optional wrapped cause, an optional system error code,
// an identity for fixed sentinel values, and an optional record with fields.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <typeinfo>

#include <boost/system/result.hpp>

namespace tolvane::base {

class Error {
 public:
  Error() = default;  // no error

  // A fixed value compared by identity (ErrNotRunning, ErrClosed, ...).
  static Error sentinel(std::string text);
  // A new error with its own text and no cause.
  static Error make(std::string text);
  // text = prefix + cause.text(); the cause stays reachable through is() and as().
  static Error wrap(std::string_view prefix, Error cause);
  // text = prefix + cause.text() + suffix, cause reachable.
  static Error wrap(std::string_view prefix, Error cause, std::string_view suffix);
  // From a system / Asio / OpenSSL code; the code stays reachable through code().
  static Error from(std::error_code ec);
  static Error from(boost::system::error_code ec) { return from(std::error_code(ec)); }
  // A record error: R must have `std::string text() const`.
  template <class R>
  static Error record(R r) {
    auto rep = std::make_shared<Rep>();
    rep->text = r.text();
    rep->record = std::move(r);
    return Error(std::move(rep));
  }

  explicit operator bool() const { return rep_ != nullptr; }
  const std::string& text() const;
  Error cause() const;  // the wrapped error, or none

  // Whether this error is the sentinel or wraps it (walks the cause chain).
  bool is(const Error& sentinel) const;
  // Whether this error or one of its causes carries the code (compared by value).
  bool hasCode(std::error_code ec) const;
  bool hasCode(boost::system::error_code ec) const { return hasCode(std::error_code(ec)); }
  // The first system code in the chain, or an empty code.
  std::error_code code() const;
  // The first record of type R in the chain, or nullptr.
  template <class R>
  const R* as() const {
    for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
      if (auto* p = std::any_cast<R>(&r->record)) return p;
    }
    return nullptr;
  }

 private:
  struct Rep {
    std::string text;
    std::shared_ptr<const Rep> cause;
    std::error_code code;
    bool isSentinel = false;
    std::any record;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// "%v" of an error: its text, or "<nil>" for none.
std::string str(const Error& e);

// Fixed errors shared by the whole program.
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"
extern const Error ErrEOF;               // "EOF": the end of a stream
extern const Error ErrClosedConn;        // "use of closed network connection"

// boost::system::result needs to know how to throw an Error (only on programming errors).
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

template <class T>
using Result = boost::system::result<T, Error>;

// Shorthand for a successful Result<void>.
inline Result<void> ok() { return {}; }

}  // namespace tolvane::base
