// Servers that end-to-end tests run the programs against: our relay on a port of the system's
// choosing, and an echo server standing in for the RDP server.
#pragma once

#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "e2e/proc.h"

namespace tolvane::testing {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::ip::tcp;

inline const std::string kToken = "e2e-token-4f9a1c";

// A relay on a port of the system's choosing.
struct Relay {
  explicit Relay(const fs::path& dir) {
    std::ofstream(dir / "tokens") << "# test tokens\n" << kToken << "\n";
    proc = std::make_unique<Proc>(TOLVANE_RELAY_BIN,
                                  std::vector<std::string>{"-listen", "127.0.0.1:0", "-tokens", (dir / "tokens").string()});
    std::smatch m;
    std::regex re("listening on (ws://127\\.0\\.0\\.1:[0-9]+)");
    EXPECT_TRUE(proc->waitFor([&] { return std::regex_search(proc->err(), m, re); })) << proc->err();
    if (std::regex_search(proc->err(), m, re)) url = m[1];
  }
  std::unique_ptr<Proc> proc;
  std::string url;
};

// A stand-in for the RDP server: echoes each connection on its own thread, half-closing when
// its peer does.
class EchoServer {
 public:
  EchoServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] {
      for (;;) {
        boost::system::error_code ec;
        tcp::socket s(io_);
        acceptor_.accept(s, ec);
        if (ec) return;
        std::thread([s = std::move(s)]() mutable {
          std::vector<char> buf(65536);
          for (;;) {
            boost::system::error_code rec;
            std::size_t n = s.read_some(asio::buffer(buf), rec);
            if (n > 0) asio::write(s, asio::buffer(buf.data(), n), rec);
            if (rec) break;
          }
          boost::system::error_code ignored;
          s.shutdown(tcp::socket::shutdown_send, ignored);
        }).detach();
      }
    });
  }
  ~EchoServer() {
    boost::system::error_code ignored;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // wakes the blocked accept; close alone does not
    thread_.join();
    acceptor_.close(ignored);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

inline unsigned short freePort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

inline std::string sha256(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return std::string(reinterpret_cast<char*>(d), sizeof d);
}


}  // namespace tolvane::testing
