// The built module's exported tables, read the way the host reads them.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstring>

#include "tarn/api_table.h"
#include "tarn/users.h"
#include "tarn/webapi.h"
#include "test_support.h"

namespace {

// The fixture loads the module and finds its two tables by symbol name, and the tests compare them
// row by row with the expected names below. The table pointers lead into the loaded module, so
// they are good only until TearDown closes the handle. The last test goes further and calls each
// entry function through the method table, in a child process.
struct Row {
  const char* api;
  const char* method;
};

const Row kMethodRows[] = {
    {"TARN.Ondel.Property", "set"},          {"TARN.Ondel.Property", "status"},
    {"TARN.Ondel.Property", "stop"},         {"TARN.Ondel.Property.Mtime", "get"},
    {"TARN.Ondel.Property.ACLOwner", "get"}, {"TARN.Ondel.Property.CompressSize", "get"},
};
// Here "status" comes before "set", the reverse of the method table, so the same index does not
// mean the same method in both tables.
const Row kCheckRows[] = {
    {"TARN.Ondel.Property", "status"},       {"TARN.Ondel.Property", "set"},
    {"TARN.Ondel.Property", "stop"},         {"TARN.Ondel.Property.Mtime", "get"},
    {"TARN.Ondel.Property.ACLOwner", "get"}, {"TARN.Ondel.Property.CompressSize", "get"},
};

class ModuleTables : public ::testing::Test {
 protected:
  void SetUp() override {
    // RTLD_NOW resolves every function the module needs at load time, so a missing one fails here
    // and not in the middle of a test.
    handle_ = dlopen(TARN_MODULE_DIR "/TARN.Ondel.Property.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    table_ = static_cast<const TarnAPIEntry*>(dlsym(handle_, "gTable"));
    checks_ = static_cast<const TarnAPICheckEntry*>(dlsym(handle_, "gCheckTable"));
    ASSERT_NE(table_, nullptr);
    ASSERT_NE(checks_, nullptr);
  }
  void TearDown() override {
    // TearDown runs even when an ASSERT in SetUp has failed, so the handle may still be null.
    if (handle_ != nullptr) dlclose(handle_);
  }
  void* handle_ = nullptr;
  const TarnAPIEntry* table_ = nullptr;
  const TarnAPICheckEntry* checks_ = nullptr;
};

TEST_F(ModuleTables, ExportedFunctionsReturnTheExportedTables) {
  auto getTable = reinterpret_cast<TarnGetAPITableFunc>(dlsym(handle_, "GetAPITable"));
  auto getChecks = reinterpret_cast<TarnGetAPICheckTableFunc>(dlsym(handle_, "GetAPICheckTable"));
  ASSERT_NE(getTable, nullptr);
  ASSERT_NE(getChecks, nullptr);
  EXPECT_EQ(getTable(), table_);
  EXPECT_EQ(getChecks(), checks_);
}

TEST_F(ModuleTables, MethodTableHoldsTheSixRowsInOrderThenZeroRow) {
  static_assert(sizeof(TarnAPIEntry) == 4 * sizeof(void*), "four words a row");
  size_t n = 0;
  // The walk ends only at a row whose four fields are all zero. A row that is merely half empty
  // enters the body and fails the comparisons there instead of passing for the end.
  for (;
       table_[n].api != nullptr || table_[n].version != 0 || table_[n].method != nullptr || table_[n].entry != nullptr;
       ++n) {
    // This must come before the lookups in kMethodRows, which has six rows: with a seventh row in
    // the table, n = 6 would read past its end.
    ASSERT_LT(n, 6u) << "more rows than expected";
    EXPECT_STREQ(table_[n].api, kMethodRows[n].api) << "row " << n;
    EXPECT_STREQ(table_[n].method, kMethodRows[n].method) << "row " << n;
    EXPECT_EQ(table_[n].version, 1);
    EXPECT_NE(table_[n].entry, nullptr);
  }
  EXPECT_EQ(n, 6u);
  // set, status and stop share one entry; the three queries have their own.
  EXPECT_EQ(table_[0].entry, table_[1].entry);
  EXPECT_EQ(table_[0].entry, table_[2].entry);
  EXPECT_NE(table_[3].entry, table_[4].entry);
  EXPECT_NE(table_[3].entry, table_[5].entry);
  EXPECT_NE(table_[4].entry, table_[5].entry);
  EXPECT_NE(table_[0].entry, table_[3].entry);
}

TEST_F(ModuleTables, CheckTableHoldsSixRowsWithZeroReservedWords) {
  static_assert(sizeof(TarnAPICheckEntry) == 6 * sizeof(void*), "six words a row");
  size_t n = 0;
  // The version and the reserved words take no part in finding the end, so the closing row's
  // values are checked separately after the loop.
  for (; checks_[n].api != nullptr || checks_[n].method != nullptr || checks_[n].check != nullptr; ++n) {
    ASSERT_LT(n, 6u) << "more rows than expected";
    EXPECT_STREQ(checks_[n].api, kCheckRows[n].api) << "row " << n;
    EXPECT_STREQ(checks_[n].method, kCheckRows[n].method) << "row " << n;
    EXPECT_EQ(checks_[n].version, 1);
    EXPECT_EQ(checks_[n].reserved1, 0);
    EXPECT_EQ(checks_[n].reserved2, 0);
  }
  EXPECT_EQ(n, 6u);
  EXPECT_EQ(checks_[6].version, 0);
  EXPECT_EQ(checks_[6].reserved1, 0);
  EXPECT_EQ(checks_[6].reserved2, 0);
  // Six distinct check functions.
  for (size_t i = 0; i < 6; ++i) {
    // Starting at i + 1 compares each pair once, 15 pairs for six rows.
    for (size_t j = i + 1; j < 6; ++j) EXPECT_NE(checks_[i].check, checks_[j].check) << i << " " << j;
  }
}

TEST_F(ModuleTables, EveryEntryFunctionLeavesTheUmaskAsItWas) {
  const std::string self = TarnProcessUserName();
  tarntest::TempDir dir;
  tarntest::WriteFile(dir / "f", "x");
  // The entry functions switch identity for good: one child for all rows.
  const int status = tarntest::InChild([&] {
    // The mask is set once, before the loop, so a change made by any row shows up right after that
    // row's call.
    umask(0067);
    for (size_t n = 0; n < 6; ++n) {
      Json::Value params(Json::objectValue);
      params["file"] = dir / "f";
      params["taskid"] = "none";
      TARN::APIIdentity who;
      who.loginUser = self;
      TARN::APIRequest request(table_[n].api, 1, table_[n].method, params, {}, who);
      TARN::APIResponse response;
      table_[n].entry(&request, &response);
      // umask() cannot read the mask without setting it, so the same value is written again and
      // the returned old one is tested.
      const mode_t now = umask(0067);
      // The exit status carries the row: 12 means row 2 changed the umask, 22 that it left no
      // reply. With six rows the ranges 10 to 15 and 20 to 25 cannot meet.
      if (now != 0067) return 10 + static_cast<int>(n);
      if (!response.IsSet()) return 20 + static_cast<int>(n);
    }
    return 0;
  });
  EXPECT_EQ(status, 0) << "10+n: row n changed the umask; 20+n: row n wrote no reply";
}

}  // namespace
