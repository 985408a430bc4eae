/*
 * Gives handlers typed access to a request's parameters and holds the response they set. Each
 * getter looks the name up and answers absent, wrong type or present, the last after running the
 * validator. Bool and array getters also decode form text and store the result, so later reads see
 * the typed value.
 */
#include "tarn/webapi.h"

#include <memory>
#include <utility>

namespace TARN {

// Anything but an object becomes an empty object, so the member lookups below always have an
// object to work on.
APIRequest::APIRequest(std::string api, int version, std::string method, Json::Value params,
                       std::set<std::string> textFields, APIIdentity identity)
    : api_(std::move(api)),
      version_(version),
      method_(std::move(method)),
      params_(params.isObject() ? std::move(params) : Json::Value(Json::objectValue)),
      textFields_(std::move(textFields)),
      identity_(std::move(identity)) {}

Json::Value APIRequest::GetParam(const std::string& name, const Json::Value& fallback) const {
  return params_.isMember(name) ? params_[name] : fallback;
}

bool APIRequest::HasParam(const std::string& name) const { return params_.isMember(name); }

// Replaces the text and unmarks the name together. Until a typed getter gets here, GetParam still
// returns the raw text.
void APIRequest::Decoded(const std::string& name, const Json::Value& value) {
  params_[name] = value;
  textFields_.erase(name);
}

// Form fields need no decoding here, being text already. A JSON number 12 is the wrong type, while
// the form text 12 passes as "12".
APIParameter<std::string> APIRequest::GetAndCheckString(const std::string& name, PARAM_NECESSITY necessity,
                                                        APIParameter<std::string>::Validator validator) {
  if (!params_.isMember(name)) return APIParameter<std::string>::Absent(necessity);
  const Json::Value& value = params_[name];
  if (!value.isString()) return APIParameter<std::string>::WrongType();
  return APIParameter<std::string>::Present(value.asString(), validator);
}

APIParameter<bool> APIRequest::GetAndCheckBool(const std::string& name, PARAM_NECESSITY necessity,
                                               APIParameter<bool>::Validator validator) {
  if (!params_.isMember(name)) return APIParameter<bool>::Absent(necessity);
  Json::Value value = params_[name];
  // Only form fields are decoded: the string "true" in a JSON body stays a string and is refused
  // below.
  if (IsText(name) && value.isString()) {
    const std::string text = value.asString();
    // The match is exact, so "True" and "1" are wrong types.
    if (text != "true" && text != "false") return APIParameter<bool>::WrongType();
    value = Json::Value(text == "true");
    Decoded(name, value);
  }
  if (!value.isBool()) return APIParameter<bool>::WrongType();
  return APIParameter<bool>::Present(value.asBool(), validator);
}

APIParameter<Json::Value> APIRequest::GetAndCheckUnitArray(const std::string& name, PARAM_NECESSITY necessity,
                                                           APIParameter<Json::Value>::Validator validator) {
  if (!params_.isMember(name)) return APIParameter<Json::Value>::Absent(necessity);
  Json::Value value = params_[name];
  if (IsText(name) && value.isString()) {
    value = WebAPIUtil::ParseJson(value.asString());
    // Unparsable text comes back as null and is refused here too, before Decoded, so the stored
    // text stays unchanged.
    if (!value.isArray()) return APIParameter<Json::Value>::WrongType();
    Decoded(name, value);
  }
  if (!value.isArray()) return APIParameter<Json::Value>::WrongType();
  // Only the outer array is checked; judging its elements is up to the validator.
  return APIParameter<Json::Value>::Present(value, validator);
}

bool APIResponse::SetError(int error, const Json::Value& value) {
  set_ = true;
  error_ = error;
  value_ = value;
  return true;
}

namespace APIValidator {
// Compares the held value without asking IsSet, so an absent parameter is judged by its default.
// Candidates that are not strings never match.
bool IsBelong(const APIParameter<std::string>& parameter, const Json::Value& list) {
  if (!list.isArray()) return false;
  for (const Json::Value& candidate : list) {
    if (candidate.isString() && candidate.asString() == parameter.Get()) return true;
  }
  return false;
}
}  // namespace APIValidator

namespace WebAPIUtil {
Json::Value ParseJson(const std::string& text) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  // Otherwise "[1] x" would be read as [1] and the rest ignored.
  builder["failIfExtra"] = true;
  // Otherwise the last of two equal keys would silently win.
  builder["rejectDupKeys"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  // The reader throws, rather than failing, on nesting past its stack
  // limit; text from a client must never end the process.
  try {
    // Returns a fresh null because a failed parse may leave value partly filled. The valid text
    // "null" gives the same result, so callers cannot tell the two apart.
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) return Json::Value();
  } catch (const Json::Exception&) {
    return Json::Value();
  }
  return value;
}
}  // namespace WebAPIUtil

}  // namespace TARN
