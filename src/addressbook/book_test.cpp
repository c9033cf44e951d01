/*
 * Runs the device book against real files in a temporary folder and compares both the returned
 * list and the exact bytes on disk. Most tests write a file by hand, open a book on it, make
 * changes and read the file back. The cases cover the file format, sorting, duplicate IDs,
 * malformed input, failed saves, the size limits and the compact list encoding. Each test gets its
 * own folder from the fixture, so no file carries over from one to the next.
 */
#include "addressbook/book.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "base/paths.h"
#include "base/private_access_testing.h"
#include "base/temp_dir.h"

namespace tavmir::addressbook {
namespace {

namespace fs = std::filesystem;

}  // namespace

// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// Device itself; inside the unnamed namespace it would not be found and failures would print raw
// bytes.
void PrintTo(const Device& d, std::ostream* os) {
  *os << "{" << d.ID << ", \"" << d.Alias << "\", " << d.LastUsed << (d.Fav ? ", fav}" : "}");
}

namespace {

struct BookTest : ::testing::Test {
  fs::path root;
  std::string path;  // devices.json inside a folder that does not exist yet

  void SetUp() override {
    // A folder name beyond ASCII: the book's path stays UTF-8 everywhere.
    std::string templ = base::testing::MakeTempDir("tavmir-book-\u00e4-");
    ASSERT_FALSE(templ.empty());
    root = base::PathFromUTF8(templ);
    path = base::PathToUTF8(root / "cfg" / "tavmir" / "devices.json");
  }
  void TearDown() override { fs::remove_all(root); }

  // Gives an empty string when the file is missing. Binary mode keeps line feeds as they are on
  // every platform, which the byte-for-byte comparisons need.
  std::string read() const {
    std::ifstream in(base::PathFromUTF8(path), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void write(const std::string& s) const {
    // Only a save creates the folder otherwise, so a file put there before Open needs it made
    // first. The stream is a temporary: it closes at the end of the next statement, and the
    // content is on disk before a book reads it.
    fs::create_directories(base::PathFromUTF8(path).parent_path());
    std::ofstream(base::PathFromUTF8(path), std::ios::binary) << s;
  }
};

std::vector<std::string> ids(const std::vector<Device>& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(d.ID);
  return out;
}

// One book goes through a series of changes; after each, the file holds the
// whole list in insertion order, byte for byte.
TEST_F(BookTest, FileContentAfterEachChange) {
  auto book = Book::Open(path);
  ASSERT_TRUE(book->List().empty());

  struct Step {
    const char* what;
    std::function<Status(Book&)> change;
    const char* file;
  };
  // The steps build on each other, so their order matters. The first and last both leave an empty
  // list but expect different files: null before any entry was added, [] after the last one was
  // removed.
  const Step steps[] = {
      {"remove from a book that never held an entry", [](Book& b) { return b.Remove("123456789"); }, "null"},
      {"first entry, no alias", [](Book& b) { return b.Add("123456789", ""); },
       "[\n  {\n    \"id\": \"123456789\"\n  }\n]"},
      {"second entry with alias", [](Book& b) { return b.Add("555000111", "office"); },
       "[\n  {\n    \"id\": \"123456789\"\n  },\n  {\n    \"id\": \"555000111\",\n    \"alias\": \"office\"\n  }\n]"},
      {"favourite", [](Book& b) { return b.SetFav("555000111", true); },
       "[\n  {\n    \"id\": \"123456789\"\n  },\n"
       "  {\n    \"id\": \"555000111\",\n    \"alias\": \"office\",\n    \"fav\": true\n  }\n]"},
      {"clearing the alias keeps place and favourite", [](Book& b) { return b.Add("555000111", ""); },
       "[\n  {\n    \"id\": \"123456789\"\n  },\n  {\n    \"id\": \"555000111\",\n    \"fav\": true\n  }\n]"},
      {"markup in an alias is escaped", [](Book& b) { return b.Add("123456789", "<b>R&D</b>"); },
       "[\n  {\n    \"id\": \"123456789\",\n    \"alias\": \"\\u003cb\\u003eR\\u0026D\\u003c/b\\u003e\"\n  },\n"
       "  {\n    \"id\": \"555000111\",\n    \"fav\": true\n  }\n]"},
      {"unmarking the favourite omits the key", [](Book& b) { return b.SetFav("555000111", false); },
       "[\n  {\n    \"id\": \"123456789\",\n    \"alias\": \"\\u003cb\\u003eR\\u0026D\\u003c/b\\u003e\"\n  },\n"
       "  {\n    \"id\": \"555000111\"\n  }\n]"},
      {"remove the first", [](Book& b) { return b.Remove("123456789"); },
       "[\n  {\n    \"id\": \"555000111\"\n  }\n]"},
      {"remove the last: an emptied book is an empty array", [](Book& b) { return b.Remove("555000111"); },
       "[]"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    auto st = s.change(*book);
    // A failed step ends the test, since each later step expects the result of this one.
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(read(), s.file);
    // What was written reads back as the same list.
    EXPECT_EQ(Book::Open(path)->List(), book->List());
  }
  base::testing::ExpectPrivate(base::PathToUTF8(base::PathFromUTF8(path).parent_path()), 0700u);
  base::testing::ExpectPrivate(path, 0600u);
  // The temporary file is renamed over the real one, so none may remain after the last save.
  EXPECT_FALSE(fs::exists(base::PathFromUTF8(path + ".tmp")));
}

TEST_F(BookTest, ListSortsByLastUseThenLabelInByteOrder) {
  // Expected order: 500000000 (used at 200), then the two used at 100 by alias, beta before zeta,
  // then the three never used by label: 200000000, which has no alias and sorts by its ID, then
  // Alpha, then alpha.
  write(R"([
    {"id": "100000000", "alias": "alpha"},
    {"id": "200000000"},
    {"id": "300000000", "alias": "zeta", "lastUsed": 100},
    {"id": "600000000", "alias": "Alpha"},
    {"id": "400000000", "alias": "beta", "lastUsed": 100},
    {"id": "500000000", "lastUsed": 200}
  ])");
  auto book = Book::Open(path);
  // Used ones first, newest first; then, among equals, labels in byte order:
  // digits before capitals before small letters.
  EXPECT_EQ(ids(book->List()), (std::vector<std::string>{"500000000", "400000000", "300000000", "200000000",
                                                         "600000000", "100000000"}));

  auto before = std::chrono::system_clock::now();
  book->Touch("200000000");
  book->Touch("999999999");  // unknown: never added
  auto list = book->List();
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(list[0].ID, "200000000");
  // Cut down to whole seconds as Touch does; otherwise a stamp from the same second could seem
  // earlier than the start. The five seconds allowed below leave room for a slow run.
  auto since = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
  EXPECT_GE(list[0].LastUsed, since);
  EXPECT_LE(list[0].LastUsed, since + 5);
  // The stored order is untouched by sorting; the touch was saved.
  EXPECT_EQ(read().find("\"200000000\",\n    \"lastUsed\": " + std::to_string(list[0].LastUsed)) !=
                std::string::npos,
            true);
  // List puts 200000000 first now, yet the file still has 100000000 ahead of it.
  EXPECT_LT(read().find("100000000"), read().find("200000000"));
}

TEST_F(BookTest, DoubleEntriesAreRemovedTogetherAndOnlyTheFirstChanges) {
  write(R"([{"id":"111111111","alias":"a"},{"id":"222222222"},{"id":"111111111","alias":"b"}])");
  auto book = Book::Open(path);
  // Both calls look the ID up from the front, so the mark and the new alias land on the same entry
  // and the duplicate with alias b keeps its values. List then sorts by label: 222222222, b,
  // first.
  ASSERT_TRUE(book->SetFav("111111111", true));
  ASSERT_TRUE(book->Add("111111111", "first"));
  auto list = book->List();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1], (Device{.ID = "111111111", .Alias = "b"}));
  EXPECT_EQ(list[2], (Device{.ID = "111111111", .Alias = "first", .Fav = true}));

  ASSERT_TRUE(book->Remove("111111111"));
  EXPECT_EQ(ids(book->List()), (std::vector<std::string>{"222222222"}));
  EXPECT_EQ(read(), "[\n  {\n    \"id\": \"222222222\"\n  }\n]");
}

TEST_F(BookTest, OpenKeepsWhatHasTheRightType) {
  struct Case {
    const char* what;
    const char* content;  // nullptr: no file
    std::vector<Device> want;
    // Shows from outside whether the book counts as having held entries: input that is not an
    // array ends as null, an array as an array.
    const char* afterRemove;  // the file after Remove of an unknown ID
  };
  const Case cases[] = {
      {"no file", nullptr, {}, "null"},
      {"null", "null", {}, "null"},
      {"not JSON", "[{\"id\":", {}, "null"},
      {"an object, not a list", R"({"id":"123456789"})", {}, "null"},
      {"an empty list", "[]", {}, "[]"},
      {"wrong-typed values are skipped, the rest kept",
       R"([{"id":"111111111","alias":5,"lastUsed":"x","fav":"yes"},
           7, "s", null, [],
           {"id":12,"alias":"ghost"},
           {"alias":"no id"},
           {"id":"222222222","alias":"b","lastUsed":1.5,"fav":true,"extra":{"k":1}},
           {"id":"333333333","lastUsed":-7,"fav":null}])",
       {Device{.ID = "111111111"}, Device{.ID = "222222222", .Alias = "b", .Fav = true},
        Device{.ID = "333333333", .LastUsed = -7}},
       "[\n  {\n    \"id\": \"111111111\"\n  },\n  {\n    \"id\": \"222222222\",\n    \"alias\": \"b\",\n"
       "    \"fav\": true\n  },\n  {\n    \"id\": \"333333333\",\n    \"lastUsed\": -7\n  }\n]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous case's Remove has written a file, which would otherwise still be there for a
    // case without content.
    fs::remove(base::PathFromUTF8(path));
    if (c.content) write(c.content);
    auto book = Book::Open(path);
    // List sorts, so the wanted entries are in its order: two with time 0 by label, 111111111
    // before b, and then the one with -7, which counts as older than never used.
    EXPECT_EQ(book->List(), c.want);
    // Remove saves even when nothing matches, which makes the book write out what it kept from the
    // input.
    ASSERT_TRUE(book->Remove("999999999"));
    EXPECT_EQ(read(), c.afterRemove);
  }
}

TEST_F(BookTest, UnknownFavouriteSavesNothing) {
  auto book = Book::Open(path);
  // An unknown ID is reported as success, so the missing file is what shows that nothing was
  // saved.
  ASSERT_TRUE(book->SetFav("123456789", true));
  EXPECT_FALSE(fs::exists(base::PathFromUTF8(path)));
  EXPECT_TRUE(book->List().empty());
}

TEST_F(BookTest, FailedSaveLeavesTheOldFileAndKeepsTheChangeInMemory) {
  write("[\n  {\n    \"id\": \"123456789\"\n  }\n]");
  auto book = Book::Open(path);
  // A folder in the temporary file's place makes the write fail, even for root.
  fs::create_directory(base::PathFromUTF8(path + ".tmp"));

  auto st = book->Add("555000111", "new");
  ASSERT_FALSE(st);
  // Only the start of the message is compared, because the reason after it comes from the system.
  EXPECT_EQ(st.error().message().rfind("open " + path + ".tmp: ", 0), 0u) << st.error().message();
  EXPECT_EQ(read(), "[\n  {\n    \"id\": \"123456789\"\n  }\n]");
  EXPECT_EQ(book->List().size(), 2u);

  EXPECT_FALSE(book->SetFav("123456789", true));
  // The call fails, but the entry is gone from memory all the same. That is why the reread list
  // further down holds one device and not two.
  EXPECT_FALSE(book->Remove("123456789"));
  book->Touch("555000111");  // its save error is ignored
  EXPECT_EQ(read(), "[\n  {\n    \"id\": \"123456789\"\n  }\n]");

  // Once the obstacle is gone the next save writes everything kept so far.
  fs::remove(base::PathFromUTF8(path + ".tmp"));
  ASSERT_TRUE(book->SetFav("555000111", true));
  auto reread = Book::Open(path)->List();
  ASSERT_EQ(reread.size(), 1u);
  EXPECT_EQ(reread[0].ID, "555000111");
  EXPECT_TRUE(reread[0].Fav);
  // The time was set by the Touch whose save failed; it reached the file with this later save.
  EXPECT_GT(reread[0].LastUsed, 0);
}

TEST_F(BookTest, EmptyPathKeepsTheBookInMemoryOnly) {
  auto book = Book::Open("");
  // With an empty path a save does nothing and reports success, so each change succeeds without a
  // file.
  ASSERT_TRUE(book->Add("123456789", "x"));
  ASSERT_TRUE(book->SetFav("123456789", true));
  EXPECT_EQ(book->List(), (std::vector<Device>{Device{.ID = "123456789", .Alias = "x", .Fav = true}}));
  ASSERT_TRUE(book->Remove("123456789"));
  EXPECT_TRUE(book->List().empty());
}

TEST_F(BookTest, LimitsRefuseAChangeAndKeepTheBook) {
  auto b = Book::Open(path);
  // One byte over the limit, the smallest length that is refused.
  const std::string long1 = std::string(MaxFieldBytes + 1, 'a');
  struct Case {
    std::string id, alias, want;
  };
  for (const auto& c : {Case{long1, "x", "addressbook: id too long"},
                        Case{"123456789", long1, "addressbook: alias too long"}}) {
    auto r = b->Add(c.id, c.alias);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_TRUE(IsLimitError(r.error()));
  }
  EXPECT_TRUE(b->List().empty());

  // A book read from a file near the limits: the count, then the size.
  auto fileOf = [](size_t n, size_t aliasBytes) {
    std::string j = "[";
    for (size_t i = 0; i < n; i++) {
      j += std::string(i ? "," : "") + "{\"id\":\"" + std::to_string(100000000 + i) + "\",\"alias\":\"" +
           std::string(aliasBytes, 'q') + "\"}";
    }
    return j + "]";
  };
  // Starts with 999 entries: the first Add makes 1000 and is accepted, the second is refused.
  // Renaming 100000000 still works, because Add looks for an existing entry before it checks the
  // count.
  write(fileOf(MaxDevices - 1, 1));
  auto many = Book::Open(path);
  ASSERT_EQ(many->List().size(), MaxDevices - 1);
  ASSERT_TRUE(many->Add("999999998", "last"));
  auto more = many->Add("999999999", "d");
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().message(), "addressbook: too many devices");
  ASSERT_TRUE(many->Add("100000000", "renamed")) << "an existing entry can still change";
  EXPECT_EQ(many->List().size(), MaxDevices);

  // 1 KiB aliases reach 1 MiB before 1,000 entries.
  write(fileOf(950, MaxFieldBytes));
  auto big = Book::Open(path);
  ASSERT_EQ(big->List().size(), 950u);
  std::optional<Error> err;
  // Indented, each entry takes 1072 bytes, so 978 entries fit in 1 MiB and the 979th does not:
  // starting from 950, the 29th Add is refused. The loop stops at 49, which would make 999
  // entries, so the count limit cannot be the one that ends it.
  for (int i = 0; i < 49 && !err; i++) {
    if (auto r = big->Add(std::to_string(200000000 + i), std::string(MaxFieldBytes, 'z')); !r) err = r.error();
  }
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), "addressbook: the book file would exceed 1 MiB");
  // The refused Add wrote nothing; the file is the one from the last accepted Add.
  EXPECT_LE(fs::file_size(base::PathFromUTF8(path)), MaxFileBytes);
}

TEST_F(BookTest, AFileOverTheLimitIsNeitherReadNorOverwritten) {
  // A single well-formed entry whose alias alone fills 1 MiB, so the file is turned down for its
  // size and not for its content.
  std::string huge = "[{\"id\":\"123456789\",\"alias\":\"" + std::string(MaxFileBytes, 'q') + "\"}]";
  write(huge);
  auto b = Book::Open(path);
  EXPECT_TRUE(b->List().empty());
  for (auto r : {b->Add("987654321", "new"), b->Remove("123456789"), b->SetFav("123456789", true)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "addressbook: the book file is over 1 MiB and was left unchanged");
  }
  // Touch returns nothing, so the unchanged file is the only sign that it was refused as well.
  b->Touch("123456789");
  EXPECT_EQ(read(), huge);
}

TEST(EncodeDeviceListTest, CompactWithOmittedKeysAndEscapes) {
  // There is no null form here: an empty list is [] whether or not a book ever held entries.
  EXPECT_EQ(EncodeDeviceList({}), "[]");
  EXPECT_EQ(EncodeDeviceList({Device{.ID = "123456789"},
                              Device{.ID = "5", .Alias = "a<b>&c", .LastUsed = 1781400000, .Fav = true}}),
            R"([{"id":"123456789"},{"id":"5","alias":"a\u003cb\u003e\u0026c","lastUsed":1781400000,"fav":true}])");
}

}  // namespace
}  // namespace tavmir::addressbook
