#include "query/point.h"

#include <algorithm>

namespace vorn::query {

namespace {

std::vector<std::string_view> sortedKeys(const Tags::Map& m) {
  std::vector<std::string_view> keys;
  keys.reserve(m.size());
  for (const auto& [k, v] : m) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace

std::string encodeTags(const Tags::Map& m) {
  if (m.empty()) return {};
  const std::vector<std::string_view> keys = sortedKeys(m);
  size_t n = 2 * m.size() - 1;
  for (const auto& [k, v] : m) n += k.size() + v.size();
  std::string out;
  out.reserve(n);
  for (std::string_view k : keys) {
    out.append(k);
    out.push_back('\0');
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    out.append(m.find(keys[i])->second);
    if (i + 1 < keys.size()) out.push_back('\0');
  }
  return out;
}

Tags NewTags(Tags::Map m) {
  Tags t;
  if (m.empty()) return t;
  std::string id = encodeTags(m);
  t.rep_ = std::make_shared<const Tags::Rep>(Tags::Rep{std::move(id), std::move(m)});
  return t;
}

bool Tags::Equals(const Tags* a, const Tags* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->Equal(*b);
}

namespace {

// The keys (first) or the values (second) of m, sorted by bytes.
template <auto Member>
std::vector<std::string> sortedMembers(const Tags::Map* m) {
  std::vector<std::string> out;
  if (m == nullptr) return out;
  out.reserve(m->size());
  for (const auto& kv : *m) out.push_back(kv.*Member);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::vector<std::string> Tags::Keys() const { return sortedMembers<&Map::value_type::first>(KeyValues()); }

std::vector<std::string> Tags::Values() const { return sortedMembers<&Map::value_type::second>(KeyValues()); }

std::string_view Tags::Value(std::string_view k) const {
  if (!rep_) return {};
  auto it = rep_->m.find(k);
  return it == rep_->m.end() ? std::string_view() : std::string_view(it->second);
}

namespace {

// True when no key is listed twice. Key lists are the few grouping keys of
// a query, so pairs are compared directly.
bool distinct(std::span<const std::string> keys) {
  for (size_t i = 1; i < keys.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (keys[i] == keys[j]) return false;
    }
  }
  return true;
}

}  // namespace

Tags Tags::Subset(std::span<const std::string> keys) const {
  if (keys.empty()) return Tags();
  const Map* m = KeyValues();
  // The keys are exactly the map's keys: as many, all present, none twice
  // (a repeated key would leave one of the map's keys out).
  if (m != nullptr && m->size() == keys.size() &&
      std::all_of(keys.begin(), keys.end(), [m](const std::string& k) { return m->contains(k); }) &&
      distinct(keys)) {
    return *this;
  }
  Map out(keys.size());
  for (const std::string& k : keys) out.try_emplace(k, Value(k));
  return NewTags(std::move(out));
}

}  // namespace vorn::query
