// The limit and interrupt iterators: thin wrappers of one input each.
#pragma once

#include <cstdint>
#include <memory>

#include "pkg/pool/signal.h"
#include "query/iterator.h"

namespace vorn::query {

// Applies the options' Offset and Limit per series: of every run of
// consecutive points with one name and one tags identity it skips the first
// Offset points (none when 0 or less) and passes at most Limit after them
// (all when 0 or less). Points beyond the limit are read and dropped; the
// count starts again at every change of run. Returned points are the
// input's own. The iterator owns its input.
template <typename P>
class limitIterator final : public TypedIterator<P> {
 public:
  limitIterator(TypedIteratorPtr<P> input, const IteratorOptions& opt)
      : input_(std::move(input)), offset_(opt.Offset > 0 ? opt.Offset : 0), limit_(opt.Limit) {}

  Result<P*> Next() override {
    for (;;) {
      Result<P*> r = input_->Next();
      if (!r || *r == nullptr) return r;
      P* p = *r;
      if (p->Name != prevName_ || !Tags::Equals(&p->Tags, &prevTags_)) {
        prevName_ = p->Name;
        prevTags_ = p->Tags;
        n_ = 0;
      }
      ++n_;
      if (n_ <= offset_) continue;
      if (limit_ > 0 && n_ - offset_ > limit_) continue;
      return p;
    }
  }

  Error Close() override { return input_->Close(); }
  IteratorStats Stats() const override { return input_->Stats(); }

 private:
  TypedIteratorPtr<P> input_;
  const int64_t offset_;
  const int64_t limit_;
  int64_t n_ = 0;
  SharedBytes prevName_;
  Tags prevTags_;
};

// Polls the interrupt signal, without waiting, at the 256th call and every
// 255 calls after (256, 511, 766, ...); once it finds the signal fired, that
// and every later call closes the input and returns the end (or the
// input's close error). The calls in between pass the input's results on
// unchanged. A null signal never fires. The iterator owns its input.
template <typename P>
class interruptIterator final : public TypedIterator<P> {
 public:
  interruptIterator(TypedIteratorPtr<P> input, std::shared_ptr<const pool::Signal> closing)
      : input_(std::move(input)), closing_(std::move(closing)) {}

  Result<P*> Next() override {
    if ((count_ & 0xFF) == 0xFF) {
      if (closing_ != nullptr && closing_->Fired()) {
        if (Error err = input_->Close()) return Fail(err);
        return nullptr;
      }
      count_ = 0;
    }
    ++count_;
    return input_->Next();
  }

  Error Close() override { return input_->Close(); }
  IteratorStats Stats() const override { return input_->Stats(); }

 private:
  TypedIteratorPtr<P> input_;
  std::shared_ptr<const pool::Signal> closing_;
  int64_t count_ = 0;
};

using floatLimitIterator = limitIterator<FloatPoint>;
using integerLimitIterator = limitIterator<IntegerPoint>;
using unsignedLimitIterator = limitIterator<UnsignedPoint>;
using stringLimitIterator = limitIterator<StringPoint>;
using booleanLimitIterator = limitIterator<BooleanPoint>;
using floatInterruptIterator = interruptIterator<FloatPoint>;
using integerInterruptIterator = interruptIterator<IntegerPoint>;
using unsignedInterruptIterator = interruptIterator<UnsignedPoint>;
using stringInterruptIterator = interruptIterator<StringPoint>;
using booleanInterruptIterator = interruptIterator<BooleanPoint>;

}  // namespace vorn::query
