/*
 * Combines streams of series IDs and of names: merging, intersecting, uniting, subtracting,
 * filtering and attaching conditions. Streams are pulled through Next, where an ID of 0 or an
 * empty optional marks the end, and the streaming combinators need ascending inputs because they
 * compare one pending element per input. When the series ID inputs are backed by sets, the
 * factories compute the result on the sets at once and keep the old streams just to close them.
 * Factories take over their inputs, and a null stream stands for an empty one.
 */
#include "tsdb/index.h"

#include <fmt/format.h>

#include "roaring/bitmap.h"
#include "tsdb/series_file.h"
#include "tsdb/series_set.h"
#include "tsdb/series_key.h"
#include "vornql/reduce.h"

namespace vorn::tsdb {

namespace {

// The folded combination of two conditions, with one outer pair of
// parentheses taken off.
vornql::ExprPtr combineConditions(vornql::Token op, vornql::ExprPtr lhs, vornql::ExprPtr rhs) {
  vornql::ExprPtr e =
      vornql::Reduce(std::make_shared<vornql::BinaryExpr>(op, std::move(lhs), std::move(rhs)), nullptr);
  // The inner expression is a shared pointer copied out before e goes away, so it outlives the
  // parentheses. A reduced (a = 1 AND b = 2) comes back as a = 1 AND b = 2.
  if (const auto* p = vornql::As<vornql::ParenExpr>(e.get())) return p->Expr;
  return e;
}

// Closes an owned input once; later calls do nothing.
template <typename T>
Error closeInput(std::unique_ptr<T>& itr) {
  if (itr == nullptr) return Error();
  // The input is dropped even when Close fails, so its error is reported once and later calls see
  // a null input, which reads as ended.
  Error err = itr->Close();
  itr.reset();
  return err;
}

// Pulls the next element of an input into an empty slot. A closed input
// (null) has ended.
Error fill(SeriesIDIteratorPtr& itr, SeriesIDElem* slot) {
  // A slot with a nonzero ID is still pending and is left alone, so nothing is lost when another
  // input fails and Next is called again. An input that has ended is asked again on later calls
  // and has to keep answering 0.
  if (slot->SeriesID != 0 || itr == nullptr) return Error();
  auto e = itr->Next();
  if (!e) return e.error();
  *slot = std::move(*e);
  return Error();
}

void clear(SeriesIDElem* slot) {
  slot->SeriesID = 0;
  slot->Expr.reset();
}

// ---- Filter and adapters ----------------------------------------------------

class filterUndeletedSeriesIDIterator final : public SeriesIDIterator {
 public:
  filterUndeletedSeriesIDIterator(const SeriesFile* sfile, SeriesIDIteratorPtr itr)
      : sfile_(sfile), itr_(std::move(itr)) {}

  Result<SeriesIDElem> Next() override {
    if (itr_ == nullptr) return SeriesIDElem{};
    for (;;) {
      auto e = itr_->Next();
      // An error and the end both go out as they are. The end is tested before IsDeleted because 0
      // is no series ID.
      if (!e || e->SeriesID == 0) return e;
      if (sfile_->IsDeleted(e->SeriesID)) continue;
      return e;
    }
  }
  Error Close() override { return closeInput(itr_); }

 private:
  // Borrowed, so the series file has to outlive the stream.
  const SeriesFile* sfile_;
  SeriesIDIteratorPtr itr_;
};

class seriesIDExprIterator final : public SeriesIDIterator {
 public:
  seriesIDExprIterator(SeriesIDIteratorPtr itr, vornql::ExprPtr expr) : itr_(std::move(itr)), expr_(std::move(expr)) {}

  Result<SeriesIDElem> Next() override {
    if (itr_ == nullptr) return SeriesIDElem{};
    auto e = itr_->Next();
    if (!e) return e;
    if (e->SeriesID == 0) return SeriesIDElem{};
    // The stream's own condition replaces whatever the input attached, and the elements share the
    // one expression.
    return SeriesIDElem{e->SeriesID, expr_};
  }
  Error Close() override { return closeInput(itr_); }

 private:
  SeriesIDIteratorPtr itr_;
  vornql::ExprPtr expr_;
};

class seriesElemAdapter final : public SeriesElem {
 public:
  std::string_view Name() const override { return name; }
  const models::Tags& Tags() const override { return tags; }
  bool Deleted() const override { return deleted; }
  vornql::ExprPtr Expr() const override { return expr; }

  std::string_view name;
  models::Tags tags;
  bool deleted = false;
  vornql::ExprPtr expr;
};

class seriesIteratorAdapter final : public SeriesIterator {
 public:
  seriesIteratorAdapter(const SeriesFile* sfile, SeriesIDIteratorPtr itr) : sfile_(sfile), itr_(std::move(itr)) {}

  // Deleted series are passed on with their flag set, while IDs without a key are skipped. One
  // element is reused, so the returned pointer holds its values until the next call; a null
  // pointer is the end.
  Result<const SeriesElem*> Next() override {
    if (itr_ == nullptr) return nullptr;
    for (;;) {
      auto e = itr_->Next();
      if (!e) return Fail(e.error());
      if (e->SeriesID == 0) return nullptr;
      std::string_view key = sfile_->SeriesKey(e->SeriesID);
      if (key.empty()) continue;
      auto parsed = ParseSeriesKey(key);
      if (!parsed) return Fail(Wrapf(parsed.error(), "series {}", e->SeriesID));
      elem_.name = parsed->first;
      elem_.tags = std::move(parsed->second);
      elem_.deleted = sfile_->IsDeleted(e->SeriesID);
      elem_.expr = std::move(e->Expr);
      return &elem_;
    }
  }
  Error Close() override { return closeInput(itr_); }

 private:
  const SeriesFile* sfile_;
  SeriesIDIteratorPtr itr_;
  seriesElemAdapter elem_;
};

// ---- Streaming combinators ----------------------------------------------------

class seriesIDMergeIterator final : public SeriesIDIterator {
 public:
  // buf_ is declared before itrs_ and so is initialised first; it must read the size before the
  // list is moved away.
  explicit seriesIDMergeIterator(SeriesIDIterators itrs) : buf_(itrs.size()), itrs_(std::move(itrs)) {}

  // Returns the smallest pending ID once. Inputs 1, 4 and 1, 3 fill the slots with 1 and 1; 1 goes
  // out and both are cleared, then 4 and 3 are pending and 3 wins, then 4. On equal IDs the
  // earliest input's element is returned and the conditions of the others are dropped.
  Result<SeriesIDElem> Next() override {
    SeriesIDElem* cand = nullptr;
    for (size_t i = 0; i < itrs_.size(); ++i) {
      if (Error err = fill(itrs_[i], &buf_[i])) return Fail(err);
      if (buf_[i].SeriesID == 0) continue;
      if (cand == nullptr || buf_[i].SeriesID < cand->SeriesID) cand = &buf_[i];
    }
    if (cand == nullptr) return SeriesIDElem{};
    SeriesIDElem out = std::move(*cand);
    clear(cand);
    for (auto& slot : buf_) {
      if (slot.SeriesID == out.SeriesID) clear(&slot);
    }
    return out;
  }
  Error Close() override { return itrs_.Close(); }

 private:
  std::vector<SeriesIDElem> buf_;
  SeriesIDIterators itrs_;
};

// The two-input combinators: buffers and closing.
class seriesIDPairIterator : public SeriesIDIterator {
 public:
  seriesIDPairIterator(SeriesIDIteratorPtr left, SeriesIDIteratorPtr right)
      : left_(std::move(left)), right_(std::move(right)) {}

  // The left input's failure, else the right's.
  Error Close() override {
    // Both inputs are closed before either error is looked at, so a failure on the left does not
    // leave the right one open.
    Error l = closeInput(left_);
    Error r = closeInput(right_);
    return l ? l : r;
  }

 protected:
  Error fillBoth() {
    VORN_RETURN_IF_ERROR(fill(left_, &buf_[0]));
    return fill(right_, &buf_[1]);
  }

  SeriesIDElem buf_[2];
  SeriesIDIteratorPtr left_;
  SeriesIDIteratorPtr right_;
};

class seriesIDIntersectIterator final : public seriesIDPairIterator {
 public:
  using seriesIDPairIterator::seriesIDPairIterator;

  // The smaller ID is dropped and its side refilled until both match. Left 1, 3, 5 and right 3, 4,
  // 5 drop 1, return 3, drop 4 and return 5. The stream is over as soon as one side is.
  Result<SeriesIDElem> Next() override {
    for (;;) {
      if (Error err = fillBoth()) return Fail(err);
      SeriesIDElem& l = buf_[0];
      SeriesIDElem& r = buf_[1];
      if (l.SeriesID == 0 || r.SeriesID == 0) return SeriesIDElem{};
      if (l.SeriesID < r.SeriesID) {
        clear(&l);
        continue;
      }
      if (l.SeriesID > r.SeriesID) {
        clear(&r);
        continue;
      }
      SeriesIDElem out{l.SeriesID, nullptr};
      // A missing condition means the series matches without one, so the other side's condition
      // alone decides; with none on either side the result has none.
      if (l.Expr && r.Expr) {
        out.Expr = combineConditions(vornql::Token::AND, l.Expr, r.Expr);
      } else {
        out.Expr = l.Expr ? l.Expr : r.Expr;
      }
      clear(&l);
      clear(&r);
      return out;
    }
  }
};

class seriesIDUnionIterator final : public seriesIDPairIterator {
 public:
  using seriesIDPairIterator::seriesIDPairIterator;

  Result<SeriesIDElem> Next() override {
    if (Error err = fillBoth()) return Fail(err);
    SeriesIDElem& l = buf_[0];
    SeriesIDElem& r = buf_[1];
    if (l.SeriesID == 0 && r.SeriesID == 0) return SeriesIDElem{};
    if (r.SeriesID == 0 || (l.SeriesID != 0 && l.SeriesID < r.SeriesID)) return std::exchange(l, SeriesIDElem{});
    if (l.SeriesID == 0 || r.SeriesID < l.SeriesID) return std::exchange(r, SeriesIDElem{});
    SeriesIDElem out{l.SeriesID, nullptr};
    // The OR is needed just when both sides have a condition. If one has none, that side matches
    // the series outright and the result stays without a condition.
    if (l.Expr && r.Expr) out.Expr = combineConditions(vornql::Token::OR, l.Expr, r.Expr);
    clear(&l);
    clear(&r);
    return out;
  }
};

class seriesIDDifferenceIterator final : public seriesIDPairIterator {
 public:
  using seriesIDPairIterator::seriesIDPairIterator;

  // Left 1, 2, 3 minus right 2 returns 1, drops both 2s and returns 3. Matching IDs cancel
  // whatever their conditions are, and once the right side has ended the rest of the left passes
  // through.
  Result<SeriesIDElem> Next() override {
    for (;;) {
      if (Error err = fillBoth()) return Fail(err);
      SeriesIDElem& l = buf_[0];
      SeriesIDElem& r = buf_[1];
      if (l.SeriesID == 0) return SeriesIDElem{};
      if (r.SeriesID == 0 || l.SeriesID < r.SeriesID) return std::exchange(l, SeriesIDElem{});
      if (l.SeriesID > r.SeriesID) {
        clear(&r);
        continue;
      }
      clear(&l);
      clear(&r);
    }
  }
};

// ---- Name merge ---------------------------------------------------------------

template <typename Kind>
class nameMergeIterator final : public NameIterator<Kind> {
 public:
  explicit nameMergeIterator(IteratorList<NameIterator<Kind>> itrs) : buf_(itrs.size()), itrs_(std::move(itrs)) {}

  // An unset slot means empty or ended, so a name of length zero is still a name. Equal names are
  // returned once.
  Result<std::optional<std::string_view>> Next() override {
    std::optional<std::string_view>* cand = nullptr;
    for (size_t i = 0; i < itrs_.size(); ++i) {
      if (!buf_[i] && itrs_[i] != nullptr) {
        auto v = itrs_[i]->Next();
        if (!v) return v;
        buf_[i] = *v;
      }
      if (!buf_[i]) continue;
      if (cand == nullptr || *buf_[i] < **cand) cand = &buf_[i];
    }
    if (cand == nullptr) return std::nullopt;
    // The view is copied before the loop resets the slot that cand points to. Its characters
    // belong to an input, and no input is advanced before the next call.
    const std::string_view out = **cand;
    for (auto& slot : buf_) {
      if (slot && *slot == out) slot.reset();
    }
    return out;
  }
  Error Close() override { return itrs_.Close(); }

 private:
  std::vector<std::optional<std::string_view>> buf_;
  IteratorList<NameIterator<Kind>> itrs_;
};

// ---- Set streams ------------------------------------------------------------------

// The members of a set. The walk reads the set without its lock.
class seriesIDSetIterator final : public SeriesIDSetIterator {
 public:
  // itr_ is made from the member, as the parameter has been moved from by then; ss_ must therefore
  // stay declared before itr_.
  seriesIDSetIterator(std::shared_ptr<tsdb::SeriesIDSet> ss, std::unique_ptr<Closer> closer)
      : ss_(std::move(ss)), itr_(ss_->Iterator()), closer_(std::move(closer)) {}

  Result<SeriesIDElem> Next() override {
    if (!itr_->HasNext()) return SeriesIDElem{};
    return SeriesIDElem{uint64_t(itr_->Next()), nullptr};
  }
  Error Close() override { return closeInput(closer_); }
  // Gives the whole set wherever the walk stands. The type is written tsdb::SeriesIDSet because
  // this method hides the plain name inside the class.
  std::shared_ptr<tsdb::SeriesIDSet> SeriesIDSet() const override { return ss_; }

 private:
  std::shared_ptr<tsdb::SeriesIDSet> ss_;
  std::unique_ptr<roaring::IntIterable> itr_;
  std::unique_ptr<Closer> closer_;
};

// A new set holding the union of the sets.
std::shared_ptr<SeriesIDSet> unionOf(const std::vector<std::shared_ptr<SeriesIDSet>>& sets) {
  auto ss = NewSeriesIDSet();
  std::vector<const SeriesIDSet*> others;
  others.reserve(sets.size());
  for (const auto& s : sets) others.push_back(s.get());
  ss->Merge(others);
  return ss;
}

std::shared_ptr<SeriesIDSet> intersectionOf(const SeriesIDSet& a, const SeriesIDSet& b) { return a.And(b); }

std::shared_ptr<SeriesIDSet> differenceOf(const SeriesIDSet& a, const SeriesIDSet& b) { return a.AndNot(b); }

// The sets of two set streams, and the streams themselves as the closer of
// the stream that replaces them.
struct setStreams {
  std::shared_ptr<SeriesIDSet> left;
  std::shared_ptr<SeriesIDSet> right;
  std::unique_ptr<Closer> closer;
};

// Takes both inputs over when both are set streams; else leaves them.
std::optional<setStreams> setPair(SeriesIDIteratorPtr& itr0, SeriesIDIteratorPtr& itr1) {
  // Both are tested before either is released, so a mixed pair is left whole for the streaming
  // form. The callers have ruled out null inputs.
  if (AsSeriesIDSetIterator(itr0.get()) == nullptr || AsSeriesIDSetIterator(itr1.get()) == nullptr) {
    return std::nullopt;
  }
  auto list = std::make_unique<SeriesIDSetIterators>();
  list->push_back(std::unique_ptr<SeriesIDSetIterator>(static_cast<SeriesIDSetIterator*>(itr0.release())));
  list->push_back(std::unique_ptr<SeriesIDSetIterator>(static_cast<SeriesIDSetIterator*>(itr1.release())));
  setStreams out{(*list)[0]->SeriesIDSet(), (*list)[1]->SeriesIDSet(), nullptr};
  out.closer = std::move(list);
  return out;
}

}  // namespace

// ---- Simple streams -------------------------------------------------------------

Result<SeriesIDElem> SeriesIDSliceIterator::Next() {
  if (pos_ >= ids_.size()) return SeriesIDElem{};
  return SeriesIDElem{ids_[pos_++], nullptr};
}

std::shared_ptr<SeriesIDSet> SeriesIDSliceIterator::SeriesIDSet() const {
  auto ss = NewSeriesIDSet();
  // Starts at pos_, so IDs already returned are left out: 2, 5, 9 after one Next gives a set of 5
  // and 9.
  for (size_t i = pos_; i < ids_.size(); ++i) ss->Add(ids_[i]);
  return ss;
}

std::unique_ptr<SeriesIDSliceIterator> NewSeriesIDSliceIterator(std::vector<uint64_t> ids) {
  return std::make_unique<SeriesIDSliceIterator>(std::move(ids));
}

std::unique_ptr<SeriesIDSetIterator> NewSeriesIDSetIterator(std::shared_ptr<SeriesIDSet> ss) {
  return NewSeriesIDSetIteratorWithCloser(std::move(ss), nullptr);
}

std::unique_ptr<SeriesIDSetIterator> NewSeriesIDSetIteratorWithCloser(std::shared_ptr<SeriesIDSet> ss,
                                                                      std::unique_ptr<Closer> closer) {
  if (ss == nullptr) return nullptr;
  return std::make_unique<seriesIDSetIterator>(std::move(ss), std::move(closer));
}

std::optional<SeriesIDSetIterators> NewSeriesIDSetIterators(SeriesIDIterators& itrs) {
  if (itrs.empty()) return std::nullopt;
  // The list is checked in full before the first release, so a refusal leaves the caller's streams
  // intact.
  for (const auto& itr : itrs) {
    if (AsSeriesIDSetIterator(itr.get()) == nullptr) return std::nullopt;
  }
  SeriesIDSetIterators out;
  out.reserve(itrs.size());
  for (auto& itr : itrs) out.push_back(std::unique_ptr<SeriesIDSetIterator>(static_cast<SeriesIDSetIterator*>(itr.release())));
  itrs = SeriesIDIterators();
  return out;
}

// ---- Filter and adapters ----------------------------------------------------------

SeriesIDIteratorPtr FilterUndeletedSeriesIDIterator(const SeriesFile* sfile, SeriesIDIteratorPtr itr) {
  if (itr == nullptr) return nullptr;
  return std::make_unique<filterUndeletedSeriesIDIterator>(sfile, std::move(itr));
}

SeriesIDIteratorPtr newSeriesIDExprIterator(SeriesIDIteratorPtr itr, vornql::ExprPtr expr) {
  if (itr == nullptr) return nullptr;
  return std::make_unique<seriesIDExprIterator>(std::move(itr), std::move(expr));
}

std::unique_ptr<SeriesIterator> NewSeriesIteratorAdapter(const SeriesFile* sfile, SeriesIDIteratorPtr itr) {
  // Unlike the two factories above, a null input still gives an adapter, whose first Next reports
  // the end.
  return std::make_unique<seriesIteratorAdapter>(sfile, std::move(itr));
}

// ---- Combinators ------------------------------------------------------------------

SeriesIDIteratorPtr MergeSeriesIDIterators(SeriesIDIterators itrs) {
  if (itrs.empty()) return nullptr;
  if (itrs.size() == 1) return std::move(itrs[0]);
  // Nulls are removed so that the set form is chosen on the real inputs. If nothing is left, the
  // merge below has no inputs and ends at once.
  itrs = std::move(itrs).filterNonNil();
  if (auto sets = NewSeriesIDSetIterators(itrs)) {
    std::vector<std::shared_ptr<SeriesIDSet>> members;
    members.reserve(sets->size());
    for (const auto& s : *sets) members.push_back(s->SeriesIDSet());
    return NewSeriesIDSetIteratorWithCloser(unionOf(members), std::make_unique<SeriesIDSetIterators>(std::move(*sets)));
  }
  return std::make_unique<seriesIDMergeIterator>(std::move(itrs));
}

SeriesIDIteratorPtr IntersectSeriesIDIterators(SeriesIDIteratorPtr itr0, SeriesIDIteratorPtr itr1) {
  if (itr0 == nullptr || itr1 == nullptr) {
    // An intersection with an empty stream is empty. The other input was handed over too, so it is
    // closed here and its error is discarded.
    if (itr0 != nullptr) (void)itr0->Close();
    if (itr1 != nullptr) (void)itr1->Close();
    return nullptr;
  }
  if (auto sets = setPair(itr0, itr1)) {
    auto ss = intersectionOf(*sets->left, *sets->right);
    return NewSeriesIDSetIteratorWithCloser(std::move(ss), std::move(sets->closer));
  }
  return std::make_unique<seriesIDIntersectIterator>(std::move(itr0), std::move(itr1));
}

SeriesIDIteratorPtr UnionSeriesIDIterators(SeriesIDIteratorPtr itr0, SeriesIDIteratorPtr itr1) {
  if (itr0 == nullptr) return itr1;
  if (itr1 == nullptr) return itr0;
  if (auto sets = setPair(itr0, itr1)) {
    auto ss = unionOf({sets->left, sets->right});
    return NewSeriesIDSetIteratorWithCloser(std::move(ss), std::move(sets->closer));
  }
  return std::make_unique<seriesIDUnionIterator>(std::move(itr0), std::move(itr1));
}

SeriesIDIteratorPtr DifferenceSeriesIDIterators(SeriesIDIteratorPtr itr0, SeriesIDIteratorPtr itr1) {
  // Nothing minus anything is empty, so the right input is closed and dropped; a null right input
  // leaves the left as it is.
  if (itr0 == nullptr) {
    if (itr1 != nullptr) (void)itr1->Close();
    return nullptr;
  }
  if (itr1 == nullptr) return itr0;
  if (auto sets = setPair(itr0, itr1)) {
    auto ss = differenceOf(*sets->left, *sets->right);
    return NewSeriesIDSetIteratorWithCloser(std::move(ss), std::move(sets->closer));
  }
  return std::make_unique<seriesIDDifferenceIterator>(std::move(itr0), std::move(itr1));
}

template <typename Kind>
std::unique_ptr<NameIterator<Kind>> MergeNameIterators(IteratorList<NameIterator<Kind>> itrs) {
  if (itrs.empty()) return nullptr;
  if (itrs.size() == 1) return std::move(itrs[0]);
  return std::make_unique<nameMergeIterator<Kind>>(std::move(itrs));
}

// The template body is in this source file, so other files can link just these three kinds; a new
// kind needs its own line here.
template std::unique_ptr<MeasurementIterator> MergeNameIterators(MeasurementIterators);
template std::unique_ptr<TagKeyIterator> MergeNameIterators(TagKeyIterators);
template std::unique_ptr<TagValueIterator> MergeNameIterators(TagValueIterators);

}  // namespace vorn::tsdb
