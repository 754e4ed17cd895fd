// A point for the engine's write tests, benchmarks and test programs, read
// from a line "<series key> <field>=<value>[,<field>=<value>...] <time>".
// Values: 1i integer, 1u unsigned, true/false boolean, "x" string (no
// comma or space inside), ! the Empty type, anything else a float. Only the
// operations that writes use do something; the others stop the program.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "models/points.h"
#include "pkg/errors/error.h"
#include "pkg/errors/panic.h"

namespace vorn::tsm1::testutil {

class TestPoint final : public models::Point {
 public:
  struct Field {
    std::string key;
    std::string text;  // as written in the line
    models::FieldType type = models::Float;
    // The text read as a number when the point is made, so that a write
    // reads no text: a float (valid when the whole text is one), and the
    // integer and unsigned readings of its leading digits.
    double f = 0;
    bool validFloat = false;
    int64_t i = 0;
    uint64_t u = 0;
  };

  TestPoint(const TestPoint&) = delete;
  TestPoint& operator=(const TestPoint&) = delete;
  explicit TestPoint(std::string_view line) {
    const size_t sp1 = line.find(' ');
    const size_t sp2 = line.rfind(' ');
    key_ = std::string(line.substr(0, sp1));
    fieldsText_ = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    time_ = std::strtoll(std::string(line.substr(sp2 + 1)).c_str(), nullptr, 10);
    std::string_view rest = fieldsText_;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      const std::string_view kv = rest.substr(0, comma);
      const size_t eq = kv.find('=');
      Field f{std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1))};
      const std::string& v = f.text;
      if (v == "!") {
        f.type = models::Empty;
      } else if (v == "true" || v == "false") {
        f.type = models::Boolean;
      } else if (!v.empty() && v.front() == '"') {
        f.type = models::String;
      } else if (!v.empty() && v.back() == 'i') {
        f.type = models::Integer;
      } else if (!v.empty() && v.back() == 'u') {
        f.type = models::Unsigned;
      }
      char* end = nullptr;
      f.f = std::strtod(v.c_str(), &end);
      f.validFloat = end != v.c_str() && *end == '\0';
      f.i = std::strtoll(v.c_str(), nullptr, 10);
      f.u = std::strtoull(v.c_str(), nullptr, 10);
      fields_.push_back(std::move(f));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }

  std::string_view Key() override { return key_; }
  int64_t UnixNano() override { return time_; }
  models::Time Time() override { return models::Time(models::Duration(time_)); }
  std::string String() override { return key_ + " " + fieldsText_ + " " + std::to_string(time_); }
  models::FieldIterator& FieldIterator() override {
    it_.Reset();
    return it_;
  }

  void AddTag(std::string_view, std::string_view) override { unused(); }
  std::string AppendString(std::string) override { unused(); }
  Result<models::Fields> Fields() override { unused(); }
  void ForEachTag(const std::function<bool(std::string_view, std::string_view)>&) override { unused(); }
  bool HasTag(std::string_view) override { unused(); }
  uint64_t HashID() override { unused(); }
  Result<std::string> MarshalBinary() override { unused(); }
  std::string_view Name() override { unused(); }
  std::string PrecisionString(std::string_view) override { unused(); }
  void Round(models::Duration) override { unused(); }
  std::string RoundedString(models::Duration) override { unused(); }
  void SetName(std::string_view) override { unused(); }
  void SetTags(models::Tags) override { unused(); }
  void SetTime(models::Time) override { unused(); }
  std::vector<std::unique_ptr<Point>> Split(size_t) override { unused(); }
  size_t StringSize() override { unused(); }
  models::Tags Tags() override { unused(); }

 private:
  class iterator final : public models::FieldIterator {
   public:
    explicit iterator(const std::vector<Field>& fields) : fields_(fields) {}
    bool Next() override { return ++pos_ < fields_.size(); }
    std::string_view FieldKey() override { return cur().key; }
    models::FieldType Type() override { return cur().type; }
    Result<double> FloatValue() override {
      if (!cur().validFloat) return Fail(Errorf("invalid float {}", cur().text));
      return cur().f;
    }
    Result<int64_t> IntegerValue() override { return cur().i; }
    Result<uint64_t> UnsignedValue() override { return cur().u; }
    Result<bool> BooleanValue() override { return cur().text == "true"; }
    std::string StringValue() override { return cur().text.substr(1, cur().text.size() - 2); }
    void Reset() override { pos_ = size_t(-1); }

   private:
    const Field& cur() const { return fields_[pos_]; }
    const std::vector<Field>& fields_;
    size_t pos_ = size_t(-1);
  };

  [[noreturn]] static void unused() { Panic("TestPoint: operation not used by writes"); }

  std::string key_;
  std::string fieldsText_;
  int64_t time_ = 0;
  std::vector<Field> fields_;
  iterator it_{fields_};
};

// The points of the lines, in order.
inline std::vector<std::unique_ptr<models::Point>> Points(const std::vector<std::string>& lines) {
  std::vector<std::unique_ptr<models::Point>> out;
  for (const std::string& l : lines) out.push_back(std::make_unique<TestPoint>(l));
  return out;
}

}  // namespace vorn::tsm1::testutil
