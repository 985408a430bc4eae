// The host's web-API framework as modules see it: one request, one response,
// typed parameters and the small helpers that go with them.
//
// The kit's contract header: the names in namespace TARN are the ones the
// modules' contract fixes and are kept as they are, whatever the project's
// own style (Tarn and upper camel case, as in tarn/api_table.h and
// tarn/json_text.h). The operating-system and store wings keep theirs in
// tarn/os_contract.h and tarn/store_contract.h.
#pragma once

#include <json/json.h>

#include <set>
#include <string>

namespace TARN {

enum PARAM_NECESSITY {
  PARAM_REQUIRED = 0,
  PARAM_OPTIONAL = 1,
};

// A parameter as a check function sees it: present or not, of the right type
// or not. A value object; the default one is an absent optional parameter.
template <typename T>
class APIParameter {
 public:
  typedef bool (*Validator)(const T& value);

  APIParameter() = default;

  static APIParameter Absent(PARAM_NECESSITY necessity) {
    APIParameter p;
    p.invalid_ = necessity == PARAM_REQUIRED;
    return p;
  }
  static APIParameter WrongType() {
    APIParameter p;
    p.set_ = true;
    p.invalid_ = true;
    return p;
  }
  static APIParameter Present(const T& value, Validator validator) {
    APIParameter p;
    p.set_ = true;
    p.value_ = value;
    p.invalid_ = validator != nullptr && !validator(value);
    return p;
  }

  bool IsSet() const { return set_; }
  bool IsInvalid() const { return invalid_; }
  const T& Get() const { return value_; }
  void SetDefault(const T& value) {
    if (!set_) value_ = value;
  }

 private:
  T value_{};
  bool set_ = false;
  bool invalid_ = false;
};

// Who sent the request, as the host authenticated it. The session handle is
// a non-secret name of the session: the bearer secret never reaches a module.
struct APIIdentity {
  std::string loginUser;
  std::string sessionHandle;
  bool admin = false;
};

class APIRequest {
 public:
  // params is a JSON object. Names in textFields arrived as form fields: their
  // values are text until a typed getter decodes them (a bool is "true" or
  // "false", an array is JSON array text); the decoded value then stands.
  APIRequest(std::string api, int version, std::string method, Json::Value params, std::set<std::string> textFields,
             APIIdentity identity);

  Json::Value GetParam(const std::string& name, const Json::Value& fallback = Json::Value()) const;
  bool HasParam(const std::string& name) const;

  APIParameter<std::string> GetAndCheckString(const std::string& name, PARAM_NECESSITY necessity,
                                              APIParameter<std::string>::Validator validator);
  APIParameter<bool> GetAndCheckBool(const std::string& name, PARAM_NECESSITY necessity,
                                     APIParameter<bool>::Validator validator);
  APIParameter<Json::Value> GetAndCheckUnitArray(const std::string& name, PARAM_NECESSITY necessity,
                                                 APIParameter<Json::Value>::Validator validator);

  bool IsAdmin() const { return identity_.admin; }
  std::string GetLoginUserName() const { return identity_.loginUser; }
  std::string GetSessionID() const { return identity_.sessionHandle; }
  std::string GetAPIName() const { return api_; }
  int GetAPIVersion() const { return version_; }
  std::string GetAPIMethod() const { return method_; }

 private:
  bool IsText(const std::string& name) const { return textFields_.count(name) != 0; }
  void Decoded(const std::string& name, const Json::Value& value);

  std::string api_;
  int version_;
  std::string method_;
  Json::Value params_;
  std::set<std::string> textFields_;
  APIIdentity identity_;
};

class APIResponse {
 public:
  // 0: success with value as data; any other number: that error with value as
  // its detail. The last call decides the reply.
  bool SetError(int error, const Json::Value& value);

  bool IsSet() const { return set_; }
  int GetError() const { return error_; }
  const Json::Value& GetValue() const { return value_; }

 private:
  bool set_ = false;
  int error_ = 0;
  Json::Value value_;
};

namespace APIValidator {
// True when the parameter's value equals one of the strings of list.
bool IsBelong(const APIParameter<std::string>& parameter, const Json::Value& list);
}  // namespace APIValidator

namespace WebAPIUtil {
// Null when text is not valid JSON.
Json::Value ParseJson(const std::string& text);
}  // namespace WebAPIUtil

}  // namespace TARN
