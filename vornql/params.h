// Bound parameters: the values that callers supply for the "$name"
// placeholders of a query, each bound to the token the parser reads in the
// placeholder's place.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "pkg/errors/error.h"
#include "vornql/token.h"
#include "vornql/value.h"

namespace vorn::vornql {

// A bound parameter value: the token that a placeholder becomes and that
// token's literal text. Immutable.
class BoundValue {
 public:
  virtual ~BoundValue() = default;
  // The token the parser reads in place of the placeholder.
  virtual Token TokenType() const = 0;
  // The token's literal text.
  virtual std::string Value() const = 0;
};

using BoundValuePtr = std::shared_ptr<const BoundValue>;

// The kinds that stand for a text: an identifier (IDENT), a string (STRING),
// a regular expression (REGEX), a duration literal (DURATIONVAL), and a
// value that did not bind (BOUNDPARAM, with the reason as its text).
template <Token tok>
class textValue final : public BoundValue {
 public:
  explicit textValue(std::string text) : text_(std::move(text)) {}
  Token TokenType() const override { return tok; }
  std::string Value() const override { return text_; }

 private:
  std::string text_;
};

using Identifier = textValue<Token::IDENT>;
using StringValue = textValue<Token::STRING>;
using RegexValue = textValue<Token::REGEX>;
using DurationValue = textValue<Token::DURATIONVAL>;
using ErrorValue = textValue<Token::BOUNDPARAM>;

// A float, read as NUMBER: the shortest decimal that reads back to the same
// float, without exponent (2, 0.1, 1000000000000000000000).
class NumberValue final : public BoundValue {
 public:
  explicit NumberValue(double v) : v_(v) {}
  Token TokenType() const override { return Token::NUMBER; }
  std::string Value() const override;

 private:
  double v_;
};

// A signed integer, read as INTEGER.
class IntegerValue final : public BoundValue {
 public:
  explicit IntegerValue(int64_t v) : v_(v) {}
  Token TokenType() const override { return Token::INTEGER; }
  std::string Value() const override { return std::to_string(v_); }

 private:
  int64_t v_;
};

// A boolean, read as TRUE or FALSE with an empty literal.
class BooleanValue final : public BoundValue {
 public:
  explicit BooleanValue(bool v) : v_(v) {}
  Token TokenType() const override { return v_ ? Token::TRUE : Token::FALSE; }
  std::string Value() const override { return {}; }

 private:
  bool v_;
};

// What callers supply: names to values. Besides floats, integers, strings
// and booleans a value may be a JSONNumber or a ParamObject.
using Params = std::unordered_map<std::string, vornql::Value>;

// A number of a JSON document kept as its decimal text; it binds as an
// integer when the text has no "." and as a float otherwise.
class JSONNumber final : public ValueExt {
 public:
  explicit JSONNumber(std::string text) : text_(std::move(text)) {}
  std::string_view TypeName() const override { return "json number"; }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// An object that names the kind of its one entry's value, such as
// {"duration": "90m"} or {"ident": "cpu"}.
class ParamObject final : public ValueExt {
 public:
  explicit ParamObject(std::map<std::string, vornql::Value> entries) : entries_(std::move(entries)) {}
  std::string_view TypeName() const override { return "object"; }
  const std::map<std::string, vornql::Value>& entries() const { return entries_; }

 private:
  std::map<std::string, vornql::Value> entries_;
};

// The bound value of one supplied value. Never fails: what cannot be bound
// gives an ErrorValue with the reason.
BoundValuePtr BindValue(const vornql::Value& v);

// The parameters of a JSON object: numbers as JSONNumber, objects as
// ParamObject, null as no value. Arrays, and objects inside a ParamObject,
// keep only their kind, as they never bind. Fails on malformed JSON and on
// a document that is not an object.
Result<Params> DecodeParams(std::string_view json);

}  // namespace vorn::vornql
