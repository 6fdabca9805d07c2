// A whole TLS handshake between two OpenSSL contexts in memory, for tests of what they
// offer and agree on.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace tolvane::testtls {

struct MemoryHandshake {
  bool ok = false;
  std::string error;            // OpenSSL's text when the handshake failed
  int group = 0;                // NID of the key exchange group agreed on
  std::vector<int> offered;     // the groups the client offered, in its order of preference
  int tickets = 0;              // NewSessionTicket messages the client received
};

// The groups the peer offered (OpenSSL knows them on the server once the ClientHello is in).
inline std::vector<int> peerGroups(SSL* ssl) {
  int n = int(SSL_get1_groups(ssl, nullptr));
  std::vector<int> out(std::size_t(n > 0 ? n : 0));
  if (n > 0) SSL_get1_groups(ssl, out.data());
  return out;
}

// Counts the NewSessionTicket messages an SSL receives.
inline void countTickets(int writeP, int, int contentType, const void* buf, std::size_t len, SSL*, void* arg) {
  if (writeP == 0 && contentType == SSL3_RT_HANDSHAKE && len > 0 &&
      static_cast<const unsigned char*>(buf)[0] == SSL3_MT_NEWSESSION_TICKET) {
    ++*static_cast<int*>(arg);
  }
}

// prepareClient and prepareServer run on each side's SSL before the handshake.
inline MemoryHandshake handshakeInMemory(SSL_CTX* client, SSL_CTX* server,
                                         const std::function<void(SSL*)>& prepareClient = {},
                                         const std::function<void(SSL*)>& prepareServer = {}) {
  MemoryHandshake r;
  SSL* c = SSL_new(client);
  SSL* s = SSL_new(server);
  BIO *cb = nullptr, *sb = nullptr;
  BIO_new_bio_pair(&cb, 0, &sb, 0);
  SSL_set_bio(c, cb, cb);
  SSL_set_bio(s, sb, sb);
  SSL_set_connect_state(c);
  SSL_set_accept_state(s);
  SSL_set_msg_callback(c, countTickets);
  SSL_set_msg_callback_arg(c, &r.tickets);
  if (prepareClient) prepareClient(c);
  if (prepareServer) prepareServer(s);
  ERR_clear_error();
  bool cDone = false, sDone = false, failed = false;
  for (int i = 0; i < 20 && !(cDone && sDone) && !failed; ++i) {
    for (auto [ssl, done] : {std::pair{c, &cDone}, std::pair{s, &sDone}}) {
      if (*done) continue;
      int ret = SSL_do_handshake(ssl);
      if (ret == 1) {
        *done = true;
      } else if (int e = SSL_get_error(ssl, ret); e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        failed = true;
      }
    }
  }
  r.ok = cDone && sDone && !failed;
  r.offered = peerGroups(s);
  if (!r.ok) {
    char text[256];
    ERR_error_string_n(ERR_peek_last_error(), text, sizeof text);
    r.error = text;
  } else {
    r.group = SSL_get_negotiated_group(c);
    // Tickets come after the handshake: a read takes them in.
    char byte;
    std::size_t n = 0;
    for (int i = 0; i < 4; ++i) SSL_read_ex(c, &byte, 1, &n);
  }
  ERR_clear_error();
  SSL_free(c);
  SSL_free(s);
  return r;
}

}  // namespace tolvane::testtls
