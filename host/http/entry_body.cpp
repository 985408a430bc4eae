#include "entry_body.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <vector>

#include "tarn/webapi.h"

namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool PercentDecode(const std::string& in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+') {
      *out += ' ';
    } else if (in[i] == '%') {
      if (i + 2 >= in.size()) return false;
      const int high = HexValue(in[i + 1]);
      const int low = HexValue(in[i + 2]);
      if (high < 0 || low < 0) return false;
      *out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      *out += in[i];
    }
  }
  return true;
}

// A version is a positive whole number, as a JSON number or as its text.
bool ReadVersion(const Json::Value& value, int* out) {
  if (value.isIntegral()) {
    if (value.isInt() && value.asInt() > 0) {
      *out = value.asInt();
      return true;
    }
    return false;
  }
  if (!value.isString()) return false;
  const std::string text = value.asString();
  if (text.empty() || text.size() > 9) return false;
  for (char c : text) {
    if (!isdigit(static_cast<unsigned char>(c))) return false;
  }
  *out = atoi(text.c_str());
  return *out > 0;
}

// The JSON reader's own limit (WebAPIUtil::ParseJson): it refuses a body
// with a value more than this many levels down, the body itself level 1.
const size_t kJsonNestingLimit = 1000;

// Whether a value of the JSON text lies deeper than limit levels, counted as
// the reader counts them: each array or object one level, a value inside it
// one more; object keys are no values. Only asked of a body the reader
// refused, to tell why.
bool NestsDeeperThan(const std::string& text, size_t limit) {
  std::vector<bool> inObject;  // per open array or object: whether an object
  bool atKey = false;          // the next string is an object's key
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    const bool valueStarts = c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != ']' && c != '}' && c != ':' &&
                             c != ',' && !(c == '"' && atKey);
    if (valueStarts && inObject.size() + 1 > limit) return true;
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      inObject.push_back(c == '{');
      atKey = c == '{';
    } else if (c == ']' || c == '}') {
      if (!inObject.empty()) inObject.pop_back();
      atKey = false;
    } else if (c == ':') {
      atKey = false;
    } else if (c == ',') {
      atKey = !inObject.empty() && inObject.back();
    }
  }
  return false;
}

}  // namespace

BodyKind BodyKindOf(const std::string& contentType) {
  std::string type = Lower(contentType.substr(0, contentType.find(';')));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.erase(0, 1);
  if (type == "application/json") return BodyKind::kJson;
  if (type == "application/x-www-form-urlencoded") return BodyKind::kForm;
  return BodyKind::kUnsupported;
}

bool DecodeFormFields(const std::string& body, Json::Value* fields, std::string* reason) {
  *fields = Json::Value(Json::objectValue);
  size_t start = 0;
  while (start <= body.size()) {
    size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    const std::string pair = body.substr(start, end - start);
    start = end + 1;
    if (pair.empty()) continue;
    const size_t equals = pair.find('=');
    std::string name;
    std::string value;
    if (!PercentDecode(pair.substr(0, equals), &name) ||
        (equals != std::string::npos && !PercentDecode(pair.substr(equals + 1), &value))) {
      *reason = "malformed percent escape in the form fields";
      return false;
    }
    if (name.empty()) {
      *reason = "a form field without a name";
      return false;
    }
    // Two values for one name would leave it to chance which one a check
    // function and a handler see.
    if (fields->isMember(name)) {
      *reason = "form field " + name + " given twice";
      return false;
    }
    (*fields)[name] = value;
  }
  return true;
}

bool DecodeEntryBody(BodyKind kind, const std::string& body, RequestSpec* spec, std::string* reason) {
  Json::Value params;
  if (kind == BodyKind::kJson) {
    params = TARN::WebAPIUtil::ParseJson(body);
    if (!params.isObject()) {
      *reason = NestsDeeperThan(body, kJsonNestingLimit)
                    ? "the body's JSON is nested deeper than " + std::to_string(kJsonNestingLimit) + " levels"
                    : "the body is not a JSON object";
      return false;
    }
  } else if (kind == BodyKind::kForm) {
    if (!DecodeFormFields(body, &params, reason)) return false;
  } else {
    *reason = "the body must be application/json or application/x-www-form-urlencoded";
    return false;
  }
  if (!params["api"].isString() || params["api"].asString().empty() || !params["method"].isString() ||
      params["method"].asString().empty()) {
    *reason = "api and method are required strings";
    return false;
  }
  if (!ReadVersion(params["version"], &spec->version)) {
    *reason = "version must be a positive whole number";
    return false;
  }
  spec->api = params["api"].asString();
  spec->method = params["method"].asString();
  params.removeMember("api");
  params.removeMember("version");
  params.removeMember("method");
  spec->params = params;
  spec->textFields.clear();
  if (kind == BodyKind::kForm) {
    for (const std::string& name : params.getMemberNames()) spec->textFields.insert(name);
  }
  return true;
}
