/*
 * Builds, searches and edits tag lists, and renders them as text or as the tag part of a series
 * key. Searches scan from the front instead of bisecting, since a list may be unsorted or hold a
 * key twice. Adding a key sorts the list again, while replacing a value keeps every position.
 * Whether a stored tag owns its bytes depends on the path: Set stores views; SetString, NewTags,
 * Merge and Clone store copies.
 */
#include "models/tags.h"

#include <algorithm>

#include "models/points.h"

namespace vorn::models {

std::string Tag::String() const {
  std::string s;
  // Three extra bytes hold the braces and the blank: key "a" with value "1" needs 2 + 3 = 5 for
  // "{a 1}".
  s.reserve(Size() + 3);
  s += '{';
  s += Key.view();
  s += ' ';
  s += Value.view();
  s += '}';
  return s;
}

Tag Tag::Clone() const { return Tag{Slice::Copy(Key), Slice::Copy(Value)}; }

namespace {

void SortByKey(std::vector<Tag>* v) {
  // string_view compares bytes as unsigned, so 0xff sorts after ASCII. The sort isn't stable, so
  // tags with equal keys may change their relative order.
  std::sort(v->begin(), v->end(), [](const Tag& a, const Tag& b) { return a.Key.view() < b.Key.view(); });
}

}  // namespace

Tags NewTags(const std::map<std::string, std::string>& m) {
  std::vector<Tag> v;
  v.reserve(m.size());
  for (const auto& [k, val] : m) v.push_back(Tag{Slice::Copy(k), Slice::Copy(val)});
  SortByKey(&v);
  return Tags(std::move(v));
}

Slice Tags::Get(std::string_view key) const {
  for (const Tag& t : v_) {
    if (t.Key == key) return t.Value;
  }
  // A default Slice has a null data pointer, which tells an absent key from one stored with an
  // empty value.
  return Slice();
}

std::string Tags::GetString(std::string_view key) const { return Get(key).str(); }

void Tags::Set(std::string_view key, std::string_view value) {
  for (Tag& t : v_) {
    if (t.Key == key) {
      // Only the value is swapped; the tag keeps its old key Slice, so here the caller need keep
      // just the value's bytes alive.
      t.Value = Slice(value);
      return;
    }
  }
  v_.push_back(Tag{key, value});
  SortByKey(&v_);
}

void Tags::SetString(std::string_view key, std::string_view value) {
  for (Tag& t : v_) {
    if (t.Key == key) {
      t.Value = Slice::Copy(value);
      return;
    }
  }
  v_.push_back(Tag{Slice::Copy(key), Slice::Copy(value)});
  SortByKey(&v_);
}

void Tags::Delete(std::string_view key) {
  for (auto it = v_.begin(); it != v_.end(); ++it) {
    if (it->Key == key) {
      // erase invalidates the iterator, so the loop must end here; later tags with the same key
      // stay.
      v_.erase(it);
      return;
    }
  }
}

Tags Tags::Merge(const std::map<std::string, std::string>& m) const {
  // Going through a map removes duplicate keys. The last duplicate wins here, whereas Get returns
  // the first.
  std::map<std::string, std::string> all = Map();
  for (const auto& [k, v] : m) all[k] = v;
  return NewTags(all);
}

std::map<std::string, std::string> Tags::Map() const {
  std::map<std::string, std::string> m;
  for (const Tag& t : v_) m[t.Key.str()] = t.Value.str();
  return m;
}

std::vector<std::string> Tags::Keys() const {
  std::vector<std::string> out;
  out.reserve(v_.size());
  for (const Tag& t : v_) out.push_back(t.Key.str());
  return out;
}

std::vector<std::string> Tags::Values() const {
  std::vector<std::string> out;
  out.reserve(v_.size());
  for (const Tag& t : v_) out.push_back(t.Value.str());
  return out;
}

size_t Tags::Size() const {
  size_t n = 0;
  for (const Tag& t : v_) n += t.Size();
  return n;
}

Tags Tags::Clone() const {
  std::vector<Tag> v;
  v.reserve(v_.size());
  for (const Tag& t : v_) v.push_back(t.Clone());
  return Tags(std::move(v));
}

bool Tags::Equal(const Tags& other) const {
  if (v_.size() != other.v_.size()) return false;
  // Comparison is by position, so lists with the same tags in a different order are unequal.
  for (size_t i = 0; i < v_.size(); ++i) {
    if (v_[i].Key.view() != other.v_[i].Key.view() || v_[i].Value.view() != other.v_[i].Value.view()) {
      return false;
    }
  }
  return true;
}

std::string Tags::String() const {
  std::string s = "[";
  for (size_t i = 0; i < v_.size(); ++i) {
    if (i > 0) s += ' ';
    s += v_[i].String();
  }
  s += ']';
  return s;
}

std::string Tags::HashKey() const { return AppendHashKey(std::string()); }

std::string Tags::AppendHashKey(std::string dst) const {
  if (v_.empty()) return dst;
  // Escaped tags are written straight into dst, so no scratch copies are
  // needed; the room counts every tag, also those skipped for an empty value.
  size_t room = 0;
  for (const Tag& t : v_) room += EscapedTagSize(t.Key) + EscapedTagSize(t.Value) + 3;
  if (dst.capacity() - dst.size() < room) dst.reserve(dst.size() + room);
  for (const Tag& t : v_) {
    // An empty value counts as no tag, so a list with such a tag gives the same key as one without
    // it.
    if (t.Value.empty()) continue;
    dst += ',';
    AppendEscapedTag(&dst, t.Key);
    dst += '=';
    AppendEscapedTag(&dst, t.Value);
  }
  return dst;
}

}  // namespace vorn::models
