// The shared failure vocabulary of the property handlers: which file systems
// CheckFsType lets through and in which order it asks, and the numbers
// SetErrorNo and TARNACLSetErrorHdl choose. Mount types and platform answers
// that no test machine has come from the doubles.
#include <cerrno>

#include "ondel/change_reply.h"
#include "ondel/property_base.h"
#include "platform_doubles.h"
#include "test_support.h"

namespace {

// Calls the base handler's error helpers directly through a subclass whose Process does nothing,
// so no operation has to run first. The fixture binds one probe to one request and one response,
// and the table tests keep that probe for all their rows. Each row therefore resets the doubles,
// arms its own answers and plants a known error or response before the call. An empty optional in
// a row leaves that double unarmed, and the real platform code answers instead. Results are read
// from the probe, or from the response once OutputResponse has filled it.
class Probe : public Ondel::OndelPropertyBase {
 public:
  using OndelPropertyBase::OndelPropertyBase;
  void Process() override {}
};

TARN::APIRequest RequestFor(const std::string& file) {
  Json::Value params(Json::objectValue);
  params["file"] = file;
  TARN::APIIdentity who;
  who.loginUser = "nobody";
  return TARN::APIRequest("TARN.Ondel.Property.ACLOwner", 1, "get", params, {}, who);
}

class PropertyBase : public ::testing::Test {
 protected:
  // The armed answers and call counters are shared by the whole process, so they are cleared on
  // both sides of a test.
  void SetUp() override { doubles::Reset(); }
  void TearDown() override { doubles::Reset(); }
  TARN::APIRequest request_ = RequestFor("/srv/share/f");
  TARN::APIResponse response_;
  // Declared last because it holds pointers to the two members above: it is built after them and
  // destroyed before them.
  Probe probe_{&request_, &response_};
};

// No row expects this number from a refusal, so reading it back shows that CheckFsType or
// ErrorCodeOf wrote no error.
constexpr int kEarlierError = 987;

struct FsCase {
  const char* label;
  int type;
  bool aclTest;
  std::optional<int> aclSupport;
  std::optional<int> remote;
  std::optional<int> image;
  bool passes;
  int error;  // the handler's error number afterwards
  // Expected number of ACL support questions since the row's reset: 1 when aclTest is set,
  // otherwise 0.
  int aclSupportCalls;
};

// The order shows in rows that could be refused twice. Type 0 without ACL support gives 443, not
// 444, so ACL support is settled before the type. Type 1 armed as both remote and image gives 445,
// not 411, so remote comes before image. Type 18 with ACL support gives 444 after one question:
// passing the ACL test does not end the check.
TEST_F(PropertyBase, CheckFsTypeAsksInOrderAndNamesTheFirstRefusal) {
  const FsCase cases[] = {
      {"type 12 counts as no ACLs whatever the platform says", 12, true, 1, {}, {}, false, 443, 1},
      {"no ACLs on type 0: the ACL test comes first", 0, true, 0, {}, {}, false, 443, 1},
      {"ACL support on an ordinary type", 1, true, 1, {}, {}, true, kEarlierError, 1},
      {"a failed ACL probe counts as support", 1, true, -1, {}, {}, true, kEarlierError, 1},
      {"no ACL test: the platform is not asked", 12, false, 0, {}, {}, true, kEarlierError, 0},
      {"unknown", 0, false, {}, {}, {}, false, 444, 0},
      {"pseudo", 5, false, {}, {}, {}, false, 444, 0},
      {"system", 18, false, {}, {}, {}, false, 444, 0},
      {"system, with ACL support", 18, true, 1, {}, {}, false, 444, 1},
      {"NFS, by the real remote class", 6, false, {}, {}, {}, false, 445, 0},
      {"user-space mount, by the real remote class", 14, false, {}, {}, {}, false, 445, 0},
      {"ISO image, by the real image class", 9, false, {}, {}, {}, false, 411, 0},
      {"erofs image", 13, false, {}, {}, {}, false, 411, 0},
      {"remote and image: remote is asked first", 1, false, {}, 1, 1, false, 445, 0},
      {"a remote answer of 2 is not remote", 6, false, {}, 2, 0, true, kEarlierError, 0},
      {"an image answer of 2 is not an image", 9, false, {}, 0, 2, true, kEarlierError, 0},
      {"ext on the real classes", 1, false, {}, {}, {}, true, kEarlierError, 0},
  };
  for (const FsCase& c : cases) {
    SCOPED_TRACE(c.label);
    doubles::Reset();
    doubles::armed.aclSupport = c.aclSupport;
    doubles::armed.remote = c.remote;
    doubles::armed.image = c.image;
    probe_.SetError(kEarlierError);
    EXPECT_EQ(probe_.CheckFsType(static_cast<_tag_FSTYPE>(c.type), "/srv/share/f", c.aclTest), c.passes);
    EXPECT_EQ(probe_.GetError(), c.error);
    EXPECT_EQ(doubles::aclSupportCalls, c.aclSupportCalls);
  }
}

TEST_F(PropertyBase, CheckFsTypeRefusalLeavesANullDetail) {
  // The detail planted here must not survive: a refusal that replaced only the number would send
  // "detail" out with 444.
  probe_.SetError(1, Json::Value("detail"));
  EXPECT_FALSE(probe_.CheckFsType(TARN_FSTYPE_PSEUDO, "/proc/1", false));
  probe_.OutputResponse();
  EXPECT_EQ(response_.GetError(), 444);
  EXPECT_TRUE(response_.GetValue().isNull());
}

struct ErrnoCase {
  int err;
  std::optional<int> mountType;  // none: the real mount table
  // An armed answer overrides what the mount type implies, and only 1 means remote: ENOENT on type
  // 6 gives 410, but 401 once this is 2.
  std::optional<int> remote;
  int code;
};

// Permission errors, ENOTDIR and EROFS have fixed codes, and EACCES stays 407 even on type 14.
// ENOENT, EIO, ENXIO, EPROTONOSUPPORT, EHOSTDOWN and ESTALE depend on the mount: 401 when local,
// 410 when remote, 451 when remote on type 14. The remaining values, zero and negative ones
// included, give 402.
TEST_F(PropertyBase, ErrorCodeOfMapsEveryErrno) {
  const ErrnoCase cases[] = {
      {EPERM, {}, {}, 407},    {EACCES, 14, {}, 407}, {ENOTDIR, {}, {}, 408}, {EROFS, {}, {}, 411},
      {0, {}, {}, 402},        {-2, {}, {}, 402},     {EINVAL, {}, {}, 402},  {ENOSPC, 14, {}, 402},
      {EEXIST, {}, {}, 402},   {ENOENT, -1, {}, 401}, {ENOENT, 1, {}, 401},   {ENOENT, 14, {}, 451},
      {ENOENT, 6, {}, 410},    {EIO, 7, {}, 410},     {ENXIO, 8, {}, 410},    {EPROTONOSUPPORT, 14, {}, 451},
      {EHOSTDOWN, 6, {}, 410}, {ESTALE, 14, {}, 451}, {ESTALE, 4, {}, 401},   {ENOENT, 6, 2, 401},
      {EIO, 14, 0, 401},       {ENOENT, 1, 1, 410},
  };
  for (const ErrnoCase& c : cases) {
    // -99 marks a row with no armed type; -1 would be ambiguous, as one row arms it.
    SCOPED_TRACE("errno " + std::to_string(c.err) + " on mount type " + std::to_string(c.mountType.value_or(-99)));
    doubles::Reset();
    doubles::armed.mountType = c.mountType;
    doubles::armed.remote = c.remote;
    probe_.SetError(kEarlierError);
    EXPECT_EQ(probe_.ErrorCodeOf("/mnt/x/f", c.err), c.code);
    EXPECT_EQ(probe_.GetError(), kEarlierError) << "the handler's own error is left alone";
  }
}

TEST_F(PropertyBase, ErrItemsListTheReportInItsOrderAndKeepOtherMembers) {
  Json::Value work(Json::objectValue);
  work["mode"] = 0755;
  Ondel::ChangeReport report;
  Ondel::AddErrItems(report, work);
  // Asked with isMember because operator[] on a non-const value would itself add a null member.
  EXPECT_FALSE(work.isMember("errItems")) << "no member when nothing failed";
  report.Failed(probe_.ErrorCodeOf("/a", EACCES));
  report.Failed(probe_.ErrorCodeOf("/b", ENOTDIR));
  Ondel::AddErrItems(report, work);
  ASSERT_EQ(work["errItems"].size(), 2u);
  // An item carries its code alone; the path given to ErrorCodeOf does not reach it.
  EXPECT_EQ(work["errItems"][0].getMemberNames(), std::vector<std::string>{"code"});
  EXPECT_EQ(work["errItems"][0]["code"], 407);
  EXPECT_EQ(work["errItems"][1]["code"], 408);
  EXPECT_EQ(work["mode"], 0755);
}

TEST_F(PropertyBase, ErrorCodeOfFindsTheRealMountOfLocalPaths) {
  // No double: a missing file on this machine's local disk, and an empty path
  // that no mount holds.
  tarntest::TempDir dir;
  EXPECT_EQ(probe_.ErrorCodeOf((dir / "gone").c_str(), ENOENT), 401);
  EXPECT_EQ(probe_.ErrorCodeOf("", ENOENT), 401);
}

struct PlatformErrorCase {
  int error;
  std::optional<int> mountType;
  std::optional<int> remote;
  int code;
};

// Only TARN_ERR_REMOTE looks at the mount: type 14 gives 451 and the other types give 410, even
// -1. Unlike in ErrorCodeOf, a remote answer of 0 changes nothing here. Errors without a code of
// their own give 401.
TEST_F(PropertyBase, TARNACLSetErrorHdlMapsEveryPlatformError) {
  const PlatformErrorCase cases[] = {
      {TARN_ERR_ACCESS, {}, {}, 407},        {TARN_ERR_NOT_FOUND, {}, {}, 408},
      {TARN_ERR_ACL_MALFORMED, {}, {}, 403}, {TARN_ERR_ACL_FULL, {}, {}, 403},
      {TARN_ERR_REMOTE, 14, {}, 451},        {TARN_ERR_REMOTE, 6, {}, 410},
      {TARN_ERR_REMOTE, 1, {}, 410},         {TARN_ERR_REMOTE, -1, {}, 410},
      {TARN_ERR_REMOTE, 14, 0, 451},         {TARN_ERR_ACL_NO_PRINCIPAL, {}, {}, 416},
      {TARN_ERR_READ_ONLY_FS, {}, {}, 411},  {TARN_ERR_ACL_UNSUPPORTED, {}, {}, 443},
      {TARN_ERR_NONE, {}, {}, 401},          {TARN_ERR_SYSTEM, {}, {}, 401},
      {TARN_ERR_INVALID, {}, {}, 401},       {TARN_ERR_NO_COMPRESSED_SIZE, {}, {}, 401},
  };
  for (const PlatformErrorCase& c : cases) {
    SCOPED_TRACE("platform error " + std::to_string(c.error));
    doubles::Reset();
    doubles::armed.mountType = c.mountType;
    doubles::armed.remote = c.remote;
    probe_.SetResponse(Json::Value("earlier"));
    // Set directly before the call, since TARNACLSetErrorHdl takes no argument and works from the
    // platform's last error.
    TARN_ERROR_SET(c.error);
    probe_.TARNACLSetErrorHdl();
    EXPECT_EQ(probe_.GetError(), c.code);
    if (c.error == TARN_ERR_REMOTE) {
      EXPECT_EQ(doubles::lastMountTablePath, "/srv/share/f") << "the request's file";
    }
  }
  // Taken once, after the last row, whose planted "earlier" must have given way to null.
  probe_.OutputResponse();
  EXPECT_TRUE(response_.GetValue().isNull()) << "a null detail";
}

}  // namespace
