/*
 * Checks how an error is recognised after it has been wrapped: by the identity of a sentinel, by
 * the type of a record or by a system code, while the text is put together from the outermost wrap
 * inwards. The last test carries such errors in results.
 */
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include "base/error.h"

namespace tolvane::base {
namespace {

const Error ErrSample = Error::sentinel("sample failure");

// A plain struct can be carried as a record; its text method supplies the message.
struct SampleRecord {
  int status;
  std::string text() const { return "refused with " + std::to_string(status); }
};

TEST(Error, WrapKeepsTheSentinelReachable) {
  Error e = Error::wrap("outer: ", Error::wrap("inner: ", ErrSample));
  EXPECT_EQ(e.text(), "outer: inner: sample failure");
  EXPECT_TRUE(e.is(ErrSample));
  // cause takes off one wrap at a time: the first call gives the inner wrap, the second the
  // sentinel.
  EXPECT_TRUE(e.cause().is(ErrSample));
  EXPECT_EQ(e.cause().cause().text(), "sample failure");
  EXPECT_FALSE(e.is(ErrCanceled));

  Error suffixed = Error::wrap("reading ", ErrEOF, " at the start");
  EXPECT_EQ(suffixed.text(), "reading EOF at the start");
  EXPECT_TRUE(suffixed.is(ErrEOF));
}

TEST(Error, SameTextIsNotTheSentinel) {
  Error copy = ErrSample;
  EXPECT_TRUE(copy.is(ErrSample));
  Error lookalike = Error::make("sample failure");
  EXPECT_FALSE(lookalike.is(ErrSample));
  EXPECT_FALSE(Error::wrap("x: ", lookalike).is(ErrSample));
  // Even a second sentinel of equal text does not match, so a sentinel has to be defined once and
  // shared.
  EXPECT_FALSE(Error::sentinel("sample failure").is(ErrSample));
}

TEST(Error, NoError) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.text(), "");
  EXPECT_EQ(str(none), "<nil>");
  EXPECT_EQ(str(ErrSample), "sample failure");
  // No error matches no error, but neither side matches when just one of them is set.
  EXPECT_TRUE(none.is(Error()));
  EXPECT_FALSE(ErrSample.is(Error()));
  EXPECT_FALSE(none.is(ErrSample));
  EXPECT_FALSE(none.cause());
  // A zero code means success, so from gives no error for it.
  EXPECT_FALSE(Error::from(std::error_code()));
}

TEST(Error, RecordsAreFoundThroughWraps) {
  Error e = Error::wrap("dial: ", Error::record(SampleRecord{403}));
  EXPECT_EQ(e.text(), "dial: refused with 403");
  const SampleRecord* r = e.as<SampleRecord>();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(ErrSample.as<SampleRecord>(), nullptr);
  EXPECT_EQ(Error().as<SampleRecord>(), nullptr);
  // Asking for a type other than the stored one gives null, not a conversion.
  EXPECT_EQ(e.as<int>(), nullptr);
}

TEST(Error, CodesAreFoundThroughWraps) {
  boost::system::error_code aborted = boost::asio::error::operation_aborted;
  Error e = Error::wrap("read: ", Error::from(aborted));
  EXPECT_TRUE(e.hasCode(aborted));
  EXPECT_TRUE(e.hasCode(boost::asio::error::operation_aborted));
  EXPECT_FALSE(e.hasCode(boost::asio::error::connection_reset));
  EXPECT_FALSE(e.hasCode(boost::asio::error::eof));  // another category
  EXPECT_EQ(e.code(), std::error_code(aborted));
  EXPECT_EQ(e.text(), "read: " + aborted.message());

  // eof belongs to a category of Asio's own and operation_aborted to the system codes, so a match
  // depends on the category as well as the number.
  Error eof = Error::from(boost::asio::error::make_error_code(boost::asio::error::eof));
  EXPECT_TRUE(eof.hasCode(boost::asio::error::eof));
  EXPECT_FALSE(eof.hasCode(boost::asio::error::operation_aborted));

  Error sys = Error::from(std::make_error_code(std::errc::connection_refused));
  EXPECT_TRUE(Error::wrap("dial: ", sys).hasCode(std::make_error_code(std::errc::connection_refused)));
  EXPECT_FALSE(ErrSample.hasCode(std::make_error_code(std::errc::connection_refused)));
  EXPECT_FALSE(ErrSample.code());
}

TEST(Error, ResultsCarryErrors) {
  Result<int> good = 5;
  Result<int> bad = ErrSample;
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 5);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(ErrSample));
  Result<void> done = ok();
  EXPECT_TRUE(done);
  // in_place_error says outright that the argument is the error. The check below is whether the
  // result holds a value, not what the flag is.
  Result<bool> flag(boost::system::in_place_error, ErrSample);
  EXPECT_FALSE(flag);
}

}  // namespace
}  // namespace tolvane::base
