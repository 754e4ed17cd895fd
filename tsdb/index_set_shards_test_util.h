// The fixture of the index-set tests: a series file with the fake indexes of
// some shards, readers of streams and answers, and a model of the rules by
// which a WHERE condition selects a series.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "query/executor.h"
#include "tsdb/index_set.h"
#include "tsdb/index_set_test_util.h"
#include "tsdb/series_test_util.h"
#include "vornql/parser.h"

namespace vorn::tsdb::testutil {

using models::Tag;
using models::Tags;

// A reader that may not see the series whose tag host has one of the denied
// values; it counts the questions asked.
class DenyHosts final : public query::FineAuthorizer {
 public:
  explicit DenyHosts(std::set<std::string> hosts) : hosts_(std::move(hosts)) {}
  bool AuthorizeSeriesRead(std::string_view database, std::string_view, const models::Tags& tags) const override {
    ++asked;
    EXPECT_EQ(database, "db0");
    return hosts_.count(tags.GetString("host")) == 0;
  }
  bool AuthorizeSeriesWrite(std::string_view, std::string_view, const models::Tags&) const override { return false; }
  bool IsOpen() const override { return false; }
  mutable int asked = 0;

 private:
  std::set<std::string> hosts_;
};

inline vornql::ExprPtr Parse(const std::string& text) {
  if (text.empty()) return nullptr;
  auto e = vornql::ParseExpr(text);
  EXPECT_TRUE(e.has_value()) << text << ": " << (e ? "" : e.error().message());
  return e ? *e : nullptr;
}

// Tags from "k=v,k=v" text, owning their bytes.
inline Tags TagsOf(const std::string& text) {
  Tags t;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    const std::string kv = text.substr(start, end - start);
    const size_t eq = kv.find('=');
    t.SetString(kv.substr(0, eq), kv.substr(eq + 1));
    start = end + 1;
  }
  return t;
}

// A series file with the indexes of some shards.
class Shards {
 public:
  // n indexes, all set-backed or all plain, the first with a field set
  // holding cpu's field usage.
  explicit Shards(int n, bool setBacked = true) {
    EXPECT_TRUE(sfile_.Open().ok());
    fields_ = std::make_shared<MeasurementFieldSet>(dir_.Join("fields.idx"));
    EXPECT_TRUE(fields_->CreateFieldsIfNotExists("cpu")->CreateFieldIfNotExists("usage", vornql::DataType::Float).ok());
    for (int i = 0; i < n; ++i) {
      indexes_.push_back(std::make_unique<FakeIndex>("db0", setBacked, i == 0 ? fields_ : nullptr));
    }
  }

  // Creates the series and records it in the indexes of the mask (bit i:
  // index i; all when 0).
  uint64_t Add(const std::string& name, const std::string& tags, unsigned mask = 0) {
    return AddBatch({name}, {tags}, mask)[0];
  }
  // The series names[i] with tags[i], made in one batch.
  std::vector<uint64_t> AddBatch(const std::vector<std::string>& names, const std::vector<std::string>& tags,
                                 unsigned mask = 0) {
    std::vector<std::string_view> n(names.begin(), names.end());
    std::vector<Tags> t;
    for (const std::string& text : tags) t.push_back(TagsOf(text));
    auto ids = sfile_.CreateSeriesListIfNotExists(n, t);
    EXPECT_TRUE(ids.has_value());
    if (!ids) return std::vector<uint64_t>(names.size());
    for (size_t k = 0; k < names.size(); ++k) {
      const uint64_t id = (*ids)[k];
      for (size_t i = 0; i < indexes_.size(); ++i) {
        if (mask == 0 || (mask & (1u << i))) indexes_[i]->Add(id, names[k], t[k]);
      }
      keys_[id] = tags[k].empty() ? names[k] : names[k] + "," + tags[k];
    }
    return *ids;
  }
  void Delete(uint64_t id) { EXPECT_TRUE(sfile_.DeleteSeriesID(id).ok()); }

  IndexSet Set() {
    IndexSet s;
    for (auto& idx : indexes_) s.Indexes.push_back(idx.get());
    s.SeriesFile = &sfile_;
    return s;
  }
  FakeIndex& Index(size_t i) { return *indexes_[i]; }
  SeriesFile& File() { return sfile_; }
  const std::string& Key(uint64_t id) { return keys_[id]; }

  // The stream as "key" or "key {carried}" per element, checking that the
  // IDs ascend, then closes it.
  std::vector<std::string> Read(Result<SeriesIDIteratorPtr> itr) {
    std::vector<std::string> out;
    EXPECT_TRUE(itr.has_value()) << (itr ? "" : itr.error().message());
    if (!itr || *itr == nullptr) return out;
    uint64_t last = 0;
    for (;;) {
      auto e = (*itr)->Next();
      EXPECT_TRUE(e.has_value());
      if (!e || e->SeriesID == 0) break;
      EXPECT_GT(e->SeriesID, last);
      last = e->SeriesID;
      out.push_back(Key(e->SeriesID) + (e->Expr ? " {" + e->Expr->String() + "}" : ""));
    }
    EXPECT_TRUE((*itr)->Close().ok());
    return out;
  }

  // The same entries in the order of their IDs.
  std::vector<std::string> InIDOrder(std::vector<std::string> entries) {
    std::map<uint64_t, std::string> byID;
    for (const std::string& e : entries) {
      const std::string key = e.substr(0, e.find(' '));
      for (const auto& [id, k] : keys_) {
        if (k == key) byID[id] = e;
      }
    }
    std::vector<std::string> out;
    for (auto& [id, e] : byID) out.push_back(e);
    EXPECT_EQ(out.size(), entries.size()) << "unknown key among the expected entries";
    return out;
  }

 private:
  TempDir dir_;
  // On the heap, also when the shards are a local variable: ThreadSanitizer
  // never sees a mutex of the standard library destroyed, and would take the
  // series file's for that of an earlier test's object at the same address.
  std::unique_ptr<SeriesFile> sfileOwned_ = std::make_unique<SeriesFile>(dir_.Join("_series"));
  SeriesFile& sfile_ = *sfileOwned_;
  std::shared_ptr<MeasurementFieldSet> fields_;
  std::vector<std::unique_ptr<FakeIndex>> indexes_;
  std::map<uint64_t, std::string> keys_;
};

// True when the answer is want, without an error.
inline bool Answers(const Result<bool>& r, bool want) { return r.has_value() && *r == want; }

// True for a stream of none without an error.
inline bool IsNone(const Result<SeriesIDIteratorPtr>& itr) { return itr.has_value() && *itr == nullptr; }

template <typename Itr>
std::vector<std::string> Names(Result<std::unique_ptr<Itr>> itr) {
  std::vector<std::string> out;
  EXPECT_TRUE(itr.has_value());
  if (!itr || *itr == nullptr) return out;
  for (;;) {
    auto v = (*itr)->Next();
    EXPECT_TRUE(v.has_value());
    if (!v || !*v) break;
    out.emplace_back(**v);
  }
  EXPECT_TRUE((*itr)->Close().ok());
  return out;
}

// ---- A model of the condition rules, series by series ------------------------------

// Whether the condition selects the series and, when it does, the condition
// it carries ("" for none).
inline std::optional<std::string> ModelSelect(const vornql::Expr* e, std::string_view name, const Tags& tags,
                                       const std::set<std::string>& fields) {
  using vornql::Token;
  using vornql::DataType;
  if (const auto* p = vornql::As<vornql::ParenExpr>(e)) return ModelSelect(p->Expr.get(), name, tags, fields);
  if (const auto* b = vornql::As<vornql::BooleanLiteral>(e)) {
    return b->Val ? std::optional<std::string>("") : std::nullopt;
  }
  const auto* n = vornql::As<vornql::BinaryExpr>(e);
  if (n == nullptr) return std::nullopt;
  if (n->Op == Token::AND || n->Op == Token::OR) {
    auto l = ModelSelect(n->LHS.get(), name, tags, fields);
    auto r = ModelSelect(n->RHS.get(), name, tags, fields);
    if (n->Op == Token::AND) {
      if (!l || !r) return std::nullopt;
      if (l->empty() || *l == "true") return r->empty() ? *l : *r;
      if (r->empty() || *r == "true") return *l;
      return *l + " AND " + *r;
    }
    if (!l || !r) return l ? l : r;
    if (l->empty() || r->empty()) return std::string();
    if (*l == "true" || *r == "true") return std::string("true");
    return *l + " OR " + *r;
  }
  const std::string carried = n->String();
  if (vornql::IsA<vornql::BinaryExpr>(n->LHS.get()) || vornql::IsA<vornql::BinaryExpr>(n->RHS.get())) return carried;
  const auto* key = vornql::As<vornql::VarRef>(n->LHS.get());
  const vornql::Expr* value = n->RHS.get();
  if (key == nullptr) {
    key = vornql::As<vornql::VarRef>(n->RHS.get());
    value = n->LHS.get();
  }
  if (key == nullptr) return carried;
  auto isField = [&](const vornql::VarRef* r) {
    return r->Val != "_name" && ((r->Type == DataType::Unknown && fields.count(r->Val) > 0) ||
                                 (r->Type != DataType::Tag && r->Type != DataType::Unknown));
  };
  if (isField(key)) return carried;
  const auto* ref = vornql::As<vornql::VarRef>(value);
  if (ref != nullptr && (isField(ref) || (ref->Val != "_name" && key->Type == DataType::AnyField))) return carried;
  const std::string have = tags.GetString(key->Val);
  if (const auto* s = vornql::As<vornql::StringLiteral>(value)) {
    if (key->Val == "_name") {
      const bool sel = (n->Op == Token::EQ && s->Val == name) || (n->Op == Token::NEQ && s->Val != name);
      return sel ? std::optional<std::string>("") : std::nullopt;
    }
    const bool sel = n->Op == Token::EQ ? have == s->Val : have != s->Val;
    return sel ? std::optional<std::string>("") : std::nullopt;
  }
  if (const auto* r = vornql::As<vornql::RegexLiteral>(value)) {
    if (key->Val == "_name") {
      const bool m = vornql::MatchString(*r->Val, name);
      const bool sel = (n->Op == Token::EQREGEX && m) || (n->Op == Token::NEQREGEX && !m);
      return sel ? std::optional<std::string>("true") : std::nullopt;
    }
    const bool m = vornql::MatchString(*r->Val, have);
    return (n->Op == Token::EQREGEX ? m : !m) ? std::optional<std::string>("") : std::nullopt;
  }
  if (ref != nullptr) {
    const bool a = !have.empty(), b = !tags.GetString(ref->Val).empty();
    const bool sel = n->Op == Token::EQ ? a && b : a && !b;
    return sel ? std::optional<std::string>("") : std::nullopt;
  }
  return carried;
}

}  // namespace vorn::tsdb::testutil
