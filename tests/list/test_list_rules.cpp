// The browsing module's pure decisions, as tables of cases: name order, the
// order of entries, paging, mode text, real paths to request forms, count
// parameters, privileges and the account pickers' matching.
#include <sys/stat.h>

#include <climits>

#include "ondel/account_match.h"
#include "ondel/list_access.h"
#include "ondel/list_checks.h"
#include "ondel/list_entry_format.h"
#include "ondel/list_order.h"
#include "ondel/list_request_form.h"
#include "ondel/listed_names.h"
#include "tarn/share.h"
#include "test_support.h"

namespace {

using namespace Ondel;

// Reduces a comparison result to -1, 0 or 1. The tables can then state an exact number while the
// comparator is held to nothing but the sign of what it returns.
int Sign(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

// The case of "B" before "b" shows the second step: folded they are equal, so the bytes 0x42 and
// 0x62 decide. "_a" before "a" pins the fold to lower case, because "_" (0x5f) lies below "a"
// (0x61) but above "A" (0x41).
TEST(ListRules, NamesCompareCaseFoldedThenByBytes) {
  const struct {
    const char* a;
    const char* b;
    int expected;
  } cases[] = {
      {"a", "B", -1},
      {"B", "b", -1},
      {"b", "c", -1},
      {"ABC", "abc", -1},
      {"abc", "abcd", -1},
      {"Zeta", "alpha", 1},
      {"x", "x", 0},
      {"_a", "a", -1},
      // Bytes beyond ASCII sort after every ASCII letter and are not folded.
      {"\xc3\xa9", "z", 1},
      {"", "a", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(Sign(CompareListNames(c.a, c.b)), c.expected);
    // The swapped call must give the opposite sign, and 0 for equal names. A comparator that
    // disagrees with itself when its arguments change places would break a sort.
    EXPECT_EQ(Sign(CompareListNames(c.b, c.a)), -c.expected);
  }
}

// The filter is a plain piece of text that may sit anywhere in the name. "T.p" is found in
// "Report.PDF" because both fold to lower case and "t.p" spans the dot.
TEST(ListRules, AFilterMatchesNamesThatHoldItAsciiCaseFolded) {
  const struct {
    const char* name;
    const char* filter;
    bool matches;
  } cases[] = {
      {"Report.PDF", "report", true},
      {"Report.PDF", "T.p", true},  // across the dot, either case
      {"report.pdf", "REPORT", true},
      {"report.pdf", "", true},  // no filter
      {"report.pdf", "reports", false},
      {"report.pdf", "pdf.", false},
      {"aab", "ab", true},  // a place that starts like it but fails, then one that matches
      {"ab", "abc", false},
      {"", "a", false},
      // Bytes beyond ASCII are compared as they are: no folding of "É" to "é".
      {"caf\xc3\xa9.txt", "\xc3\xa9", true},
      {"CAF\xc3\x89.txt", "caf\xc3\xa9", false},
      {"latin1-\xe9", "\xe9", true},
      {"latin1-\xc9", "\xe9", false},
      // 0xc1 folded as if it were "A" (0x41 + 0x80) would match "a".
      {"\xc1", "a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " / " + c.filter);
    EXPECT_EQ(ListNameMatches(c.name, c.filter), c.matches);
  }
}

TEST(ListRules, ListedNamesKeepEveryNameAcrossBlocks) {
  // About 12 MiB of names of 0 to 80 bytes: a dozen blocks, and names that
  // would have reached past a block's end.
  ListedNames names;
  // Rows are kept and read back in a second pass, after the last name has gone in. A block that
  // moved or was overwritten by a later Add would show up there, but not in a check made right
  // after adding.
  std::vector<ListedRow> rows;
  for (int i = 0; i < 300000; ++i) {
    // The leading number makes the names distinct, and the tail varies in length and letter. For i
    // = 75 the tail is 75 % 73 = 2 letters of 'a' + 23, giving "75xx".
    const std::string name =
        std::to_string(i) + std::string(static_cast<size_t>(i % 73), static_cast<char>('a' + i % 26));
    ListedRow row{};
    // Multiples of 997, 0 included, are added with length 0 although the pointer leads to text, so
    // the length passed in has to count and not the terminator. A failed Add ends the test, since
    // the second pass relies on rows[i] belonging to name i.
    ASSERT_TRUE(names.Add(name.data(), i % 997 == 0 ? 0 : name.size(), &row)) << i;
    rows.push_back(row);
  }
  for (int i = 0; i < 300000; ++i) {
    const std::string name =
        std::to_string(i) + std::string(static_cast<size_t>(i % 73), static_cast<char>('a' + i % 26));
    ASSERT_EQ(names.NameOf(rows[static_cast<size_t>(i)]), i % 997 == 0 ? std::string() : name) << i;
  }
  const std::string longest(4095, 'x');
  ListedRow row{};
  ASSERT_TRUE(names.Add(longest.data(), longest.size(), &row));
  EXPECT_EQ(names.NameOf(row), longest);
  // Reading size() + 1 bytes stays within the string, whose terminating null is readable through
  // data(). So 4095 bytes are accepted and 4096 refused, and the caller learns of it from the
  // return value.
  EXPECT_FALSE(names.Add(longest.data(), longest.size() + 1, &row)) << "longer than a row counts";
}

// The two flags of an order are descending and folders first. The last case compares an entry with
// itself and expects false, because std::sort needs a strict order.
TEST(ListRules, EntryOrderBySizeTimeDirectionAndFoldersFirst) {
  const ListSortFacts smallFile{"small", false, 10, {100, 0}};
  const ListSortFacts bigFile{"big", false, 99, {50, 0}};
  // A size of 4096 puts the folder after both files when sizes ascend, so a case where it comes
  // first can be due to nothing but the folders-first flag or a descending order.
  const ListSortFacts dir{"dir", true, 4096, {200, 0}};
  // Ties with smallFile on size and on whole seconds. That leaves the name ("same" before "small")
  // to decide by size, and the 5 nanoseconds to decide by time.
  const ListSortFacts sameSize{"same", false, 10, {100, 5}};
  const struct {
    ListSortOrder order;
    const ListSortFacts* a;
    const ListSortFacts* b;
    bool before;
  } cases[] = {
      {{ListSortKey::kSize, false, false}, &smallFile, &bigFile, true},
      {{ListSortKey::kSize, true, false}, &smallFile, &bigFile, false},
      {{ListSortKey::kSize, false, false}, &bigFile, &dir, true},
      {{ListSortKey::kSize, false, true}, &bigFile, &dir, false},  // folders first beats size
      {{ListSortKey::kSize, true, true}, &dir, &bigFile, true},    // in either direction
      {{ListSortKey::kMtime, false, false}, &bigFile, &smallFile, true},
      {{ListSortKey::kMtime, false, false}, &smallFile, &sameSize, true},  // nanoseconds count
      {{ListSortKey::kMtime, true, false}, &dir, &smallFile, true},
      // Equal sizes fall back to the name, in the same direction.
      {{ListSortKey::kSize, false, false}, &sameSize, &smallFile, true},
      {{ListSortKey::kSize, true, false}, &sameSize, &smallFile, false},
      {{ListSortKey::kName, false, false}, &bigFile, &dir, true},
      {{ListSortKey::kName, false, false}, &smallFile, &smallFile, false},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    EXPECT_EQ(ListsBefore(*cases[i].a, *cases[i].b, cases[i].order), cases[i].before);
  }
}

// A page is the half-open range from begin to end. An offset past the end is no error but an empty
// page at the total: 10 entries with offset 11 give 10 to 10. SIZE_MAX plus 5000 wraps round to
// 4999, so offset and limit can't be trusted as a sum before the offset is clipped.
TEST(ListRules, PagesAreClippedToTheEntries) {
  const struct {
    size_t total, offset, limit, begin, end;
  } cases[] = {
      {10, 0, 500, 0, 10},
      {10, 3, 4, 3, 7},
      {10, 8, 5, 8, 10},
      {10, 10, 5, 10, 10},
      {10, 11, 5, 10, 10},
      {10, 2, 0, 2, 2},
      {0, 0, 500, 0, 0},
      {10, SIZE_MAX, 5000, 10, 10},
      {100000, 99500, 500, 99500, 100000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.total) + "/" + std::to_string(c.offset) + "/" + std::to_string(c.limit));
    const ListPage page = PageOf(c.total, c.offset, c.limit);
    EXPECT_EQ(page.begin, c.begin);
    EXPECT_EQ(page.end, c.end);
  }
}

// A special bit takes the place of the execute letter in its group, small when execute is also set
// and capital when it is not: 04755 reads "rws", 04644 reads "rwS". The file type bits appear in
// neither text.
TEST(ListRules, ModesReadAsOctalAndAsLetters) {
  const struct {
    mode_t mode;
    const char* octal;
    const char* letters;
  } cases[] = {
      {S_IFREG | 0755, "0755", "rwxr-xr-x"},  {S_IFDIR | 0700, "0700", "rwx------"},
      {S_IFREG | 04755, "4755", "rwsr-xr-x"}, {S_IFREG | 04644, "4644", "rwSr--r--"},
      {S_IFDIR | 02770, "2770", "rwxrws---"}, {S_IFDIR | 02760, "2760", "rwxrwS---"},
      {S_IFDIR | 01777, "1777", "rwxrwxrwt"}, {S_IFDIR | 01776, "1776", "rwxrwxrwT"},
      {S_IFREG | 0, "0000", "---------"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OctalMode(c.mode), c.octal);
    EXPECT_EQ(SymbolicMode(c.mode), c.letters);
  }
  // The type comes from the file type bits alone, so permissions such as 0777 don't affect it. A
  // FIFO falls under "other".
  EXPECT_STREQ(EntryTypeOfMode(S_IFLNK | 0777), "link");
  EXPECT_STREQ(EntryTypeOfMode(S_IFIFO | 0644), "other");
}

TEST(ListRules, RealPathsBecomeRequestFormsOfTheLongestRoot) {
  // "/data" stands before the deeper "/inner", so taking the first root that fits would turn
  // "/srv/data/inner/x" into "/data/inner/x". The root "/" holds any absolute path and is the
  // fallback for "/etc".
  const std::vector<ListShareRoot> roots = {
      {"/data", "/srv/data"}, {"/inner", "/srv/data/inner"}, {"/home", "/homes/alice"}, {"/all", "/"}};
  const struct {
    const char* real;
    const char* form;
  } cases[] = {
      {"/srv/data", "/data"},
      {"/srv/data/a/b", "/data/a/b"},
      {"/srv/data//a/", "/data/a/"},
      {"/srv/data/inner/x", "/inner/x"},
      {"/srv/database", "/all/srv/database"},  // a name that only starts like a root
      {"/homes/alice/docs", "/home/docs"},
      {"/srv/data/../etc", "/data/../etc"},  // kept: the path check refuses ".."
      {"/etc", "/all/etc"},
  };
  for (const auto& c : cases) EXPECT_EQ(RequestFormOfRealPath(c.real, roots), c.form) << c.real;
  EXPECT_EQ(RequestFormOfRealPath("/elsewhere", {{"/data", "/srv/data"}}), "");
  // Without "/" among the roots there is no fallback. "/srv/datax" shares the letters of the root
  // but has no slash after them, so the result is empty, the same answer as for a path under no
  // root.
  EXPECT_EQ(RequestFormOfRealPath("/srv/datax", {{"/data", "/srv/data"}}), "");
}

// The reason is "type" when the value isn't a whole number in digits, and "condition" when it is
// one but out of bounds. Hence the number -1 gives "condition", while the text "-1" gives "type"
// because of its sign.
TEST(ListRules, CountsAreWholeNumbersWithinTheirBound) {
  const struct {
    Json::Value value;
    const char* reason;
    size_t number;
  } cases[] = {
      {Json::Value(0), "", 0},
      {Json::Value(5000), "", 5000},
      {Json::Value(5001), "condition", 0},
      {Json::Value(-1), "condition", 0},
      {Json::Value("42"), "", 42},
      {Json::Value("0005000"), "", 5000},
      {Json::Value("5001"), "condition", 0},
      {Json::Value("99999999999999999999999"), "condition", 0},
      {Json::Value("-1"), "type", 0},
      {Json::Value(""), "type", 0},
      {Json::Value("12a"), "type", 0},
      {Json::Value(1.5), "type", 0},
      {Json::Value(true), "type", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.toStyledString());
    size_t number = 0;
    EXPECT_STREQ(ReadListCount(c.value, kListMaxLimit, &number), c.reason);
    // An empty reason means success, and the number is compared just then. The 0 in the refused
    // rows is a filler.
    if (*c.reason == '\0') {
      EXPECT_EQ(number, c.number);
    }
  }
  size_t huge = 0;
  EXPECT_STREQ(ReadListCount(Json::Value("18446744073709551615"), SIZE_MAX, &huge), "");
  EXPECT_EQ(huge, SIZE_MAX);
  // One more than SIZE_MAX where size_t has 64 bits. Adding up the digits without an overflow
  // check would wrap to 0, which lies within the bound and would be accepted.
  EXPECT_STREQ(ReadListCount(Json::Value("18446744073709551616"), SIZE_MAX, &huge), "condition");
}

// The denied flag beats level 2 for an ordinary user, but an administrator gets "rw" whatever the
// level and flags say.
TEST(ListRules, PrivilegeToListAShare) {
  const struct {
    bool admin;
    int level;
    int flags;
    const char* expected;
  } cases[] = {
      {false, 2, 0, "rw"},    {false, 1, 0, "ro"},
      {false, 0, 0, nullptr}, {false, 2, TARN_PRIVILEGE_DENIED, nullptr},
      {true, 0, 0, "rw"},     {true, 0, TARN_PRIVILEGE_DENIED, "rw"},
  };
  for (const auto& c : cases) {
    const char* got = ListPrivilege(c.admin, c.level, c.flags);
    // Null means the share may not be listed. Both sides turn it into the same word, so an
    // expected null meets a returned one.
    EXPECT_STREQ(got == nullptr ? "none" : got, c.expected == nullptr ? "none" : c.expected);
  }
}

// The strongest rank wins when several fit: "al" starts both "alice" and "Alice Liddell" and
// counts as a name match. The start of a later word, as with "lid", ranks as merely contained.
// Empty text matches any account at the rank of a name start.
TEST(ListRules, AccountsMatchByNameOrFullNameIgnoringCase) {
  const struct {
    const char* text;
    const char* name;
    const char* fullName;
    AccountMatchRank rank;
  } cases[] = {
      {"al", "alice", "Alice Liddell", kAccountNameStarts},
      {"AL", "alice", "", kAccountNameStarts},
      {"lid", "alice", "Alice Liddell", kAccountContains},
      {"liddell", "alice", "Alice LIDDELL", kAccountContains},
      {"ada", "tadmin", "Ada Admin", kAccountFullNameStarts},
      {"dmi", "tadmin", "", kAccountContains},
      {"", "anyone", "", kAccountNameStarts},
      {"zz", "alice", "Alice", kAccountNoMatch},
      {"\xc3\xa9", "ren\xc3\xa9", "", kAccountContains},
      {"\xc3\x89", "ren\xc3\xa9", "", kAccountNoMatch},  // only ASCII letters fold
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchAccount(c.text, c.name, c.fullName), c.rank) << c.text << " in " << c.name;
  }
}

TEST(ListRules, BestAccountsComeFirstOncePerNameAndAtMostTheLimit) {
  std::vector<PickedAccount> picked = {
      {"hal", "", 1, kAccountContains},          {"Alma", "", 2, kAccountNameStarts},
      {"alice", "Alice", 3, kAccountNameStarts}, {"bert", "Al Bert", 4, kAccountFullNameStarts},
      {"alice", "Other", 9, kAccountContains},  // the same name from a second source
      {"albert", "", 5, kAccountNameStarts},
  };
  // Six records hold five names, since "alice" occurs twice. The return value counts the names
  // before the cut to 4, so a caller can tell that some were left out; here "hal", with the
  // weakest rank, goes.
  EXPECT_EQ(KeepBestAccounts(&picked, 4), 5u);
  std::vector<std::string> names;
  for (const PickedAccount& p : picked) names.push_back(p.name);
  // Rank comes first, then the name with case folded. By bytes alone "Alma" would lead, as "A"
  // sorts before "a".
  EXPECT_EQ(names, (std::vector<std::string>{"albert", "alice", "Alma", "bert"}));
  EXPECT_EQ(picked[1].id, 3u) << "the better ranked record of a name stays";

  std::vector<PickedAccount> none;
  EXPECT_EQ(KeepBestAccounts(&none, 50), 0u);
  EXPECT_TRUE(none.empty());
}

}  // namespace
