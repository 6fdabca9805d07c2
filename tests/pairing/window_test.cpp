/*
 * Checks that a pairing secret works once, up to its expiry, and only until three wrong secrets
 * have been presented. Windows start at the fixed instant t0 and each attempt passes its own time
 * to Redeem, so no test waits for real time. A falsy Error means the attempt paired, which is why
 * success is written EXPECT_FALSE; refusals are told apart as ErrWrongSecret or ErrClosed. The
 * last two tests hold threads at a flag and release them together, so that the counts are checked
 * under overlapping calls.
 */
#include "pairing/window.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tolvane::pairing {
namespace {

using namespace std::chrono_literals;

const Clock::time_point t0 = Clock::time_point{} + 1h;

std::shared_ptr<Window> newWindow(Clock::time_point now = t0) {
  auto w = NewWindow(now);
  EXPECT_TRUE(w.has_value());
  return *w;
}

// XOR with a nonzero value changes every byte of the real secret, so the result can never match by
// chance. A smaller size gives a shorter altered secret; positions past the real end are filled
// with 7.
Bytes wrongSecret(const Window& w, std::size_t size = SecretSize) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = i < w.Secret().size() ? std::uint8_t(w.Secret()[i] ^ 0x5a) : 7;
  return b;
}

TEST(Window, SecretsAreRandomAndSixteenBytes) {
  auto a = newWindow(), b = newWindow();
  EXPECT_EQ(a->Secret().size(), 16u);
  EXPECT_EQ(b->Secret().size(), 16u);
  EXPECT_NE(a->Secret(), b->Secret());
}

TEST(Window, RightSecretPairsExactlyOnce) {
  auto w = newWindow();
  EXPECT_FALSE(w->Redeem(w->Secret(), t0));
  EXPECT_TRUE(w->Redeem(w->Secret(), t0).is(ErrClosed));
  // Once used, the window answers closed even to a wrong secret, so the used state outranks the
  // comparison.
  EXPECT_TRUE(w->Redeem(wrongSecret(*w), t0).is(ErrClosed));
}

// The limit is inclusive: t0 + Lifetime still pairs, one nanosecond more does not.
TEST(Window, OpenUntilExactlyTheExpiry) {
  auto atExpiry = newWindow();
  EXPECT_FALSE(atExpiry->Redeem(atExpiry->Secret(), t0 + Lifetime));

  auto after = newWindow();
  EXPECT_TRUE(after->Redeem(after->Secret(), t0 + Lifetime + 1ns).is(ErrClosed));
  // Expiry does not count as a failure or use the window up: an earlier clock still opens it.
  EXPECT_FALSE(after->Redeem(after->Secret(), t0 + 1s));
}

TEST(Window, TwoWrongSecretsThenTheRightOne) {
  auto w = newWindow();
  EXPECT_TRUE(w->Redeem(wrongSecret(*w), t0).is(ErrWrongSecret));
  EXPECT_TRUE(w->Redeem(wrongSecret(*w), t0).is(ErrWrongSecret));
  EXPECT_FALSE(w->Redeem(w->Secret(), t0));
}

TEST(Window, ThirdWrongSecretClosesIt) {
  auto w = newWindow();
  // The third failure is itself still answered as wrong; the closing shows from the next call on.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(w->Redeem(wrongSecret(*w), t0).is(ErrWrongSecret)) << i;
  EXPECT_TRUE(w->Redeem(w->Secret(), t0).is(ErrClosed));
}

// Lengths 15, 17 and 0 each use up one of the three attempts. The 17-byte one begins with the
// whole right secret, so a comparison that stopped at sixteen bytes would accept it.
TEST(Window, SecretsOfOtherLengthsCountAsWrong) {
  auto w = newWindow();
  EXPECT_TRUE(w->Redeem(wrongSecret(*w, 15), t0).is(ErrWrongSecret));
  Bytes longer = w->Secret();
  longer.push_back(0);  // the right secret with one byte more
  EXPECT_TRUE(w->Redeem(longer, t0).is(ErrWrongSecret));
  EXPECT_TRUE(w->Redeem(Bytes{}, t0).is(ErrWrongSecret));
  EXPECT_TRUE(w->Redeem(w->Secret(), t0).is(ErrClosed));
}

TEST(Window, NewWindowDoesNotTakeTheOldCode) {
  auto old = newWindow();
  auto current = newWindow();
  EXPECT_TRUE(current->Redeem(old->Secret(), t0).is(ErrWrongSecret));
  EXPECT_FALSE(current->Redeem(current->Secret(), t0));
}

TEST(Window, ErrorTexts) {
  EXPECT_EQ(ErrClosed.text(), "pairing is not open on this computer (show a new QR code)");
  EXPECT_EQ(ErrWrongSecret.text(), "this QR code is not valid any more (show a new one)");
}

// Many sessions presenting the same code at once: one pairs, the rest are refused.
TEST(Window, ConcurrentRedeemPairsAtMostOnce) {
  for (int round = 0; round < 20; ++round) {
    auto w = newWindow();
    std::atomic<int> ok{0}, closed{0}, other{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) {
      // The threads hold this round's locals by reference, so they must be joined before the round
      // ends.
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        Error e = w->Redeem(w->Secret(), t0);
        if (!e) ++ok;
        else if (e.is(ErrClosed)) ++closed;
        else ++other;
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(closed.load(), 15);
    EXPECT_EQ(other.load(), 0);
  }
}

// Concurrent wrong secrets never lose a failure: exactly three are answered as wrong.
TEST(Window, ConcurrentWrongSecretsCloseAfterThree) {
  auto w = newWindow();
  Bytes wrong = wrongSecret(*w);
  std::atomic<int> wrongs{0}, closed{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int k = 0; k < 4; ++k) {
        Error e = w->Redeem(wrong, t0);
        if (e.is(ErrWrongSecret)) ++wrongs;
        else if (e.is(ErrClosed)) ++closed;
      }
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrongs.load(), 3);
  // 16 threads make 4 calls each, 64 in all: 3 are answered as wrong and the other 61 as closed. A
  // lost failure would let a fourth wrong answer through.
  EXPECT_EQ(closed.load(), 16 * 4 - 3);
  EXPECT_TRUE(w->Redeem(w->Secret(), t0).is(ErrClosed));
}

}  // namespace
}  // namespace tolvane::pairing
