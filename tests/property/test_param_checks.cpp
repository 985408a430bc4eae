// The check functions, as a table of requests and the first failure each
// must report. Bodies are JSON objects (native types) or form fields (text).
#include "ondel/param_checks.h"
#include "test_support.h"

namespace {

using CheckFunc = int (*)(TARN::APIRequest*, TARN::APIResponse*);

struct CheckCase {
  const char* label;
  CheckFunc check;
  const char* json;                                       // JSON object body, or null
  std::vector<std::pair<std::string, std::string>> form;  // form fields
  const char* name;                                       // expected detail, or null for a pass
  const char* reason;
};

const char kFiles1[] = R"("files":["/s/a"],"dir_paths":["/s"])";

std::string SetBody(const std::string& members) { return std::string("{") + kFiles1 + members + "}"; }

std::vector<CheckCase> Cases() {
  using namespace Ondel;
  static const std::string okSet = SetBody(R"(,"mode":"755")");
  static const std::string modeMissingRecurString = R"({"files":[],"dir_paths":[],"posix_mode_recur":"yes"})";
  static const std::string dirPathsMissing = R"({"files":["/a"],"mode":"755"})";
  static const std::string filesNumber = R"({"files":["/a",3],"dir_paths":["/","/"],"mode":"1:1:1:1:1:1:1:1:1"})";
  static const std::string filesObject = R"({"files":[{}],"dir_paths":["/"],"mode":"755"})";
  static const std::string dirPathsNumber = R"({"files":["/a"],"dir_paths":[1],"mode":"755"})";
  static const std::string emptyArrays = R"({"files":[],"dir_paths":[],"mode":"-1"})";
  static const std::string optOwner = SetBody(R"(,"mode":"-1","searchowenropt":"owner")");
  static const std::string optGroup = SetBody(R"(,"mode":"-1","searchowenropt":"group")");
  static const std::string optEmpty = SetBody(R"(,"mode":"-1","searchowenropt":"")");
  static const std::string optOther = SetBody(R"(,"mode":"-1","searchowenropt":"size")");
  static const std::string ownerNumber = SetBody(R"(,"mode":"-1","owner":7)");
  static const std::string groupBool = SetBody(R"(,"mode":"-1","group":true)");
  static const std::string recurString = SetBody(R"(,"mode":"-1","posix_owner_recur":"true")");
  static const std::string searchNumber = SetBody(R"(,"mode":"-1","search_taskid":1)");
  static const std::string filesNul = R"({"files":["/s/a\u0000/../b"],"dir_paths":["/s"],"mode":"-1"})";
  static const std::string dirPathsNul = R"({"files":["/s/a"],"dir_paths":["/s\u0000"],"mode":"-1"})";
  static const std::string ownerNul = SetBody(R"(,"mode":"-1","owner":"root\u0000x")");
  static const std::string groupNul = SetBody(R"(,"mode":"-1","group":"root\u0000x")");
  static const std::string filesString = R"({"files":"/a","dir_paths":["/"],"mode":"755"})";
  auto nine = [](const char* text) {
    return std::string(R"({"files":["/a","/b"],"dir_paths":["/","/"],"mode":")") + text + "\"}";
  };
  static const std::vector<std::string> nineParts = {nine("8:x"),
                                                     nine("1:1:1"),
                                                     nine("1:1:1:1:1:1:1:1:1:"),
                                                     nine("1:1:1:1:1:1:1:1:1:1"),
                                                     nine(""),
                                                     nine("755"),
                                                     nine("1:1:1:1:2:1:1:1:1"),
                                                     nine("1:1:1:1: 1:1:1:1:1"),
                                                     nine("1:1:1:1::1:1:1:1"),
                                                     nine("1:0:-1:1:0:-1:1:0:-1"),
                                                     nine("-1:-1:-1:-1:-1:-1:-1:-1:-1")};
  auto mode = [](const char* text) { return SetBody(std::string(R"(,"mode":")") + text + "\""); };
  static const std::vector<std::string> modes = {
      mode("8"),      mode("999"),  mode("rwxr-xr-x"), mode(""),    mode("+7"),   mode("755 "),
      mode("010000"), mode("-"),    mode("-1"),        mode("755"), mode("0644"), mode("0"),
      mode(" 07777"), mode("-12"),  mode("-0"),        mode("-00"), mode(" -0"),  mode("+0"),
      mode("0x1"),    mode("-0x1"), mode(" 0"),        mode("-010")};
  return {
      {"status without taskid", CheckPropertyStatus, "{}", {}, "taskid", "required"},
      {"status taskid number", CheckPropertyStatus, R"({"taskid":5})", {}, "taskid", "type"},
      {"status taskid", CheckPropertyStatus, R"({"taskid":"x"})", {}, nullptr, nullptr},
      {"stop taskid number", CheckPropertyStop, R"({"taskid":5})", {}, "taskid", "type"},
      {"stop without taskid", CheckPropertyStop, "{}", {}, "taskid", "required"},
      {"mtime without file", CheckMtimeGet, "{}", {}, "file", "required"},
      {"acl owner without file", CheckACLOwnerGet, "{}", {}, "file", "required"},
      {"compress size without file", CheckCompressSizeGet, "{}", {}, "file", "required"},
      {"compress size file array", CheckCompressSizeGet, R"({"file":["/a"]})", {}, "file", "type"},
      {"mtime form file", CheckMtimeGet, nullptr, {{"file", "/a"}}, nullptr, nullptr},
      {"set nothing", CheckPropertySet, "{}", {}, "files", "required"},
      {"set without dir_paths", CheckPropertySet, dirPathsMissing.c_str(), {}, "dir_paths", "required"},
      {"set without mode, recur string", CheckPropertySet, modeMissingRecurString.c_str(), {}, "mode", "required"},
      {"set files element number", CheckPropertySet, filesNumber.c_str(), {}, "files", "type"},
      {"set files element object", CheckPropertySet, filesObject.c_str(), {}, "files", "type"},
      {"set dir_paths element number", CheckPropertySet, dirPathsNumber.c_str(), {}, "dir_paths", "type"},
      {"set files not array", CheckPropertySet, filesString.c_str(), {}, "files", "type"},
      {"set NUL in an item", CheckPropertySet, filesNul.c_str(), {}, "files", "condition"},
      {"set NUL in a folder", CheckPropertySet, dirPathsNul.c_str(), {}, "dir_paths", "condition"},
      {"set NUL in the owner", CheckPropertySet, ownerNul.c_str(), {}, "owner", "condition"},
      {"set NUL in the group", CheckPropertySet, groupNul.c_str(), {}, "group", "condition"},
      {"query NUL is the handler's", CheckMtimeGet, R"({"file":"/a\u0000/b"})", {}, nullptr, nullptr},
      {"set empty arrays", CheckPropertySet, emptyArrays.c_str(), {}, nullptr, nullptr},
      {"set ok", CheckPropertySet, okSet.c_str(), {}, nullptr, nullptr},
      {"set owner number", CheckPropertySet, ownerNumber.c_str(), {}, "owner", "type"},
      {"set group bool", CheckPropertySet, groupBool.c_str(), {}, "group", "type"},
      {"set recursion as JSON string", CheckPropertySet, recurString.c_str(), {}, "posix_owner_recur", "type"},
      {"set search task number", CheckPropertySet, searchNumber.c_str(), {}, "search_taskid", "type"},
      {"set search option owner", CheckPropertySet, optOwner.c_str(), {}, nullptr, nullptr},
      {"set search option group", CheckPropertySet, optGroup.c_str(), {}, nullptr, nullptr},
      {"set search option empty", CheckPropertySet, optEmpty.c_str(), {}, nullptr, nullptr},
      {"set search option other", CheckPropertySet, optOther.c_str(), {}, "searchowenropt", "condition"},
      {"nine-part mode 8:x", CheckPropertySet, nineParts[0].c_str(), {}, "mode", "condition"},
      {"nine-part mode of three", CheckPropertySet, nineParts[1].c_str(), {}, "mode", "condition"},
      {"nine-part mode, trailing colon", CheckPropertySet, nineParts[2].c_str(), {}, "mode", "condition"},
      {"nine-part mode of ten", CheckPropertySet, nineParts[3].c_str(), {}, "mode", "condition"},
      {"nine-part mode empty", CheckPropertySet, nineParts[4].c_str(), {}, "mode", "condition"},
      {"nine-part mode octal", CheckPropertySet, nineParts[5].c_str(), {}, "mode", "condition"},
      {"nine-part mode with a 2", CheckPropertySet, nineParts[6].c_str(), {}, "mode", "condition"},
      {"nine-part mode with a space", CheckPropertySet, nineParts[7].c_str(), {}, "mode", "condition"},
      {"nine-part mode with an empty part", CheckPropertySet, nineParts[8].c_str(), {}, "mode", "condition"},
      {"nine-part mode of each value", CheckPropertySet, nineParts[9].c_str(), {}, nullptr, nullptr},
      {"nine-part mode keeping all", CheckPropertySet, nineParts[10].c_str(), {}, nullptr, nullptr},
      {"mode 8", CheckPropertySet, modes[0].c_str(), {}, "mode", "condition"},
      {"mode 999", CheckPropertySet, modes[1].c_str(), {}, "mode", "condition"},
      {"mode symbolic", CheckPropertySet, modes[2].c_str(), {}, "mode", "condition"},
      {"mode empty", CheckPropertySet, modes[3].c_str(), {}, "mode", "condition"},
      {"mode plus sign", CheckPropertySet, modes[4].c_str(), {}, "mode", "condition"},
      {"mode trailing space", CheckPropertySet, modes[5].c_str(), {}, "mode", "condition"},
      {"mode above 07777", CheckPropertySet, modes[6].c_str(), {}, "mode", "condition"},
      {"mode lone minus", CheckPropertySet, modes[7].c_str(), {}, "mode", "condition"},
      {"mode -1", CheckPropertySet, modes[8].c_str(), {}, nullptr, nullptr},
      {"mode 755", CheckPropertySet, modes[9].c_str(), {}, nullptr, nullptr},
      {"mode 0644", CheckPropertySet, modes[10].c_str(), {}, nullptr, nullptr},
      {"mode 0", CheckPropertySet, modes[11].c_str(), {}, nullptr, nullptr},
      {"mode leading space 07777", CheckPropertySet, modes[12].c_str(), {}, nullptr, nullptr},
      {"mode -12", CheckPropertySet, modes[13].c_str(), {}, nullptr, nullptr},
      // Zero with a minus sign is zero for the engine, so it would set 000.
      {"mode -0", CheckPropertySet, modes[14].c_str(), {}, "mode", "condition"},
      {"mode -00", CheckPropertySet, modes[15].c_str(), {}, "mode", "condition"},
      {"mode leading space -0", CheckPropertySet, modes[16].c_str(), {}, "mode", "condition"},
      {"mode +0", CheckPropertySet, modes[17].c_str(), {}, "mode", "condition"},
      {"mode hex", CheckPropertySet, modes[18].c_str(), {}, "mode", "condition"},
      {"mode negative hex", CheckPropertySet, modes[19].c_str(), {}, "mode", "condition"},
      {"mode leading space 0", CheckPropertySet, modes[20].c_str(), {}, nullptr, nullptr},
      {"mode -010 is decimal ten below zero", CheckPropertySet, modes[21].c_str(), {}, nullptr, nullptr},
      {"form set ok",
       CheckPropertySet,
       nullptr,
       {{"files", R"(["/s/a"])"}, {"dir_paths", R"(["/s"])"}, {"mode", "644"}, {"posix_owner_recur", "true"}},
       nullptr,
       nullptr},
      {"form bool not true/false",
       CheckPropertySet,
       nullptr,
       {{"files", R"(["/s/a"])"}, {"dir_paths", R"(["/s"])"}, {"mode", "644"}, {"posix_mode_recur", "yes"}},
       "posix_mode_recur",
       "type"},
      {"form array not JSON array text",
       CheckPropertySet,
       nullptr,
       {{"files", "/s/a"}, {"dir_paths", R"(["/s"])"}, {"mode", "644"}},
       "files",
       "type"},
      {"form item with NUL",
       CheckPropertySet,
       nullptr,
       {{"files", R"(["/s/a\u0000"])"}, {"dir_paths", R"(["/s"])"}, {"mode", "644"}},
       "files",
       "condition"},
      {"form array is a JSON object",
       CheckPropertySet,
       nullptr,
       {{"files", R"(["/s/a"])"}, {"dir_paths", R"({"a":1})"}, {"mode", "644"}},
       "dir_paths",
       "type"},
  };
}

TEST(ParameterChecks, EachCaseReportsItsFirstFailureOrPasses) {
  for (const CheckCase& c : Cases()) {
    SCOPED_TRACE(c.label);
    Json::Value params(Json::objectValue);
    std::set<std::string> text;
    if (c.json != nullptr) params = tarntest::ParseJson(c.json);
    ASSERT_TRUE(params.isObject());
    for (const auto& field : c.form) {
      params[field.first] = field.second;
      text.insert(field.first);
    }
    TARN::APIRequest request("TARN.Ondel.Property", 1, "set", params, text, TARN::APIIdentity());
    TARN::APIResponse response;
    const int passed = c.check(&request, &response);
    if (c.name == nullptr) {
      EXPECT_EQ(passed, 1);
      EXPECT_FALSE(response.IsSet());
      continue;
    }
    EXPECT_EQ(passed, 0);
    ASSERT_TRUE(response.IsSet());
    EXPECT_EQ(response.GetError(), 120);
    Json::Value expected(Json::objectValue);
    expected["name"] = c.name;
    expected["reason"] = c.reason;
    EXPECT_EQ(response.GetValue(), expected) << response.GetValue().toStyledString();
  }
}

TEST(ParameterChecks, DecodedFormFieldsReachTheHandlerWithTheirTypes) {
  Json::Value params(Json::objectValue);
  params["files"] = R"(["/s/a"])";
  params["dir_paths"] = R"(["/s"])";
  params["mode"] = "644";
  params["posix_owner_recur"] = "true";
  TARN::APIRequest request("TARN.Ondel.Property", 1, "set", params, {"files", "dir_paths", "mode", "posix_owner_recur"},
                           TARN::APIIdentity());
  TARN::APIResponse response;
  ASSERT_EQ(Ondel::CheckPropertySet(&request, &response), 1);
  EXPECT_TRUE(request.GetParam("files").isArray());
  EXPECT_EQ(request.GetParam("files")[0].asString(), "/s/a");
  EXPECT_TRUE(request.GetParam("posix_owner_recur", false).asBool());
  EXPECT_EQ(request.GetParam("mode", "").asString(), "644");
}

}  // namespace
