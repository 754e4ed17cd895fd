// Bound parameters: the values that callers supply for the "$name"
// placeholders of a query, each bound to the token the parser reads in the
// placeholder's place.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "vornql/token.h"

namespace vorn::vornql {

// A bound parameter value: the token that a placeholder becomes and that
// token's literal text. Immutable.
class Value {
 public:
  virtual ~Value() = default;
  // The token the parser reads in place of the placeholder.
  virtual Token TokenType() const = 0;
  // The token's literal text.
  virtual std::string Text() const = 0;
};

// The kinds that stand for a text: an identifier (IDENT), a string (STRING),
// a regular expression (REGEX), a duration literal (DURATIONVAL), and a
// value that did not bind (BOUNDPARAM, with the reason as its text).
template <Token tok>
class textValue final : public Value {
 public:
  explicit textValue(std::string text) : text_(std::move(text)) {}
  Token TokenType() const override { return tok; }
  std::string Text() const override { return text_; }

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
class NumberValue final : public Value {
 public:
  explicit NumberValue(double v) : v_(v) {}
  Token TokenType() const override { return Token::NUMBER; }
  std::string Text() const override;

 private:
  double v_;
};

// A signed integer, read as INTEGER.
class IntegerValue final : public Value {
 public:
  explicit IntegerValue(int64_t v) : v_(v) {}
  Token TokenType() const override { return Token::INTEGER; }
  std::string Text() const override { return std::to_string(v_); }

 private:
  int64_t v_;
};

// A boolean, read as TRUE or FALSE with an empty literal.
class BooleanValue final : public Value {
 public:
  explicit BooleanValue(bool v) : v_(v) {}
  Token TokenType() const override { return v_ ? Token::TRUE : Token::FALSE; }
  std::string Text() const override { return {}; }

 private:
  bool v_;
};

}  // namespace vorn::vornql
