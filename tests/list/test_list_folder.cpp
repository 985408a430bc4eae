// "TARN.Ondel.List" "folder" through `tarn-webapi call` as the fixture
// accounts: who may list what, the path check beneath the share, names that
// are not text, order and paging, and a folder of 100,000 entries.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "list_fixture.h"

namespace {

using listtest::ListShares;

// The peak resident memory, in KiB, of `tarn-webapi call` for "folder" as
// user with fields (and of any process it waited for); -1 when it failed.
long PeakKbOfFolder(const std::string& user, const std::vector<std::string>& fields, const std::string& config) {
  // RUSAGE_CHILDREN reports the largest resident size among the children waited for so far, and
  // that figure does not go down again. Taken in the test process itself, a small listing measured
  // after a large one would show the large one's peak, so the call and its measurement are made
  // together inside the child.
  const std::string answer = tarntest::AnswerFromChild([&]() {
    std::vector<std::string> request = {"TARN.Ondel.List", "1", "folder"};
    request.insert(request.end(), fields.begin(), fields.end());
    if (tarntest::Call(config, user, request).exitCode != 0) return std::string("-1");
    struct rusage usage {};
    // On Linux ru_maxrss is in KiB, which is why the caller multiplies by 1024 to get bytes.
    getrusage(RUSAGE_CHILDREN, &usage);
    return std::to_string(usage.ru_maxrss);
  });
  // A failed call arrives as the text "-1" and is returned as the number -1. Text that is not a
  // number would make stol throw, which ends the test as a failure.
  return std::stol(answer);
}

// Sets a whole-second time on the path itself, not on what a link points to. A failed ASSERT here
// leaves only this helper: the test is marked as failed, but its caller runs on.
void SetMtime(const std::string& path, time_t mtime) {
  // utimensat takes the access time first and the modification time second; both get the same
  // value.
  const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Writing the text moves the modification time to now, so the chosen time has to be set after the
// write.
void Touch(const std::string& path, const std::string& text, time_t mtime) {
  tarntest::WriteFile(path, text);
  SetMtime(path, mtime);
}

// The fields of a case, as a trace names them.
std::string Spelled(const std::vector<std::string>& fields) {
  // Each field is followed by a space, so a case without fields gives an empty trace.
  std::string text;
  for (const std::string& f : fields) text += f + " ";
  return text;
}

// Adds no set-up of its own: the inherited SetUp stages the shares anew for each test. Tests built
// on it vary just the parameters, while the folder and the user stay fixed.
class ListDocs : public ListShares {
 protected:
  // /docs as tarn_t_alice, with more fields.
  tarntest::CallResult FolderOfDocs(const std::vector<std::string>& more) {
    // The path goes first and the case's fields after it, so an empty list asks for the folder
    // with the default order and page.
    std::vector<std::string> fields = {"path=/docs"};
    fields.insert(fields.end(), more.begin(), more.end());
    return Folder(tarntest::kAlice, fields);
  }
};

// Pairs a user with a path and expects one code. Here 407 is a refusal by privilege, 446 an
// encrypted share that is locked, 1811 a share or folder that is not there for this user, and 402
// a path without a leading slash or a real path beneath none of the shares. The administrator is
// named in no rw or ro line, yet may list both docs and closed.
TEST_F(ListShares, EachUserListsWhatTheirPrivilegeAllows) {
  // The file serves twice: as the one entry expected from the real-path listing at the end, and as
  // a path that exists but is not a folder.
  tarntest::WriteFile(docs() + "/note.txt", "x");
  tarntest::WriteFile(dir_ / "closed/plan.txt", "x");
  const struct {
    const char* user;
    std::string field;
    int code;
  } cases[] = {
      {tarntest::kAdmin, "path=/docs", 0},
      {tarntest::kAlice, "path=/docs", 0},
      {tarntest::kBob, "path=/docs", 0},  // read-only is enough to list
      {tarntest::kAlice, "path=/closed", 0},
      {tarntest::kBob, "path=/closed", 407},  // on the deny list
      {tarntest::kAdmin, "path=/closed", 0},
      {tarntest::kAlice, "path=/locked", 446},
      {tarntest::kAlice, "path=/home", 0},
      {tarntest::kBob, "path=/home", 1811},  // bob has no home folder
      {tarntest::kAlice, "path=/nosuch", 1811},
      {tarntest::kAlice, "path=/docs/nosuch", 1811},
      {tarntest::kAlice, "path=/docs/note.txt", 1811},  // not a folder
      {tarntest::kAlice, "path=docs", 402},
      {tarntest::kAlice, "real_path=" + docs(), 0},
      {tarntest::kBob, "real_path=" + dir_ / "closed", 407},
      {tarntest::kAlice, "real_path=" + dir_ / "homes/tarn_t_alice", 0},
      {tarntest::kAlice, "real_path=" + dir_ / "outside", 402},
      {tarntest::kAlice, "real_path=/etc", 402},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " " + c.field);
    const tarntest::CallResult r = Folder(c.user, {c.field});
    EXPECT_EQ(Code(r), c.code) << r.out << r.err;
    // The process must tell success from failure by its exit code too: 0 for a listing and 1 for a
    // refusal, whatever the code in the reply.
    EXPECT_EQ(r.exitCode, c.code == 0 ? 0 : 1);
  }
  // A share's folder given by its real path, here with a trailing slash, is answered with both
  // spellings: the path users see and the real path without the slash.
  const tarntest::CallResult byReal = Folder(tarntest::kAlice, {"real_path=" + docs() + "/"});
  EXPECT_EQ(byReal.reply["data"]["path"], "/docs");
  EXPECT_EQ(byReal.reply["data"]["realPath"], docs());
  EXPECT_EQ(Names(byReal), std::vector<std::string>{"note.txt"});
}

// Checks that the share's boundary holds against links and dot-dot in both spellings of a path,
// then that links which stay inside still work.
TEST_F(ListShares, LinksOutOfTheShareDotDotAndHiddenFoldersAreRefused) {
  ASSERT_EQ(mkdir((docs() + "/sub").c_str(), 0755), 0);
  tarntest::WriteFile(docs() + "/sub/inner.txt", "x");
  tarntest::WriteFile(dir_ / "outside/secret.txt", "x");
  // One link out is absolute and the next relative. From docs, "../outside" leads to the same
  // folder, so a check that looked only for absolute targets would miss the second.
  ASSERT_EQ(symlink((dir_ / "outside").c_str(), (docs() + "/out").c_str()), 0);
  ASSERT_EQ(symlink("../outside", (docs() + "/up").c_str()), 0);
  ASSERT_EQ(symlink("sub", (docs() + "/to-sub").c_str()), 0);
  // A metadata folder is made at the top of the share and another one level down, so that hiding
  // them only at the top would be noticed.
  ASSERT_EQ(mkdir((docs() + "/.tarn-meta").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((docs() + "/sub/.tarn-recycle").c_str(), 0755), 0);

  // The dot-dot case resolves step by step: sub/.. is docs, the next .. is the folder that holds
  // the shares, and outside lies beside docs there.
  const struct {
    std::string field;
    int code;
  } cases[] = {
      {"path=/docs/out", 407},
      {"path=/docs/up", 407},
      {"path=/docs/sub/../../outside", 407},
      {"path=/docs/.tarn-meta", 407},
      {"path=/docs/sub/.tarn-recycle", 407},
      {"real_path=" + docs() + "/out", 407},
      {"real_path=" + docs() + "/../outside", 407},
  };
  for (const auto& c : cases) {
    // The administrator may list every share staged here, but is refused these paths just as alice
    // is: the boundary does not depend on privilege.
    for (const char* user : {tarntest::kAlice, tarntest::kAdmin}) {
      SCOPED_TRACE(std::string(user) + " " + c.field);
      const tarntest::CallResult r = Folder(user, {c.field});
      EXPECT_EQ(Code(r), c.code) << r.out;
      // A refusal must not give away what lies beyond the link, even in an error text, so the raw
      // output is searched and not just the entries.
      EXPECT_EQ(r.out.find("secret.txt"), std::string::npos);
    }
  }

  // A link that stays inside is followed; links are listed as links with
  // their target text; hidden folders are left out.
  EXPECT_EQ(Names(Folder(tarntest::kAlice, {"path=/docs/to-sub"})), std::vector<std::string>{"inner.txt"});
  const tarntest::CallResult top = Folder(tarntest::kAlice, {"path=/docs"});
  EXPECT_EQ(Names(top), (std::vector<std::string>{"out", "sub", "to-sub", "up"}));
  // The total is 4 and not 5: the hidden .tarn-meta is left out of the count as well as out of the
  // names.
  EXPECT_EQ(top.reply["data"]["total"], 4);
  // In name order "out" is entry 0 and "sub" entry 1. The mode shown is the link's own, which
  // Linux gives as rwxrwxrwx, not the 0755 of the folder it points to.
  const Json::Value& out = top.reply["data"]["entries"][0];
  EXPECT_EQ(out["type"], "link");
  EXPECT_EQ(out["target"], dir_ / "outside");
  EXPECT_EQ(out["modeText"], "rwxrwxrwx");
  EXPECT_EQ(top.reply["data"]["entries"][1]["type"], "folder");
  EXPECT_FALSE(top.reply["data"]["entries"][1].isMember("target"));
}

// A file name on Linux may hold any byte but the slash and NUL, while JSON text must be valid
// Unicode. Bytes that do not fit come as \x and two hex digits. The backslash is escaped too, so a
// name that really contains "\x0a" cannot be mistaken for an escaped line break. The bytes c0 af
// are an overlong form, which UTF-8 forbids, so both are escaped.
TEST_F(ListShares, NamesThatAreNotTextComeEscapedAndNeverBreakTheReply) {
  const struct {
    std::string name;
    std::string shown;
  } cases[] = {
      {"plain.txt", "plain.txt"},        {"caf\xc3\xa9", "caf\xc3\xa9"},  // valid UTF-8 stays
      {"line\nbreak", "line\\x0abreak"}, {std::string("tab\tand\x01", 8), "tab\\x09and\\x01"},
      {"latin1-\xe9", "latin1-\\xe9"},   {"back\\slash", "back\\x5cslash"},
      {"quote\"d", "quote\"d"},          {"over\xc0\xaflong", "over\\xc0\\xaflong"},
  };
  for (const auto& c : cases) tarntest::WriteFile(docs() + "/" + c.name, "");
  // The target text of a link is as free as a name, so it has to go through the same escaping.
  ASSERT_EQ(symlink("to\nsomewhere\xff", (docs() + "/link").c_str()), 0);

  const tarntest::CallResult r = Folder(tarntest::kBob, {"path=/docs", "limit=100"});
  ASSERT_EQ(Code(r), 0) << r.out;
  // The first line break found must be the last byte of the output. A raw one from a name would be
  // found earlier and fail this.
  ASSERT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line of JSON";
  std::vector<std::string> shown;
  for (const Json::Value& entry : r.reply["data"]["entries"]) {
    shown.push_back(entry["name"].asString());
    if (entry["name"] == "link") {
      EXPECT_EQ(entry["target"], "to\\x0asomewhere\\xff");
    }
  }
  // Looks for each name wherever it stands, since the order of escaped names is not the point of
  // this test.
  for (const auto& c : cases) {
    EXPECT_NE(std::find(shown.begin(), shown.end(), c.shown), shown.end()) << c.shown;
  }
  // Eight files and the link make nine entries; the count shows that nothing was dropped, doubled
  // or added.
  EXPECT_EQ(shown.size(), sizeof cases / sizeof cases[0] + 1);
}

// Expects names to sort without regard to case: Mdir comes after c.txt, where plain byte order
// would put it before b.txt. With folders_first a descending order turns round each group, but the
// folders stay in front.
TEST_F(ListDocs, OrderAndPagingFollowTheParameters) {
  // Names, sizes and times chosen so that each order differs.
  Touch(docs() + "/b.txt", "bbbbbbbbbb", 3000);
  // By size the files run A (1), c (5), b (10), and by time A (1000), c (2000), b (3000), while by
  // name b precedes c.
  Touch(docs() + "/A.txt", "a", 1000);
  Touch(docs() + "/c.txt", "ccccc", 2000);
  ASSERT_EQ(mkdir((docs() + "/zdir").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((docs() + "/Mdir").c_str(), 0755), 0);
  // The 8192 bytes inside Mdir must not count as its size. If they did, zdir would come first in
  // the ascending order by size, where the cases expect Mdir.
  tarntest::WriteFile(docs() + "/Mdir/content", std::string(8192, 'm'));
  chown((docs() + "/c.txt").c_str(), alice_.uid, alice_.gid);
  // Creating a file inside Mdir changed that folder's modification time, so the folder times are
  // set after the contents are in place.
  SetMtime(docs() + "/Mdir", 4000);
  SetMtime(docs() + "/zdir", 5000);

  // Paging is applied after sorting. By time descending the order is zdir, Mdir, b, c, A, so
  // offset 2 with limit 2 gives b and c. An offset at or beyond the five entries, even a huge one,
  // gives an empty page and not an error.
  const struct {
    std::vector<std::string> fields;
    std::vector<std::string> expected;
  } cases[] = {
      {{}, {"A.txt", "b.txt", "c.txt", "Mdir", "zdir"}},
      {{"sort_direction=desc"}, {"zdir", "Mdir", "c.txt", "b.txt", "A.txt"}},
      {{"folders_first=true"}, {"Mdir", "zdir", "A.txt", "b.txt", "c.txt"}},
      {{"folders_first=true", "sort_direction=desc"}, {"zdir", "Mdir", "c.txt", "b.txt", "A.txt"}},
      {{"sort_by=size", "folders_first=true"}, {"Mdir", "zdir", "A.txt", "c.txt", "b.txt"}},
      {{"sort_by=size", "sort_direction=desc", "folders_first=true"}, {"zdir", "Mdir", "b.txt", "c.txt", "A.txt"}},
      {{"sort_by=mtime", "limit=3"}, {"A.txt", "c.txt", "b.txt"}},
      {{"sort_by=mtime", "sort_direction=desc", "offset=2", "limit=2"}, {"b.txt", "c.txt"}},
      {{"offset=3"}, {"Mdir", "zdir"}},
      {{"offset=5"}, {}},
      {{"offset=999999999999"}, {}},
      {{"limit=0"}, {}},
      {{"limit=5000"}, {"A.txt", "b.txt", "c.txt", "Mdir", "zdir"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Spelled(c.fields));
    const tarntest::CallResult r = FolderOfDocs(c.fields);
    ASSERT_EQ(Code(r), 0) << r.out;
    EXPECT_EQ(Names(r), c.expected);
    EXPECT_EQ(r.reply["data"]["total"], 5) << "the total counts every entry, whatever the page";
  }

  const tarntest::CallResult sized = Folder(tarntest::kAlice, {"path=/docs", "sort_by=size"});
  const Json::Value& first = sized.reply["data"]["entries"][0];
  EXPECT_EQ(first["name"], "A.txt");
  EXPECT_EQ(first["size"], 1);
  EXPECT_EQ(first["mtime"], 1000);
  EXPECT_EQ(first["mode"], "0644");
  EXPECT_EQ(first["owner"], "root");
  EXPECT_EQ(first["uid"], 0);
  // How much space a one-byte file takes depends on the file system, so only the sign is checked.
  EXPECT_GE(first["allocated"].asInt64(), 0);
  // With 5 bytes c.txt comes second. It was given to alice above, which shows that owner and ids
  // are read per entry.
  const Json::Value& c = sized.reply["data"]["entries"][1];
  EXPECT_EQ(c["name"], "c.txt");
  EXPECT_EQ(c["owner"], tarntest::kAlice);
  EXPECT_EQ(c["uid"].asUInt(), alice_.uid);
  EXPECT_EQ(c["gid"].asUInt(), alice_.gid);
}

// Two counts are kept apart: "total" counts the folder's visible entries, and "matching" those the
// filter lets through before paging. Sorting and paging then work on the matches alone.
TEST_F(ListDocs, AFilterNarrowsTheListingAndPagesOverTheMatches) {
  // Sizes and times that put the matching entries in a different order from
  // their names; "report" is in six names, in either case.
  Touch(docs() + "/Report-b.txt", "bbb", 3000);
  // The three names with "report-" run a, b, c by name but c (1 byte), b (3), a (5) by size.
  Touch(docs() + "/report-a.txt", "aaaaa", 1000);
  Touch(docs() + "/REPORT-c.txt", "c", 2000);
  Touch(docs() + "/yearly-reports", "", 4000);
  Touch(docs() + "/notes.txt", "n", 500);
  Touch(docs() + "/caf\xc3\xa9-report", "", 600);
  // These two bytes are the small and capital form of one letter in Latin-1. A filter with the
  // first must find one file and not both, since letter case is ignored for ASCII only.
  Touch(docs() + "/latin1-\xe9", "", 700);
  Touch(docs() + "/latin1-\xc9", "", 800);
  ASSERT_EQ(mkdir((docs() + "/reports-dir").c_str(), 0755), 0);
  SetMtime(docs() + "/reports-dir", 5000);
  // Hidden metadata folders stay out, even when their names match.
  ASSERT_EQ(mkdir((docs() + "/.tarn-meta").c_str(), 0755), 0);
  // "tarn" occurs in both hidden names and in no other, so a filter for it that found anything
  // would expose them.
  ASSERT_EQ(mkdir((docs() + "/.tarn-recycle").c_str(), 0755), 0);

  // For instance, the six matches by time descending start 5000, 4000, 3000, 2000; limit 4 stops
  // there, leaving out report-a.txt (1000) and the 600 one, yet "matching" stays 6.
  const struct {
    std::vector<std::string> fields;
    std::vector<std::string> expected;
    int matching;  // -1: no "matching" member
  } cases[] = {
      {{"filter=report"},
       {"caf\xc3\xa9-report", "report-a.txt", "Report-b.txt", "REPORT-c.txt", "reports-dir", "yearly-reports"},
       6},
      {{"filter=RePoRt-"}, {"report-a.txt", "Report-b.txt", "REPORT-c.txt"}, 3},
      {{"filter=nothing-like-it"}, {}, 0},
      {{"filter=tarn"}, {}, 0},  // the hidden folders' names are not listed
      {{"filter=\xc3\xa9"}, {"caf\xc3\xa9-report"}, 1},
      {{"filter=\xc3\x89"}, {}, 0},  // bytes beyond ASCII are not folded
      {{"filter=\xe9"}, {"latin1-\\xe9"}, 1},
      {{"filter=", "limit=5"}, {"caf\xc3\xa9-report", "latin1-\\xc9", "latin1-\\xe9", "notes.txt", "report-a.txt"}, -1},
      // Paging and every order over the matching entries only.
      {{"filter=report", "offset=2", "limit=2"}, {"Report-b.txt", "REPORT-c.txt"}, 6},
      {{"filter=report", "offset=6"}, {}, 6},
      {{"filter=report", "limit=0"}, {}, 6},
      {{"filter=report", "sort_direction=desc", "limit=3"}, {"yearly-reports", "reports-dir", "REPORT-c.txt"}, 6},
      {{"filter=report", "folders_first=true", "limit=2"}, {"reports-dir", "caf\xc3\xa9-report"}, 6},
      {{"filter=report-", "sort_by=size"}, {"REPORT-c.txt", "Report-b.txt", "report-a.txt"}, 3},
      {{"filter=report", "sort_by=mtime", "sort_direction=desc", "limit=4"},
       {"reports-dir", "yearly-reports", "Report-b.txt", "REPORT-c.txt"},
       6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Spelled(c.fields));
    const tarntest::CallResult r = FolderOfDocs(c.fields);
    ASSERT_EQ(Code(r), 0) << r.out;
    EXPECT_EQ(Names(r), c.expected);
    EXPECT_EQ(r.reply["data"]["total"], 9) << "the total counts every entry of the folder";
    // An empty filter counts as no filter: the entries come unfiltered and the member is absent,
    // not equal to the total.
    if (c.matching < 0) {
      EXPECT_FALSE(r.reply["data"].isMember("matching")) << r.out;
    } else {
      EXPECT_EQ(r.reply["data"]["matching"], c.matching) << r.out;
    }
  }
  // The entries of a filtered page are whole, as those of any page.
  const tarntest::CallResult one = Folder(tarntest::kAlice, {"path=/docs", "filter=notes"});
  // The size is asserted first, so that an empty page stops the test here before entry 0 is read.
  ASSERT_EQ(one.reply["data"]["entries"].size(), 1u) << one.out;
  EXPECT_EQ(one.reply["data"]["entries"][0]["size"], 1);
  EXPECT_EQ(one.reply["data"]["entries"][0]["mtime"], 500);
}

// Each bad parameter gives code 120 with its name and a reason: "required" when missing, "type"
// when the value cannot be read as its kind, "condition" when it can be read but is not allowed.
// Giving both path and real_path is reported against real_path.
TEST_F(ListShares, UnusableParametersAreRefusedBeforeTheFolderIsRead) {
  const struct {
    std::vector<std::string> fields;
    const char* name;
    const char* reason;
  } cases[] = {
      {{}, "path", "required"},
      {{"path=/docs", "real_path=" + docs()}, "real_path", "condition"},
      {{"path=/docs", "limit=5001"}, "limit", "condition"},
      {{"path=/docs", "limit=-1"}, "limit", "type"},
      {{"path=/docs", "offset=two"}, "offset", "type"},
      {{"path=/docs", "sort_by=owner"}, "sort_by", "condition"},
      {{"path=/docs", "sort_direction=up"}, "sort_direction", "condition"},
      {{"path=/docs", "folders_first=yes"}, "folders_first", "type"},
      {{"path=/docs", "filter=" + std::string(256, 'a')}, "filter", "condition"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.reason);
    const tarntest::CallResult r = Folder(tarntest::kAlice, c.fields);
    EXPECT_EQ(Code(r), 120) << r.out;
    EXPECT_EQ(r.reply["error"]["detail"]["name"], c.name);
    EXPECT_EQ(r.reply["error"]["detail"]["reason"], c.reason);
  }
  // A JSON body keeps its types: a negative number is out of range, not text.
  const tarntest::CallResult typed = tarntest::Call(
      config_, tarntest::kAlice,
      {"--json", "{\"path\": \"/docs\", \"offset\": -5, \"limit\": 2}", "TARN.Ondel.List", "1", "folder"});
  // The same sort of value gives another reason on the command line, where "limit=-1" is text that
  // does not read as a count and so fails by type.
  EXPECT_EQ(typed.reply["error"]["detail"]["name"], "offset");
  EXPECT_EQ(typed.reply["error"]["detail"]["reason"], "condition");
  const struct {
    const char* filter;  // JSON text
    const char* reason;
  } filters[] = {
      {"7", "type"}, {"[\"a\"]", "type"}, {"\"a\\u0000b\"", "condition"},  // cut at the NUL it would be "a"
  };
  // A JSON body is needed for these, because a NAME=VALUE field is always text and could carry
  // neither a number, nor a list, nor a NUL.
  for (const auto& f : filters) {
    SCOPED_TRACE(f.filter);
    const tarntest::CallResult r =
        tarntest::Call(config_, tarntest::kAlice,
                       {"--json", std::string("{\"path\": \"/docs\", \"filter\": ") + f.filter + "}", "TARN.Ondel.List",
                        "1", "folder"});
    EXPECT_EQ(r.reply["error"]["detail"]["name"], "filter") << r.out;
    EXPECT_EQ(r.reply["error"]["detail"]["reason"], f.reason);
  }
  // 255 bytes is the most a filter holds, as a name does.
  EXPECT_EQ(Code(Folder(tarntest::kAlice, {"path=/docs", "filter=" + std::string(255, 'a')})), 0);
}

// The paths go in as JSON escapes because a command-line argument ends at its first NUL and could
// not carry one.
TEST_F(ListShares, APathWithANulByteIsRefusedNotCutShort) {
  // Cut at the byte, each of these would list docs/sub.
  ASSERT_EQ(mkdir((docs() + "/sub").c_str(), 0755), 0);
  tarntest::WriteFile(docs() + "/sub/inner.txt", "x");
  const struct {
    const char* name;
    std::string value;  // JSON text of the string
  } cases[] = {
      {"path", "/docs/sub\\u0000/deep"},
      {"path", "/docs/sub\\u0000"},
      {"real_path", docs() + "/sub\\u0000/deep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const tarntest::CallResult r = tarntest::Call(
        config_, tarntest::kAlice,
        {"--json", std::string("{\"") + c.name + "\": \"" + c.value + "\"}", "TARN.Ondel.List", "1", "folder"});
    // The whole output is compared, so a refusal that also carried some of the listing would fail.
    EXPECT_EQ(r.out, std::string("{\"success\":false,\"error\":{\"code\":120,\"detail\":{\"name\":\"") + c.name +
                         "\",\"reason\":\"condition\"}}}\n");
  }
  // Without the byte the same folder lists normally, which shows that the refusals above came from
  // the NUL and not from the folder.
  EXPECT_EQ(Names(Folder(tarntest::kAlice, {"path=/docs/sub"})), std::vector<std::string>{"inner.txt"});
}

// On a folder, the read bit allows its names to be listed and the search bit allows the entries'
// status to be read. The test takes away one, then both.
TEST_F(ListShares, AFolderTheUserMayReadButNotSearchListsNamesOnly) {
  const std::string dim = docs() + "/dim";
  ASSERT_EQ(mkdir(dim.c_str(), 0755), 0);
  tarntest::WriteFile(dim + "/seen-not-stated", "x");
  const std::string shut = docs() + "/shut";
  ASSERT_EQ(mkdir(shut.c_str(), 0700), 0);
  // Root owns the folder, so alice falls under "others" and gets the last digit, 4. The explicit
  // chmod also makes the mode independent of the umask.
  chmod(dim.c_str(), 0744);  // others: read, no search

  const tarntest::CallResult names = Folder(tarntest::kAlice, {"path=/docs/dim"});
  ASSERT_EQ(Code(names), 0) << names.out;
  const Json::Value& entry = names.reply["data"]["entries"][0];
  EXPECT_EQ(entry["name"], "seen-not-stated");
  // The listing as a whole succeeds; the refusal is recorded in the entry, and members that would
  // come from its status, such as the size, are absent.
  EXPECT_EQ(entry["statusError"], 407);
  EXPECT_FALSE(entry.isMember("size"));

  // Without the read bit not even the names can be had, so here the request itself fails.
  EXPECT_EQ(Code(Folder(tarntest::kAlice, {"path=/docs/shut"})), 407);
  // An administrator may read and search every folder.
  const tarntest::CallResult admin = Folder(tarntest::kAdmin, {"path=/docs/dim"});
  EXPECT_EQ(admin.reply["data"]["entries"][0]["size"], 1) << admin.out;
  EXPECT_EQ(Code(Folder(tarntest::kAdmin, {"path=/docs/shut"})), 0);
}

// The listing marks the entries that keep an ACL beyond their mode; the
// marks are absent, not false, elsewhere, so a listing without ACLs reads
// as it did. A link is marked by nothing of its target.
TEST_F(ListShares, EntriesWithAnExtendedOrDefaultAclAreMarked) {
  const std::string dir = docs() + "/marked";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  tarntest::WriteFile(dir + "/plain", "p");
  tarntest::WriteFile(dir + "/shared", "s");
  ASSERT_EQ(mkdir((dir + "/inherits").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir + "/both").c_str(), 0755), 0);
  // The link points to the file that gets an ACL below, so a listing that followed links would
  // mark it.
  ASSERT_EQ(symlink("shared", (dir + "/link").c_str()), 0);
  const std::string bob = std::string(tarntest::kBob);
  // Without -d the entry goes into the access ACL; with -d, or the d: prefix, into the default
  // ACL, which only folders have. "shared" therefore gets the first kind, "inherits" the second,
  // and "both" gets both in one command.
  const std::string commands = "setfacl -m u:" + bob + ":r '" + dir + "/shared' && setfacl -d -m u:" + bob + ":rx '" +
                               dir + "/inherits' && setfacl -m u:" + bob + ":rx,d:u:" + bob + ":rx '" + dir + "/both'";
  // If setfacl is missing or the file system keeps no ACLs, the test fails here, before a listing
  // without marks could mislead.
  ASSERT_EQ(std::system(commands.c_str()), 0) << commands;

  const tarntest::CallResult listed = Folder(tarntest::kAlice, {"path=/docs/marked"});
  ASSERT_EQ(Code(listed), 0) << listed.out;
  struct Case {
    const char* name;
    bool extended;
    bool withDefault;
  };
  const Case cases[] = {
      {"plain", false, false}, {"shared", true, false}, {"inherits", false, true},
      {"both", true, true},    {"link", false, false},
  };
  for (const Case& c : cases) {
    // The entry is looked up by name, so the cases need not follow the listing's order. The
    // pointer refers into the reply held by "listed", which outlives the loop.
    const Json::Value* found = nullptr;
    for (const Json::Value& e : listed.reply["data"]["entries"]) {
      if (e["name"] == c.name) found = &e;
    }
    ASSERT_NE(found, nullptr) << c.name;
    // Two checks are needed for each mark: this one catches a mark that is present but false, and
    // the asBool check below one that is expected but false.
    EXPECT_EQ(found->isMember("aclExtended"), c.extended) << c.name;
    EXPECT_EQ(found->isMember("aclDefault"), c.withDefault) << c.name;
    EXPECT_EQ((*found)["aclExtended"].asBool(), c.extended) << c.name;
    EXPECT_EQ((*found)["aclDefault"].asBool(), c.withDefault) << c.name;
  }
}

TEST_F(ListShares, AHundredThousandEntriesFirstAndLastPage) {
  const std::string big = docs() + "/big";
  ASSERT_EQ(mkdir(big.c_str(), 0755), 0);
  // With the folder held open, each of the 100,000 creations resolves just a short name and not
  // the whole path again.
  const int folderFd = open(big.c_str(), O_PATH | O_DIRECTORY);
  ASSERT_GE(folderFd, 0);
  char name[16];
  for (int i = 0; i < 100000; ++i) {
    // Zero-padding makes name order equal to number order, so the names at both ends of a page can
    // be predicted. A name takes 8 bytes with its NUL.
    snprintf(name, sizeof name, "f%06d", i);
    const int fd = openat(folderFd, name, O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    // Closed at once, since keeping them all open would exceed the usual limit on open files.
    close(fd);
  }
  close(folderFd);

  // No limit is given, so this page also shows the default of 500 entries.
  const tarntest::CallResult first = Folder(tarntest::kAlice, {"path=/docs/big"});
  // Offset 99900 leaves 100 entries, fewer than the limit of 5000, so the page ends with the
  // folder.
  const tarntest::CallResult last = Folder(tarntest::kAlice, {"path=/docs/big", "offset=99900", "limit=5000"});
  // Files made this quickly can share a modification time, so only the counts are checked and not
  // which entry comes first.
  const tarntest::CallResult newest = Folder(tarntest::kAlice, {"path=/docs/big", "sort_by=mtime", "limit=1"});
  ASSERT_EQ(Code(first), 0) << first.out.substr(0, 200);
  EXPECT_EQ(first.reply["data"]["total"], 100000);
  ASSERT_EQ(first.reply["data"]["entries"].size(), 500u);
  EXPECT_EQ(first.reply["data"]["entries"][0]["name"], "f000000");
  EXPECT_EQ(first.reply["data"]["entries"][499]["name"], "f000499");
  ASSERT_EQ(last.reply["data"]["entries"].size(), 100u);
  EXPECT_EQ(last.reply["data"]["entries"][99]["name"], "f099999");
  EXPECT_EQ(newest.reply["data"]["total"], 100000);
  EXPECT_EQ(newest.reply["data"]["entries"].size(), 1u);

  // What a listing holds per entry, from the request's peak memory over that
  // of listing a folder of one entry. A generous bound that only catches a
  // listing that keeps objects per entry again (bench/list has the figures).
  // The sanitizer's allocator pads every block and keeps freed ones a while,
  // so its figures say nothing of the listing's.
#ifdef __SANITIZE_ADDRESS__
  return;
#endif
  // At this point /docs holds just the folder "big", so this is the memory a request needs
  // whatever the size of the listing.
  const long small = PeakKbOfFolder(tarntest::kAlice, {"path=/docs"}, config_);
  // Ordering by time needs a time for each entry, which ordering by name does not, so both are
  // measured.
  for (const char* order : {"name", "mtime"}) {
    SCOPED_TRACE(order);
    const long peak = PeakKbOfFolder(tarntest::kAlice, {"path=/docs/big", std::string("sort_by=") + order}, config_);
    ASSERT_GT(small, 0);
    // The difference in KiB becomes whole bytes per entry: 7812 KiB more gives 79 and passes, 7813
    // gives 80 and fails.
    EXPECT_LT((peak - small) * 1024 / 100000, 80) << peak << " KiB against " << small << " KiB";
  }
}

}  // namespace
