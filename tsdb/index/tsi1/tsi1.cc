#include "tsdb/index/tsi1/tsi1.h"

#include <optional>

#include "pkg/errors/panic.h"

namespace vorn::tsi1 {

namespace {

// The merged elements: the elements of one name from every source that
// holds it, newest first. An empty list (never produced by a merge) has no
// name and is not deleted.
class measurementMergeElem final : public MeasurementElem {
 public:
  std::vector<const MeasurementElem*> elems;
  bool Deleted() const override { return !elems.empty() && elems.front()->Deleted(); }
  std::string_view Name() const override { return elems.empty() ? std::string_view() : elems.front()->Name(); }
};

class tagValueMergeElem final : public TagValueElem {
 public:
  std::vector<const TagValueElem*> elems;
  bool Deleted() const override { return !elems.empty() && elems.front()->Deleted(); }
  std::string_view Value() const override { return elems.empty() ? std::string_view() : elems.front()->Value(); }
};

class tagKeyMergeElem final : public TagKeyElem {
 public:
  std::vector<const TagKeyElem*> elems;
  bool Deleted() const override { return !elems.empty() && elems.front()->Deleted(); }
  std::string_view Key() const override { return elems.empty() ? std::string_view() : elems.front()->Key(); }

  // The values of every source down to the newest one that deleted the key:
  // a tombstone hides what older files list under the key, while the values
  // listed with the tombstone itself still count.
  std::unique_ptr<tsi1::TagValueIterator> TagValueIterator() const override {
    if (elems.empty()) return nullptr;
    std::vector<std::unique_ptr<tsi1::TagValueIterator>> itrs;
    itrs.reserve(elems.size());
    for (const TagKeyElem* e : elems) {
      if (auto itr = e->TagValueIterator()) itrs.push_back(std::move(itr));
      if (e->Deleted()) break;
    }
    return MergeTagValueIterators(std::move(itrs));
  }
};

struct MeasurementKind {
  using Iterator = MeasurementIterator;
  using Elem = MeasurementElem;
  using MergeElem = measurementMergeElem;
  static std::string_view NameOf(const Elem* e) { return e->Name(); }
};
struct TagKeyKind {
  using Iterator = TagKeyIterator;
  using Elem = TagKeyElem;
  using MergeElem = tagKeyMergeElem;
  static std::string_view NameOf(const Elem* e) { return e->Key(); }
};
struct TagValueKind {
  using Iterator = TagValueIterator;
  using Elem = TagValueElem;
  using MergeElem = tagValueMergeElem;
  static std::string_view NameOf(const Elem* e) { return e->Value(); }
};

// One pending element per source; a source is advanced only once its
// pending element has been taken, so the element stays valid while it
// waits. Sources that ended are asked again on every step.
template <typename Kind>
class mergeIterator final : public Kind::Iterator {
 public:
  using Elem = typename Kind::Elem;

  explicit mergeIterator(std::vector<std::unique_ptr<typename Kind::Iterator>> itrs)
      : itrs_(std::move(itrs)), buf_(itrs_.size(), nullptr) {
    e_.elems.reserve(itrs_.size());
  }

  const Elem* Next() override {
    if (err_) return nullptr;
    std::optional<std::string_view> name;
    for (size_t i = 0; i < itrs_.size(); ++i) {
      if (buf_[i] == nullptr) {
        buf_[i] = itrs_[i]->Next();
        if (buf_[i] == nullptr) {
          // A source that could not go on leaves the merge without its
          // elements from there: the merge ends as well.
          if ((err_ = itrs_[i]->Err())) return nullptr;
          continue;
        }
      }
      std::string_view n = Kind::NameOf(buf_[i]);
      if (!name || n < *name) name = n;
    }
    if (!name) return nullptr;
    // The chosen name views a pending element; it stays valid until that
    // element's source is advanced, which happens on the next step.
    const std::string_view chosen = *name;
    e_.elems.clear();
    for (size_t i = 0; i < itrs_.size(); ++i) {
      if (buf_[i] != nullptr && Kind::NameOf(buf_[i]) == chosen) {
        e_.elems.push_back(buf_[i]);
        buf_[i] = nullptr;
      }
    }
    return &e_;
  }

  Error Err() const override { return err_; }

 private:
  std::vector<std::unique_ptr<typename Kind::Iterator>> itrs_;
  std::vector<const Elem*> buf_;
  typename Kind::MergeElem e_;
  Error err_;
};

template <typename Kind>
std::unique_ptr<typename Kind::Iterator> Merge(std::vector<std::unique_ptr<typename Kind::Iterator>> itrs) {
  if (itrs.empty()) return nullptr;
  return std::make_unique<mergeIterator<Kind>>(std::move(itrs));
}

}  // namespace

std::unique_ptr<MeasurementIterator> MergeMeasurementIterators(std::vector<std::unique_ptr<MeasurementIterator>> itrs) {
  return Merge<MeasurementKind>(std::move(itrs));
}

std::unique_ptr<TagKeyIterator> MergeTagKeyIterators(std::vector<std::unique_ptr<TagKeyIterator>> itrs) {
  return Merge<TagKeyKind>(std::move(itrs));
}

std::unique_ptr<TagValueIterator> MergeTagValueIterators(std::vector<std::unique_ptr<TagValueIterator>> itrs) {
  return Merge<TagValueKind>(std::move(itrs));
}

namespace {
// The name of the first live element of itr; none at the end, and the
// iterator's error when it stopped short.
template <typename Itr, typename NameOf>
Result<std::optional<std::string_view>> NextLive(Itr& itr, NameOf nameOf) {
  while (const auto* e = itr.Next()) {
    if (!e->Deleted()) return nameOf(e);
  }
  if (Error err = itr.Err()) return Fail(err);
  return std::nullopt;
}
}  // namespace

Result<std::optional<std::string_view>> tsdbMeasurementIteratorAdapter::Next() {
  return NextLive(*itr_, [](const MeasurementElem* e) { return e->Name(); });
}

Result<std::optional<std::string_view>> tsdbTagKeyIteratorAdapter::Next() {
  return NextLive(*itr_, [](const TagKeyElem* e) { return e->Key(); });
}

Result<std::optional<std::string_view>> tsdbTagValueIteratorAdapter::Next() {
  return NextLive(*itr_, [](const TagValueElem* e) { return e->Value(); });
}

std::unique_ptr<tsdb::MeasurementIterator> NewTSDBMeasurementIteratorAdapter(
    std::unique_ptr<tsi1::MeasurementIterator> itr) {
  return std::make_unique<tsdbMeasurementIteratorAdapter>(std::move(itr));
}

std::unique_ptr<tsdb::TagKeyIterator> NewTSDBTagKeyIteratorAdapter(std::unique_ptr<tsi1::TagKeyIterator> itr) {
  return std::make_unique<tsdbTagKeyIteratorAdapter>(std::move(itr));
}

std::unique_ptr<tsdb::TagValueIterator> NewTSDBTagValueIteratorAdapter(std::unique_ptr<tsi1::TagValueIterator> itr) {
  return std::make_unique<tsdbTagValueIteratorAdapter>(std::move(itr));
}

std::unique_ptr<hll::Plus> NewSketch() {
  auto s = hll::NewPlus(16);
  if (!s) Panic("tsi1: new sketch: " + s.error().message());
  return std::make_unique<hll::Plus>(std::move(*s));
}

std::vector<int64_t> Files::IDs() const {
  std::vector<int64_t> ids;
  ids.reserve(size());
  for (const auto& f : *this) ids.push_back(f->ID());
  return ids;
}

void Files::Retain() const {
  for (const auto& f : *this) f->Retain();
}

void Files::Release() const {
  for (const auto& f : *this) f->Release();
}

}  // namespace vorn::tsi1
