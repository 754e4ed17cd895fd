/*
 * Turns supplied parameter values into the token and text that the parser reads in a placeholder's
 * place. DecodeParams runs a streaming JSON reader whose events paramsHandler gathers into a
 * Params map; BindValue later converts one entry of such a map, or a value built in code. Numbers
 * travel between the two as text, so a number that fits no supported type decodes without
 * complaint and becomes an ErrorValue when bound. Malformed JSON, in contrast, fails the decoding
 * as a whole.
 */
#include "vornql/params.h"

#include <charconv>
#include <vector>

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include "vornql/duration.h"
#include "vornql/strconv.h"

namespace vorn::vornql {

std::string NumberValue::Value() const {
  // Fixed notation of the shortest round-trip digits; the longest such text,
  // of the smallest subnormal, has 326 characters.
  char buf[512];
  // The fixed format rules out exponents: 1e21 is written with all its digits and -1e-7 as
  // -0.0000001. A whole float has no dot, so 2.0 gives "2", and it is the NUMBER token that keeps
  // it a float. to_chars writes no terminator, hence the string is cut at res.ptr.
  const auto res = std::to_chars(buf, buf + sizeof buf, v_, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

namespace {

BoundValuePtr errorValue(std::string message) { return std::make_shared<ErrorValue>(std::move(message)); }

// The name of a value's kind in messages.
std::string typeName(const vornql::Value& v) {
  switch (v.kind()) {
    case vornql::Value::Kind::None: return "<nil>";
    case vornql::Value::Kind::Boolean: return "boolean";
    case vornql::Value::Kind::Float: return "float";
    case vornql::Value::Kind::Integer: return "integer";
    case vornql::Value::Kind::Unsigned: return "unsigned";
    case vornql::Value::Kind::String: return "string";
    case vornql::Value::Kind::Regex: return "regex";
    case vornql::Value::Kind::Time: return "time";
    case vornql::Value::Kind::Duration: return "duration";
    case vornql::Value::Kind::Null: return "null";
    // Extension values name themselves, which is how "array" gets into the message for a JSON
    // array.
    case vornql::Value::Kind::Other: return std::string(v.ext()->TypeName());
  }
  return "unknown";
}

// Null both for a value of a built-in kind and for an extension of another type. The pointer is
// borrowed from v and must not outlive what v holds.
template <typename T>
const T* extAs(const vornql::Value& v) {
  if (v.kind() != vornql::Value::Kind::Other) return nullptr;
  return dynamic_cast<const T*>(v.ext().get());
}

// An integer when the text has no ".", else a float.
Result<vornql::Value> jsonNumberToValue(std::string_view text) {
  // Only the dot decides, so an exponent alone does not make a float: "1e5" goes to parseInt64 and
  // is refused as not a decimal integer.
  if (text.find('.') == std::string_view::npos) {
    auto n = parseInt64(text);
    if (!n) return Fail(n.error());
    return vornql::Value::Integer(*n);
  }
  auto f = parseFloat64(text);
  if (!f) return Fail(f.error());
  return vornql::Value::Float(*f);
}

BoundValuePtr bindObjectValue(const ParamObject& m) {
  // Checked before begin() is dereferenced, which would be invalid for an empty object.
  if (m.entries().size() != 1) return errorValue("bound object parameter value must have exactly one entry");
  const auto& [key, entry] = *m.entries().begin();

  vornql::Value v = entry;
  // Converting comes before looking at the key, so {"nonsense": 1e5} reports the bad number and
  // not the unknown type.
  if (const JSONNumber* num = extAs<JSONNumber>(v)) {
    auto converted = jsonNumberToValue(num->text());
    if (!converted) return errorValue(converted.error().message());
    // num points into what v held until now, so it must not be used past this assignment.
    v = *converted;
  }
  using Kind = vornql::Value::Kind;
  const Kind kind = v.kind();

  // Keys are compared exactly, case included: "Int" ends up at the unknown type error.
  if (key == "ident" || key == "identifier") {
    if (kind != Kind::String) return errorValue("identifier must be a string value");
    return std::make_shared<Identifier>(std::string(v.str()));
  }
  if (key == "int" || key == "integer") {
    // The check is on kind, not on numeric value: 3.0 has a dot, became a Float above, and is
    // refused just like 3.5.
    if (kind != Kind::Integer) return errorValue("integer literal must be an integer value");
    return std::make_shared<IntegerValue>(v.integer());
  }
  if (key == "float" || key == "number") {
    if (kind == Kind::Float) return std::make_shared<NumberValue>(v.float64());
    // Integers are widened, so {"number": 3} binds as NUMBER 3. Beyond 2^53 in magnitude the
    // conversion can round.
    if (kind == Kind::Integer) return std::make_shared<NumberValue>(double(v.integer()));
    return errorValue("number literal must be a float value");
  }
  if (key == "regex") {
    if (kind != Kind::String) return errorValue("regex literal must be a string value");
    return std::make_shared<RegexValue>(std::string(v.str()));
  }
  if (key == "string") {
    if (kind != Kind::String) return errorValue("string literal must be a string value");
    return std::make_shared<StringValue>(std::string(v.str()));
  }
  if (key == "duration") {
    // An integer counts nanoseconds: 3600000000000 becomes "1h". A string is passed on as written,
    // with no check here that it is a duration.
    if (kind == Kind::Integer) return std::make_shared<DurationValue>(FormatDuration(v.integer()));
    if (kind == Kind::String) return std::make_shared<DurationValue>(std::string(v.str()));
    return errorValue("duration literal must be a string or integer value");
  }
  return errorValue("unknown bind object type: " + key);
}

}  // namespace

BoundValuePtr BindValue(const vornql::Value& v) {
  // Has to precede the switch, where a JSONNumber would count as an extension and end in the
  // "unable to bind" error. The recursion goes one level deep, as the converted value is an
  // Integer or a Float.
  if (const JSONNumber* num = extAs<JSONNumber>(v)) {
    auto converted = jsonNumberToValue(num->text());
    if (!converted) return errorValue(converted.error().message());
    return BindValue(*converted);
  }
  switch (v.kind()) {
    case vornql::Value::Kind::Float: return std::make_shared<NumberValue>(v.float64());
    case vornql::Value::Kind::Integer: return std::make_shared<IntegerValue>(v.integer());
    case vornql::Value::Kind::String: return std::make_shared<StringValue>(std::string(v.str()));
    case vornql::Value::Kind::Boolean: return std::make_shared<BooleanValue>(v.boolean());
    default: break;
  }
  if (const ParamObject* obj = extAs<ParamObject>(v)) return bindObjectValue(*obj);
  return errorValue("unable to bind parameter with type " + typeName(v));
}

namespace {

// A value of a kind that never binds, of which only the kind is kept.
class jsonComposite final : public ValueExt {
 public:
  // Keeps a view and no copy, so the name must outlive the object; the handler passes string
  // literals.
  explicit jsonComposite(std::string_view name) : name_(name) {}
  std::string_view TypeName() const override { return name_; }

 private:
  std::string_view name_;
};

// Builds the parameters from the reader's events. The members of the
// document's object are the parameters, and the members of a parameter's
// own object are kept; deeper objects and all arrays keep only their kind.
class paramsHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, paramsHandler> {
 public:
  bool Null() { return add(vornql::Value()); }
  bool Bool(bool b) { return add(vornql::Value::Boolean(b)); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    return add(vornql::Value::Other(std::make_shared<JSONNumber>(std::string(s, n))));
  }
  bool String(const char* s, rapidjson::SizeType n, bool) { return add(vornql::Value::String(std::string(s, n))); }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    // The two keys are stored apart because paramKey_ is needed again when the parameter's own
    // object closes, after its entry keys have been read.
    if (at(kParams)) paramKey_.assign(s, n);
    if (at(kParamObject)) entryKey_.assign(s, n);
    return true;
  }
  bool StartObject() {
    if (open_.empty()) topIsObject_ = true;
    // Tested before the push, so it matches when a parameter's own object opens. Clearing is
    // needed since entries_ was moved from if an earlier parameter was an object too.
    if (at(kParams)) entries_.clear();
    open_.push_back('o');
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    // Popping first makes at() describe the container around the finished one. In {"p": {"x": {}}}
    // the innermost close leaves "oo" and stores a composite under "x"; the next leaves "o" and
    // stores the ParamObject under "p"; the last leaves nothing open, and add() drops its value.
    open_.pop_back();
    if (at(kParams)) return add(vornql::Value::Other(std::make_shared<ParamObject>(std::move(entries_))));
    return add(composite("object"));
  }
  bool StartArray() {
    open_.push_back('a');
    return true;
  }
  bool EndArray(rapidjson::SizeType) {
    open_.pop_back();
    return add(composite("array"));
  }

  bool topIsObject() const { return topIsObject_; }
  Params take() { return std::move(params_); }

 private:
  // An open array adds an 'a', so a path such as "oa" or "oao" matches neither constant and values
  // inside arrays are dropped.
  static constexpr std::string_view kParams = "o";
  static constexpr std::string_view kParamObject = "oo";

  // True when the open containers are exactly `path` ("o": the document's
  // object; "oo": an object inside it).
  bool at(std::string_view path) const { return std::string_view(open_.data(), open_.size()) == path; }

  static vornql::Value composite(std::string_view name) {
    return vornql::Value::Other(std::make_shared<jsonComposite>(name));
  }

  // A complete value inside the open containers.
  bool add(vornql::Value v) {
    if (at(kParams)) {
      // Assignment makes the last of a repeated name win; the same holds for entries below, so
      // {"int": 1, "int": 2} counts as one entry.
      params_[paramKey_] = std::move(v);
    } else if (at(kParamObject)) {
      entries_[entryKey_] = std::move(v);
    }
    return true;
  }

  std::vector<char> open_;  // the containers open around the reader, outermost first
  bool topIsObject_ = false;
  std::string paramKey_;
  std::string entryKey_;
  std::map<std::string, vornql::Value> entries_;
  Params params_;
};

}  // namespace

Result<Params> DecodeParams(std::string_view json) {
  paramsHandler h;
  rapidjson::Reader reader;
  rapidjson::MemoryStream ms(json.data(), json.size());
  // Texts must be UTF-8, as in the query itself: a string or name with
  // invalid bytes would print as text that reads back differently.
  constexpr unsigned kFlags =
      rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseValidateEncodingFlag;
  // The iterative flag keeps nesting off the call stack, and the numbers-as-strings flag sends
  // numbers to RawNumber with their digits intact. ms carries its length, so json needs no
  // terminator.
  rapidjson::ParseResult ok = reader.Parse<kFlags>(ms, h);
  if (!ok) {
    return Failf("bound parameters: {} at offset {}", rapidjson::GetParseError_En(ok.Code()), ok.Offset());
  }
  // Texts such as "5" and "[1]" are well-formed JSON and get past the parse check, so the top
  // level is tested separately.
  if (!h.topIsObject()) return Failf("bound parameters: not a JSON object");
  return h.take();
}

}  // namespace vorn::vornql
