#include "pairing/store.h"

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "identity/identity.h"
#include "pairing/store_fixture.h"

namespace tolvane::pairing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;
using namespace testing;

TEST_F(StoreTest, ExactFileBytes) {
  Store s(path);
  ASSERT_TRUE(s.Add({"Ann's phone", {1, 2, 3, 4, 5}, at(2024, 3, 5, 6h + 7min + 8s + 120ms)}));
  ASSERT_TRUE(s.Add({"<Bob> & \"Eve\"", {0xff, 0xfe}, at(2030, 1, 2, 3h + 4min + 5s)}));
  ASSERT_TRUE(s.Add({"nanos", {9}, at(2024, 12, 31, 23h + 59min + 59s + 999999999ns)}));
  // The whole text is compared, including the indentation and the missing newline at the end. Keys
  // use standard padded base64, so ff fe becomes "//4=". Fractions of a second lose their trailing
  // zeros: 120 ms is written as .12, and a whole second has no fraction at all.
  EXPECT_EQ(read(path),
            "[\n"
            "  {\n"
            "    \"name\": \"Ann's phone\",\n"
            "    \"key\": \"AQIDBAU=\",\n"
            "    \"paired\": \"2024-03-05T06:07:08.12Z\"\n"
            "  },\n"
            "  {\n"
            "    \"name\": \"\\u003cBob\\u003e \\u0026 \\\"Eve\\\"\",\n"
            "    \"key\": \"//4=\",\n"
            "    \"paired\": \"2030-01-02T03:04:05Z\"\n"
            "  },\n"
            "  {\n"
            "    \"name\": \"nanos\",\n"
            "    \"key\": \"CQ==\",\n"
            "    \"paired\": \"2024-12-31T23:59:59.999999999Z\"\n"
            "  }\n"
            "]");
  auto list = s.Devices();
  ASSERT_TRUE(list.has_value()) << list.error().text();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[1].Name, "<Bob> & \"Eve\"");
  EXPECT_EQ((*list)[1].Key, (Bytes{0xff, 0xfe}));
  EXPECT_EQ((*list)[0].Paired, at(2024, 3, 5, 6h + 7min + 8s + 120ms));
  EXPECT_EQ((*list)[2].Paired, at(2024, 12, 31, 23h + 59min + 59s + 999999999ns));
}

TEST_F(StoreTest, MissingFile) {
  Store s(path);
  // A missing file counts as an empty list for reading, looking up and removing, not as an error.
  EXPECT_EQ(storedNames(s), std::vector<std::string>{});
  auto found = s.Lookup(Bytes{1});
  ASSERT_TRUE(found.has_value());
  EXPECT_FALSE(found->second);
  auto [removed, err] = s.Remove("anything");
  EXPECT_TRUE(removed.empty());
  EXPECT_FALSE(err);
  EXPECT_FALSE(fs::exists(dir + "/conf")) << "Remove made the folder";

  // Neither conf nor conf/sub exists yet, so this Add has to make both folders.
  ASSERT_TRUE(s.Add({"first", {1}, at(2024, 1, 1)}));
  EXPECT_EQ(storedNames(s), std::vector<std::string>{"first"});
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

// Lookups keep the list they read while the file stays as it was, and see every change made
// through another store on the same file (another process): replaced, replaced by a file of
// the same size, rewritten in place, removed.
TEST_F(StoreTest, LookupsSeeChangesMadeElsewhere) {
  Store agent(path), other(path);
  const Bytes k1 = counterKey(1), k2 = counterKey(2);
  auto has = [&](const Bytes& k) {
    auto found = agent.Lookup(k);
    EXPECT_TRUE(found.has_value()) << found.error().text();
    return found.has_value() && found->second;
  };
  ASSERT_TRUE(other.Add({"phone", k1, at(2024, 1, 1)}));
  EXPECT_TRUE(has(k1));
  EXPECT_TRUE(has(k1));
  auto [removed, err] = other.Remove("phone");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_FALSE(err);
  EXPECT_FALSE(has(k1));
  ASSERT_TRUE(other.Add({"phone", k2, at(2024, 1, 1)}));
  std::string text = read(path);
  EXPECT_TRUE(has(k2));
  EXPECT_FALSE(has(k1));
  // The same bytes but the other key, written into the same file (no rename), some ticks of
  // the file system's clock later.
  std::this_thread::sleep_for(30ms);
  std::string k1Text = base::base64Std(k1), k2Text = base::base64Std(k2);
  ASSERT_EQ(k1Text.size(), k2Text.size());
  auto at2 = text.find(k2Text);
  ASSERT_NE(at2, std::string::npos);
  text.replace(at2, k2Text.size(), k1Text);
  {
    std::ofstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f << text;
  }
  EXPECT_TRUE(has(k1));
  EXPECT_FALSE(has(k2));
  fs::remove(path);
  EXPECT_FALSE(has(k1));
}

// The key identifies a device and the name does not. The list goes from a, b, c to b, c, "a again"
// and then gains a second b.
TEST_F(StoreTest, AddReplacesTheSameKeyAndKeepsSharedNames) {
  Store s(path);
  ASSERT_TRUE(s.Add({"a", {1}, at(2024, 1, 1)}));
  ASSERT_TRUE(s.Add({"b", {2}, at(2024, 1, 2)}));
  ASSERT_TRUE(s.Add({"c", {3}, at(2024, 1, 3)}));
  // Same key: the old entry goes, the device moves to the end with its new name and time.
  ASSERT_TRUE(s.Add({"a again", {1}, at(2024, 2, 1)}));
  // Same name, new key: both stay.
  ASSERT_TRUE(s.Add({"b", {4}, at(2024, 2, 2)}));
  auto list = s.Devices();
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(names(*list), (std::vector<std::string>{"b", "c", "a again", "b"}));
  EXPECT_EQ((*list)[2].Key, Bytes{1});
  EXPECT_EQ((*list)[2].Paired, at(2024, 2, 1));
  EXPECT_EQ((*list)[3].Key, Bytes{4});
}

TEST_F(StoreTest, LookupMatchesWholeKeysOnly) {
  // A hand-edited file may hold a key twice: the first entry wins.
  write(path, R"([{"name":"one","key":"AQID","paired":"2024-01-01T00:00:00Z"},
                  {"name":"two","key":"AQIDBA==","paired":"2024-01-01T00:00:00Z"},
                  {"name":"dup","key":"AQID","paired":"2024-01-01T00:00:00Z"}])");
  Store s(path);
  struct Case {
    Bytes key;
    const char* name;  // nullptr: not found
  };
  // The keys that must miss sit close to stored ones: a shorter prefix, one byte more, a different
  // last byte, and the empty key, which would match everything if prefixes counted.
  const Case cases[] = {
      {{1, 2, 3}, "one"}, {{1, 2, 3, 4}, "two"}, {{1, 2}, nullptr}, {{1, 2, 3, 4, 5}, nullptr},
      {{1, 2, 4}, nullptr}, {{}, nullptr},
  };
  for (const Case& c : cases) {
    auto found = s.Lookup(c.key);
    ASSERT_TRUE(found.has_value()) << found.error().text();
    EXPECT_EQ(found->second, c.name != nullptr) << c.key.size();
    // A miss still hands back a device, with an empty name, so callers have to look at the flag
    // and not at the device.
    EXPECT_EQ(found->first.Name, c.name ? c.name : "");
  }
}

// Two keys whose fingerprints share their first four characters but not the fifth.
std::pair<Bytes, Bytes> sharingFourCharacters() {
  // Maps the first four characters of a fingerprint to the counter that first produced them.
  std::map<std::string, std::uint32_t> seen;
  for (std::uint32_t i = 0;; ++i) {
    std::string fp = identity::Fingerprint(counterKey(i));
    // On a repeat, emplace keeps the earlier entry and returns it, so `it` points to the partner.
    // If the fifth characters are equal as well, the search goes on; it ends only when a pair is
    // found.
    auto [it, fresh] = seen.emplace(fp.substr(0, 4), i);
    if (!fresh && identity::Fingerprint(counterKey(it->second))[4] != fp[4]) {
      return {counterKey(it->second), counterKey(i)};
    }
  }
}

TEST_F(StoreTest, RemoveByFingerprintPrefixByLength) {
  Bytes key = counterKey(7);
  std::string fp = identity::Fingerprint(key);
  ASSERT_EQ(fp.size(), 8u);
  for (std::size_t len = 1; len <= 9; ++len) {
    // Lengths 1 to 8 are real prefixes; the ninth text is the full fingerprint with a character
    // too many.
    std::string match = len <= 8 ? fp.substr(0, len) : fp + "a";
    for (const std::string& m : {match, upper(match)}) {
      // Remove changes the file, so each text starts again from no file and the same two devices.
      fs::remove(path);
      Store s(path);
      ASSERT_TRUE(s.Add({"phone", key, at(2024, 1, 1)}));
      ASSERT_TRUE(s.Add({"other", counterKey(8), at(2024, 1, 1)}));
      auto [removed, err] = s.Remove(m);
      EXPECT_FALSE(err);
      // Only 4 to 8 characters count as a fingerprint prefix. Shorter texts could hit devices by
      // chance, and with 3 or 9 characters both devices must stay.
      bool want = len >= 4 && len <= 8;
      EXPECT_EQ(names(removed), want ? std::vector<std::string>{"phone"} : std::vector<std::string>{}) << m;
      EXPECT_EQ(storedNames(s).size(), want ? 1u : 2u) << m;
    }
  }
}

TEST_F(StoreTest, ShortOrLongTextsMatchByNameOnly) {
  Bytes key = counterKey(7);
  std::string fp = identity::Fingerprint(key);
  // The same 3 and 9 character texts as names of another device: that device goes, and "phone"
  // stays although the short text begins its fingerprint.
  for (const std::string& name : {fp.substr(0, 3), fp + "a"}) {
    fs::remove(path);
    Store s(path);
    ASSERT_TRUE(s.Add({"phone", key, at(2024, 1, 1)}));
    ASSERT_TRUE(s.Add({name, counterKey(8), at(2024, 1, 1)}));
    auto [removed, err] = s.Remove(upper(name));
    EXPECT_FALSE(err);
    EXPECT_EQ(names(removed), std::vector<std::string>{name});
    EXPECT_EQ(storedNames(s), std::vector<std::string>{"phone"});
  }
}

TEST_F(StoreTest, RemoveTakesEveryMatchInFileOrder) {
  // Because the fifth characters differ, the two keys have only the four-character prefix in
  // common, which is the shortest that Remove takes.
  auto [k1, k2] = sharingFourCharacters();
  Store s(path);
  ASSERT_TRUE(s.Add({"Anna", {1}, at(2024, 1, 1)}));
  ASSERT_TRUE(s.Add({"x1", k1, at(2024, 1, 2)}));
  ASSERT_TRUE(s.Add({"Ärger", {2}, at(2024, 1, 3)}));
  ASSERT_TRUE(s.Add({"keep", {3}, at(2024, 1, 4)}));
  ASSERT_TRUE(s.Add({"x2", k2, at(2024, 1, 5)}));
  ASSERT_TRUE(s.Add({"anna", {4}, at(2024, 1, 6)}));

  // A four-character fingerprint prefix in capitals removes both devices that share it.
  auto [byPrefix, err1] = s.Remove(upper(identity::Fingerprint(k1).substr(0, 4)));
  EXPECT_FALSE(err1);
  EXPECT_EQ(names(byPrefix), (std::vector<std::string>{"x1", "x2"}));

  // A shared name, compared under case folding, removes both holders.
  auto [byName, err2] = s.Remove("ANNA");
  EXPECT_FALSE(err2);
  EXPECT_EQ(names(byName), (std::vector<std::string>{"Anna", "anna"}));

  // Case folding reaches beyond ASCII: "ä" has to match "Ä", which a byte-wise comparison of plain
  // letters would miss.
  auto [folded, err3] = s.Remove("äRGER");
  EXPECT_FALSE(err3);
  EXPECT_EQ(names(folded), std::vector<std::string>{"Ärger"});
  EXPECT_EQ(storedNames(s), std::vector<std::string>{"keep"});
}

TEST_F(StoreTest, RemovingTheLastDeviceLeavesNull) {
  Store s(path);
  ASSERT_TRUE(s.Add({"only", {1}, at(2024, 1, 1)}));
  auto [removed, err] = s.Remove("only");
  EXPECT_FALSE(err);
  EXPECT_EQ(removed.size(), 1u);
  // An emptied list is saved as null, not as [], and must read back as empty so that the next Add
  // can go on from it.
  EXPECT_EQ(read(path), "null");
  EXPECT_EQ(storedNames(s), std::vector<std::string>{});
  ASSERT_TRUE(s.Add({"next", {2}, at(2024, 1, 1)}));
  EXPECT_EQ(read(path), "[\n  {\n    \"name\": \"next\",\n    \"key\": \"Ag==\",\n    \"paired\": \"2024-01-01T00:00:00Z\"\n  }\n]");
}

TEST_F(StoreTest, RemoveThatMatchesNothingWritesNothing) {
  // The space inside the brackets is the marker: a save would write the empty list as null, so
  // unchanged bytes show that nothing was written.
  write(path, "[ ]");
  Store s(path);
  auto [removed, err] = s.Remove("nobody");
  EXPECT_TRUE(removed.empty());
  EXPECT_FALSE(err);
  EXPECT_EQ(read(path), "[ ]");
}

// A save leaves the device file and nothing else: no temporary file, whatever an older save
// left behind under the name devices.json.tmp.
TEST_F(StoreTest, SavesLeaveOnlyTheDeviceFile) {
  write(path + ".tmp", "half a file {");
  Store s(path);
  ASSERT_TRUE(s.Add({"a", {1}, at(2024, 1, 1)}));
  ASSERT_TRUE(s.Add({"b", {2}, at(2024, 1, 1)}));
  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(fs::path(path).parent_path())) files.insert(e.path().filename().string());
  // The old leftover must survive with its contents, so a save may neither write through that name
  // nor clean it up.
  EXPECT_EQ(files, (std::set<std::string>{"devices.json", "devices.json.tmp"}));
  EXPECT_EQ(read(path + ".tmp"), "half a file {");
  EXPECT_EQ(storedNames(s), (std::vector<std::string>{"a", "b"}));
}

// Two processes saving at once (here: two stores, each with its own lock) never share a
// temporary file: every save succeeds and the file always reads whole.
TEST_F(StoreTest, TwoWritersAtOnceKeepTheFileWhole) {
  Store first(path), second(path);
  std::atomic<int> failures{0};
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::string firstFailure;
  auto failed = [&](const Error& e) {
    std::lock_guard lock(mu);
    // Called from all three threads. Under the lock, the thread that raises the count from 0 is
    // also the one that stores its text, so the message shown at the end is that of the first
    // failure.
    if (failures++ == 0) firstFailure = e.text();
  };
  auto writer = [&](Store& s, std::uint32_t base) {
    for (std::uint32_t i = 0; i < 40; ++i) {
      if (auto r = s.Add({fmt::format("d{}", base + i), counterKey(base + i), at(2024, 1, 1)}); !r) failed(r.error());
    }
  };
  std::thread reader([&] {
    Store r(path);
    // Reads come and go, as the agent's and the commands' do: where the system has no POSIX
    // rename (older Windows, Wine), a reader that never let go would hold off every replacement.
    while (!stop) {
      if (auto list = r.Devices(); !list) failed(list.error());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::thread a([&] { writer(first, 0); });
  // Starting at 1000 keeps the second writer's names and keys apart from the first one's 0 to 39,
  // so neither replaces the other's devices by key.
  std::thread b([&] { writer(second, 1000); });
  a.join();
  b.join();
  // Set only after both writers are done, so that the reader keeps running during their saves;
  // joining it before would wait forever.
  stop = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0) << firstFailure;
  auto list = Store(path).Devices();
  ASSERT_TRUE(list.has_value());
  // No exact count is asked for: each store locks only itself, so one may save a list it read
  // before the other's Add. What must hold is that the file is whole and not empty.
  EXPECT_FALSE(list->empty());
  std::size_t entries = 0;
  for (auto it = fs::directory_iterator(fs::path(path).parent_path()); it != fs::directory_iterator(); ++it) ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary file left behind
}

TEST_F(StoreTest, ReadsWhatTheFileSays) {
  struct Case {
    const char* text;
    std::vector<std::string> names;
  };
  // Field names match in any case, unknown fields are skipped, and an empty object is still a
  // device, with an empty name.
  const Case cases[] = {
      {"[]", {}},
      {"null", {}},
      {" \n[\n]\n ", {}},
      {R"([{"NAME":"a","Key":"AQ==","PAIRED":"2024-01-01T00:00:00+02:00","color":"red"},{}])", {"a", ""}},
  };
  for (const Case& c : cases) {
    write(path, c.text);
    Store s(path);
    EXPECT_EQ(storedNames(s), c.names) << c.text;
  }
  // Reads the file that the last case left on disk, so that case has to stay last. Midnight at
  // +02:00 is 22:00 UTC on the day before.
  auto list = Store(path).Devices();
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ((*list)[0].Key, Bytes{1});
  EXPECT_EQ((*list)[0].Paired, at(2023, 12, 31, 22h));
}

// Every operation fails on a file it cannot decode, names the path, and writes nothing.
TEST_F(StoreTest, InvalidFilesFailEveryOperation) {
  // Each text breaks one thing: no value at all, a wrong type, a second value after the list,
  // base64 without its padding, a time that is no time, or a list that is cut off.
  const char* texts[] = {"",
                         " \n\t",
                         "{}",
                         "[1]",
                         "[] []",
                         "[{\"name\":5}]",
                         "[{\"key\":\"AQ\"}]",
                         "[{\"key\":\"not base64!\"}]",
                         "[{\"paired\":\"yesterday\"}]",
                         "[{\"name\":\"a\"}"};
  for (const char* text : texts) {
    write(path, text);
    Store s(path);
    std::vector<Error> errors;
    if (auto r = s.Devices(); !r) errors.push_back(r.error());
    if (auto r = s.Lookup(Bytes{1}); !r) errors.push_back(r.error());
    if (auto r = s.Add({"a", {1}, at(2024, 1, 1)}); !r) errors.push_back(r.error());
    // Remove returns its error beside the list instead of in place of it, so it is collected
    // separately. With the other three operations that makes the four errors expected below.
    auto [removed, err] = s.Remove("a");
    EXPECT_TRUE(removed.empty());
    if (err) errors.push_back(err);
    ASSERT_EQ(errors.size(), 4u) << text;
    for (const Error& e : errors) EXPECT_TRUE(e.text().starts_with(path + ": ")) << text << ": " << e.text();
    EXPECT_EQ(read(path), text);
  }
  // An empty file is an error although a missing one is an empty list, so a file cut to nothing is
  // not taken for "no devices" and overwritten.
  write(path, "");
  EXPECT_EQ(Store(path).Devices().error().text(), path + ": unexpected end of JSON input");
}

TEST_F(StoreTest, UnreadableFileFailsEveryOperation) {
  fs::create_directories(path);  // a folder where the file should be
  Store s(path);
  auto list = s.Devices();
  ASSERT_FALSE(list.has_value());
  // Searched for anywhere in the text, since a word for the failed operation may stand before the
  // path.
  EXPECT_NE(list.error().text().find(path + ": "), std::string::npos) << list.error().text();
  EXPECT_FALSE(s.Lookup(Bytes{1}).has_value());
  EXPECT_FALSE(s.Add({"a", {1}, at(2024, 1, 1)}).has_value());
  EXPECT_TRUE(s.Remove("a").second);
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

// Adds and removes from many threads never lose each other's change.
TEST_F(StoreTest, ConcurrentAddAndRemoveLoseNothing) {
  auto s = NewStore(path);
  // With 12 devices per thread, keys of t * 100 + i never meet. Of the 96 devices added, the 48
  // with an odd i are removed again and 48 remain.
  constexpr int threads = 8, perThread = 12;
  std::atomic<int> failures{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    pool.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) {
        std::string name = fmt::format("t{}-{}", t, i);
        if (!s->Add({name, counterKey(std::uint32_t(t * 100 + i)), at(2024, 1, 1)})) ++failures;
        // Every second device of a thread is removed again right away.
        if (i % 2 == 1) {
          auto [removed, err] = s->Remove(name);
          if (err || removed.size() != 1) ++failures;
        }
        // Device 0 of a thread has an even number and is never removed, so from its own first Add
        // onwards the thread must find it, whatever the others do.
        if (auto found = s->Lookup(counterKey(std::uint32_t(t * 100))); !found || !found->second) ++failures;
      }
    });
  }
  for (auto& t : pool) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto list = s->Devices();
  ASSERT_TRUE(list.has_value());
  std::set<std::string> got;
  for (const Device& d : *list) got.insert(d.Name);
  std::set<std::string> want;
  for (int t = 0; t < threads; ++t) {
    for (int i = 0; i < perThread; i += 2) want.insert(fmt::format("t{}-{}", t, i));
  }
  EXPECT_EQ(got, want);
  // The set would hide a device stored twice, so the length of the list is compared as well.
  EXPECT_EQ(list->size(), want.size());
}

}  // namespace
}  // namespace tolvane::pairing
