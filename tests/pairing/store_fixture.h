// What the device store tests share: a fresh folder per test under a fixed time zone, whole-file
// reads and writes, and a few device helpers.
#pragma once

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "pairing/store.h"
#include "platform/files.h"

namespace tolvane::pairing::testing {

namespace fs = std::filesystem;
using namespace std::chrono;

inline base::Time at(int y, unsigned mo, unsigned d, nanoseconds tod = {}) {
  return base::Time(sys_days{year{y} / month{mo} / day{d}}) + tod;
}

inline Bytes counterKey(std::uint32_t i) {
  return Bytes{0x30, std::uint8_t(i >> 24), std::uint8_t(i >> 16), std::uint8_t(i >> 8), std::uint8_t(i)};
}

inline std::string upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Sets the process's TZ and has the C library read it again; nullptr removes it.
void setZone(const char* tz);

// Sets TZ for the scope of a test.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setZone(tz);
  }
  ~ZoneGuard() { setZone(old_ ? old_->c_str() : nullptr); }

 private:
  std::optional<std::string> old_;
};

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = platform::makeTempDir("tolvane-store-");
    ASSERT_TRUE(made.has_value()) << made.error().text();
    dir = *made;
    path = dir + "/conf/sub/devices.json";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void write(const std::string& p, std::string_view text) {
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  static std::vector<std::string> names(const std::vector<Device>& list) {
    std::vector<std::string> out;
    for (const Device& d : list) out.push_back(d.Name);
    return out;
  }
  std::vector<std::string> storedNames(Store& s) {
    auto list = s.Devices();
    EXPECT_TRUE(list.has_value()) << list.error().text();
    return list ? names(*list) : std::vector<std::string>{};
  }

  ZoneGuard zone{"UTC0"};
  std::string dir, path;
};

}  // namespace tolvane::pairing::testing
