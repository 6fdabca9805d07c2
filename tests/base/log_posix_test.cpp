// The log line's local time, under time zones set through TZ.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "base/log.h"

namespace tolvane::base {
namespace {

using namespace std::chrono_literals;

// Runs the test under a fixed local time zone and puts the old one back.
class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied, because the string getenv points to may change or vanish once use()
    // calls setenv.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    // An unset TZ and an empty one are different settings, and saved_ is empty for both, so had_
    // tells TearDown which one to restore.
    had_ = std::getenv("TZ") != nullptr;
  }
  void TearDown() override {
    if (had_) setenv("TZ", saved_.c_str(), 1);
    else unsetenv("TZ");
    // The C library may keep the zone it last read, so restoring the variable alone could leave
    // later tests in this process under the wrong zone.
    tzset();
  }
  static void use(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

// s counts from midnight UTC, so 3h + 4min + 5s means 03:04:05 UTC. The local zone plays no part
// until logLine formats the result.
Time at(int y, unsigned mo, unsigned d, std::chrono::seconds s) {
  return Time(std::chrono::sys_days(std::chrono::year(y) / mo / d)) + s;
}

TEST_F(LocalZone, LineIsLocalDateTimeAndMessage) {
  use("UTC0");
  // The 999 ms are cut off, not rounded up to 03:04:06.
  EXPECT_EQ(logLine("agent started", at(2030, 1, 2, 3h + 4min + 5s) + 999ms), "2030/01/02 03:04:05 agent started\n");
  // A message that already ends in a line break does not get a second one.
  EXPECT_EQ(logLine("already ends\n", at(2030, 1, 2, 0s)), "2030/01/02 00:00:00 already ends\n");
  EXPECT_EQ(logLine("", at(2030, 12, 31, 23h + 59min + 59s)), "2030/12/31 23:59:59 \n");
  // A POSIX TZ offset is what must be added to local time to reach UTC, so zones east of Greenwich
  // have a minus sign.
  use("XST-2");  // two hours east of UTC
  EXPECT_EQ(logLine("east", at(2030, 12, 31, 23h)), "2031/01/01 01:00:00 east\n");
  use("YST5");  // five hours west of UTC
  EXPECT_EQ(logLine("west", at(2030, 1, 1, 1h)), "2029/12/31 20:00:00 west\n");
}

// At the start of a line journald reads <3>, <4> and <6> as the syslog levels error, warning and
// info. journalLine gets only the text, so the level hangs on the wording: "cannot start" gives
// <3>, but "cannot reach" inside a session line gives <4>. A message of several lines needs the
// prefix on each, since the journal stores them as separate entries.
TEST(JournalLog, PriorityPrefixesFromTheMessage) {
  struct Case {
    const char* msg;
    const char* line;
  } cases[] = {
      {"cannot start: open identity.pem: permission denied", "<3>cannot start: open identity.pem: permission denied\n"},
      {"agent stopped: pipe taken", "<3>agent stopped: pipe taken\n"},
      {"tolvane-relay: listen 0.0.0.0:80: address in use", "<3>tolvane-relay: listen 0.0.0.0:80: address in use\n"},
      {"relay control connection lost: relay refused /v1/agent/x: 502 Bad Gateway; retrying in 2s",
       "<4>relay control connection lost: relay refused /v1/agent/x: 502 Bad Gateway; retrying in 2s\n"},
      {"nothing answers on 127.0.0.1:3389 or :5900; is Remote Desktop (or a VNC server) on? Using 127.0.0.1:3389 for now.",
       "<4>nothing answers on 127.0.0.1:3389 or :5900; is Remote Desktop (or a VNC server) on? Using 127.0.0.1:3389 for "
       "now.\n"},
      {"session ab12: cannot reach 127.0.0.1:3389: connection refused",
       "<4>session ab12: cannot reach 127.0.0.1:3389: connection refused\n"},
      {"refusals in the last 10s not logged one by one: over -max-conns 3", "<4>refusals in the last 10s not logged one by one: over -max-conns 3\n"},
      {"service started (tolvane-agent 0123456789ab)", "<6>service started (tolvane-agent 0123456789ab)\n"},
      {"agent 4KJ online from 10.0.0.2", "<6>agent 4KJ online from 10.0.0.2\n"},
      {"two\nlines\n", "<6>two\n<6>lines\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(journalLine(c.msg), c.line) << c.msg;
}

TEST(JournalLog, OnlyTheStreamThatJournalStreamNames) {
  std::FILE* f = std::tmpfile();
  std::FILE* other = std::tmpfile();
  ASSERT_NE(f, nullptr);
  struct stat st {};
  // systemd sets JOURNAL_STREAM to the device and inode numbers of the stream, joined by a colon,
  // so the test builds that value from the temporary file itself.
  ASSERT_EQ(::fstat(::fileno(f), &st), 0);
  const char* old = std::getenv("JOURNAL_STREAM");
  std::string saved = old ? old : "";
  ::setenv("JOURNAL_STREAM", (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(), 1);
  EXPECT_TRUE(isJournalStream(::fileno(f)));
  EXPECT_FALSE(isJournalStream(::fileno(other)));
  ::setenv("JOURNAL_STREAM", "garbage", 1);
  EXPECT_FALSE(isJournalStream(::fileno(f)));
  ::unsetenv("JOURNAL_STREAM");
  EXPECT_FALSE(isJournalStream(::fileno(f)));
  // If the variable was not set before, the unsetenv above has already restored that state.
  if (old) ::setenv("JOURNAL_STREAM", saved.c_str(), 1);

  // The journal's lines carry no date of their own; a console's do.
  Logger journal(f, true), console(other, false);
  journal.print("relay control connection lost: eof; retrying in 1s");
  console.print("relay control connection lost: eof; retrying in 1s");
  auto text = [](std::FILE* file) {
    // A stream that was just written must be repositioned before it is read; rewind does that and
    // also flushes what is buffered.
    std::rewind(file);
    std::string out;
    for (int c; (c = std::fgetc(file)) != EOF;) out += char(c);
    return out;
  };
  EXPECT_EQ(text(f), "<4>relay control connection lost: eof; retrying in 1s\n");
  std::string line = text(other);
  EXPECT_TRUE(line.ends_with(" relay control connection lost: eof; retrying in 1s\n")) << line;
  // The date is the current time, so only its width can be checked: 20 characters, counting the
  // space before the message.
  EXPECT_EQ(line.size(), std::string("2030/01/02 03:04:05 ").size() + std::string("relay control connection lost: eof; retrying in 1s\n").size()) << line;
  std::fclose(f);
  std::fclose(other);
}

}  // namespace
}  // namespace tolvane::base
