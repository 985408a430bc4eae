// JSON from clients: text nested past the reader's limit is malformed, not
// the end of the process.
#include "tarn/webapi.h"
#include "test_support.h"

namespace {

std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ParseJson, TextNestedTooDeeplyReadsAsNull) {
  EXPECT_TRUE(TARN::WebAPIUtil::ParseJson(Nested(20)).isArray());
  EXPECT_TRUE(TARN::WebAPIUtil::ParseJson(Nested(5000)).isNull());
  EXPECT_TRUE(TARN::WebAPIUtil::ParseJson("{\"a\":" + Nested(5000) + "}").isNull());

  Json::Value params(Json::objectValue);
  params["files"] = Nested(5000);
  TARN::APIRequest request("TARN.Ondel.Property", 1, "set", params, {"files"}, TARN::APIIdentity());
  const auto files = request.GetAndCheckUnitArray("files", TARN::PARAM_REQUIRED, nullptr);
  EXPECT_TRUE(files.IsInvalid());
  EXPECT_TRUE(files.IsSet()) << "a form field that is no usable array is of the wrong type";
}

}  // namespace
