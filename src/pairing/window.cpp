/*
 * Creates pairing windows around a random secret and decides each attempt to redeem one under the
 * window's lock. The right secret or too many wrong ones set done_, which is never cleared.
 */
#include "pairing/window.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

namespace tolvane::pairing {

const Error ErrClosed = Error::sentinel("pairing is not open on this computer (show a new QR code)");
const Error ErrWrongSecret = Error::sentinel("this QR code is not valid any more (show a new one)");

Result<std::shared_ptr<Window>> NewWindow(Clock::time_point now) {
  Bytes secret(SecretSize);
  if (RAND_bytes(secret.data(), int(secret.size())) != 1) {
    unsigned long code = ERR_get_error();
    char buf[256] = "unknown error";
    if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
    return Error::make(std::string("cannot read random bytes: ") + buf);
  }
  return std::shared_ptr<Window>(new Window(std::move(secret), now + Lifetime));
}

Error Window::Redeem(std::span<const std::uint8_t> secret, Clock::time_point now) {
  std::lock_guard lock(mu_);
  // Tested before the secret, so even the right one fails on a closed window and adds no failure.
  if (done_ || now > expires_) return ErrClosed;
  bool equal = secret.size() == secret_.size() && CRYPTO_memcmp(secret.data(), secret_.data(), secret_.size()) == 0;
  if (equal) {
    done_ = true;
    return Error();
  }
  // The third wrong secret closes the window but still gets ErrWrongSecret; the next call gets
  // ErrClosed.
  if (++failures_ >= MaxFailures) done_ = true;
  return ErrWrongSecret;
}

}  // namespace tolvane::pairing
