// Tags: the sorted key and value pairs that, with a measurement name, name a
// series.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::models {

// A byte string that is either a view on bytes kept alive elsewhere, or a
// holder of its own bytes. Copies of an owning Slice share its bytes, which
// never change. A view must not outlive the bytes it points into.
class Slice {
 public:
  Slice() = default;
  // A view on v; no copy.
  Slice(std::string_view v) : v_(v) {}
  Slice(const char* s) : v_(s) {}
  // A Slice holding its own copy of v.
  static Slice Copy(std::string_view v) { return Own(std::string(v)); }
  // A Slice holding s.
  static Slice Own(std::string s) {
    Slice out;
    auto p = std::make_shared<const std::string>(std::move(s));
    out.v_ = *p;
    out.own_ = std::move(p);
    return out;
  }

  std::string_view view() const { return v_; }
  operator std::string_view() const { return v_; }
  const char* data() const { return v_.data(); }
  size_t size() const { return v_.size(); }
  bool empty() const { return v_.empty(); }
  // True when this Slice keeps its bytes alive itself.
  bool owned() const { return own_ != nullptr; }
  std::string str() const { return std::string(v_); }

  friend bool operator==(const Slice& a, std::string_view b) { return a.v_ == b; }

 private:
  std::string_view v_;
  std::shared_ptr<const std::string> own_;
};

// One tag. Key and Value may be views on bytes that the creator of the tag
// keeps alive (parsed keys, NewTag, Tags::Set); Clone makes a tag that owns
// its bytes.
struct Tag {
  Slice Key;
  Slice Value;

  // Length of the key plus length of the value.
  size_t Size() const { return Key.size() + Value.size(); }
  // "{key value}".
  std::string String() const;
  // A tag with both byte strings copied.
  Tag Clone() const;
};

// A tag holding the two byte strings themselves (no copy).
inline Tag NewTag(std::string_view key, std::string_view value) { return Tag{key, value}; }

// An ordered list of tags. The builders (NewTags, Set, Merge) keep it sorted
// ascending by key bytes with unique keys; parsing keeps the order of the key
// text, and AppendHashKey writes tags in list order.
class Tags {
 public:
  Tags() = default;
  Tags(std::initializer_list<Tag> tags) : v_(tags) {}
  explicit Tags(std::vector<Tag> tags) : v_(std::move(tags)) {}

  // The sort contract.
  size_t Len() const { return v_.size(); }
  bool Less(size_t i, size_t j) const { return v_[i].Key.view() < v_[j].Key.view(); }
  void Swap(size_t i, size_t j) { std::swap(v_[i], v_[j]); }

  // The value of the first tag whose key equals key; an empty (null) value
  // when there is none.
  Slice Get(std::string_view key) const;
  // Get as text; the empty text when the key is absent.
  std::string GetString(std::string_view key) const;
  // Replaces the value of an existing key in place, or appends the tag and
  // sorts the list again. The bytes are stored as they are, without a copy.
  void Set(std::string_view key, std::string_view value);
  // Set with copies of the two texts.
  void SetString(std::string_view key, std::string_view value);
  // Removes the first tag with that key; an absent key changes nothing.
  void Delete(std::string_view key);
  // A new sorted list of the union with m; for a key in both, m's value wins.
  Tags Merge(const std::map<std::string, std::string>& m) const;
  std::map<std::string, std::string> Map() const;
  std::vector<std::string> Keys() const;
  std::vector<std::string> Values() const;
  // Total length of all keys and values.
  size_t Size() const;
  // A deep copy: every key and value in new bytes.
  Tags Clone() const;
  // Same length and, position by position, equal keys and values.
  bool Equal(const Tags& other) const;
  // "[" then each tag's String separated by single blanks, then "]".
  std::string String() const;
  // The tag part of the series key, on an empty destination.
  std::string HashKey() const;
  // Appends the tag part of the series key to dst and returns it: for every
  // tag with a non-empty value, in list order, ",key=value" with comma,
  // blank and "=" escaped.
  std::string AppendHashKey(std::string dst) const;

  // Vector access.
  size_t size() const { return v_.size(); }
  bool empty() const { return v_.empty(); }
  size_t capacity() const { return v_.capacity(); }
  const Tag& operator[](size_t i) const { return v_[i]; }
  Tag& operator[](size_t i) { return v_[i]; }
  auto begin() const { return v_.begin(); }
  auto end() const { return v_.end(); }
  auto begin() { return v_.begin(); }
  auto end() { return v_.end(); }
  void push_back(Tag t) { v_.push_back(std::move(t)); }
  void clear() { v_.clear(); }
  void reserve(size_t n) { v_.reserve(n); }
  std::vector<Tag>& vec() { return v_; }
  const std::vector<Tag>& vec() const { return v_; }

 private:
  std::vector<Tag> v_;
};

// One tag per entry of m, key and value copied, sorted by key.
Tags NewTags(const std::map<std::string, std::string>& m);

}  // namespace vorn::models
