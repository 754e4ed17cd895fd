/*
 * Turns the keys of a cache into encoded blocks on several threads while one consumer steps
 * through the result in key order. Workers claim key numbers from a shared counter, fill the slot
 * of that key and then raise its ready flag. Next waits on the flag of the key it needs, and Read
 * hands out the current block. A slot passes from worker to consumer through that flag, without a
 * lock; the error is kept under a mutex.
 */
#include "tsdb/engine/tsm1/cache_key_iterator.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "pkg/pool/task.h"
#include "tsdb/engine/tsm1/encoding.h"

namespace vorn::tsm1 {
namespace {

// The size hint of the pooled encoders each worker takes.
constexpr int kEncoderHint = 1000;

// When err is set, b stays empty and the times still tell which chunk failed.
struct cacheBlock {
  int64_t minTime = 0;
  int64_t maxTime = 0;
  std::vector<uint8_t> b;
  Error err;
};

// One encoder of each kind from the pools, given back when the worker ends.
class workerEncoders {
 public:
  workerEncoders()
      : times(getTimeEncoder(kEncoderHint)),
        floats(getFloatEncoder(kEncoderHint)),
        booleans(getBooleanEncoder(kEncoderHint)),
        unsigneds(getUnsignedEncoder(kEncoderHint)),
        strings(getStringEncoder(kEncoderHint)),
        integers(getIntegerEncoder(kEncoderHint)) {}
  workerEncoders(const workerEncoders&) = delete;
  workerEncoders& operator=(const workerEncoders&) = delete;
  ~workerEncoders() {
    putTimeEncoder(std::move(times));
    putFloatEncoder(std::move(floats));
    putBooleanEncoder(std::move(booleans));
    putUnsignedEncoder(std::move(unsigneds));
    putStringEncoder(std::move(strings));
    putIntegerEncoder(std::move(integers));
  }

  // One block of a run of typed values.
  Result<std::vector<uint8_t>> encode(std::span<const FloatValue> v) {
    return encodeTypedBlockUsing({}, v, *times, *floats);
  }
  Result<std::vector<uint8_t>> encode(std::span<const IntegerValue> v) {
    return encodeTypedBlockUsing({}, v, *times, *integers);
  }
  Result<std::vector<uint8_t>> encode(std::span<const UnsignedValue> v) {
    return encodeTypedBlockUsing({}, v, *times, *unsigneds);
  }
  Result<std::vector<uint8_t>> encode(std::span<const BooleanValue> v) {
    return encodeTypedBlockUsing({}, v, *times, *booleans);
  }
  Result<std::vector<uint8_t>> encode(std::span<const StringValue> v) {
    return encodeTypedBlockUsing({}, v, *times, *strings);
  }

 private:
  std::unique_ptr<TimeEncoder> times;
  std::unique_ptr<FloatEncoder> floats;
  std::unique_ptr<BooleanEncoder> booleans;
  std::unique_ptr<IntegerEncoder> unsigneds;
  std::unique_ptr<StringEncoder> strings;
  std::unique_ptr<IntegerEncoder> integers;
};

class cacheKeyIterator final : public KeyIterator {
 public:
  // The order of the fields matters here: blocks_ and ready_ get their length from order_, which
  // comes from cache_. A size below 1 becomes 1, because a chunk of 0 values would never shorten
  // the rest in encodeKey.
  cacheKeyIterator(std::shared_ptr<Cache> cache, int size, Interrupt interrupt, unsigned workers)
      : cache_(std::move(cache)),
        size_(size_t(std::max(size, 1))),
        order_(cache_->Keys()),
        blocks_(order_.size()),
        ready_(order_.size()),
        interrupt_(std::move(interrupt)) {
    // No more workers than keys; at least one, which ends at once on a
    // cache without keys.
    unsigned w = unsigned(std::min<size_t>(std::max(workers, 1u), std::max<size_t>(order_.size(), 1)));
    workers_.reserve(w);
    for (unsigned i = 0; i < w; ++i) workers_.emplace_back([this] { work(); });
  }
  cacheKeyIterator(const cacheKeyIterator&) = delete;
  cacheKeyIterator& operator=(const cacheKeyIterator&) = delete;
  // Joining in the body, before the fields are destroyed, keeps blocks_ and ready_ alive for
  // threads that are still encoding.
  ~cacheKeyIterator() override {
    for (auto& t : workers_) t.join();
  }

  Error Close() override { return Error(); }

  // Returns the error set last. A worker may have set it for a key that Next has not reached yet.
  Error Err() override {
    std::lock_guard lock(errMu_);
    return err_;
  }

  int64_t EstimatedIndexSize() override {
    int64_t n = 0;
    for (const auto& k : order_) n += int64_t(k.size());
    return n;
  }

  bool Next() override {
    const size_t n = order_.size();
    if (i_ >= 0 && size_t(i_) < n) {
      auto& kb = blocks_[size_t(i_)];
      if (head_ < kb.size()) {
        kb[head_] = cacheBlock{};  // the consumer is done with it
        if (++head_ < kb.size()) return true;
      }
    }
    // A key whose entry held no values has no block; it is passed over so
    // that Read always has a block after a true Next.
    while (true) {
      // i_ starts at -1, so the first key is 0. At the end it is parked at n, and later calls come
      // back here and return false again.
      if (size_t(i_ + 1) >= n) {
        i_ = int64_t(n);
        return false;
      }
      ++i_;
      head_ = 0;
      // Returns at once for a finished key. The acquire pairs with the release in work, which
      // makes the blocks of this key visible here.
      ready_[size_t(i_)].wait(false, std::memory_order_acquire);
      if (!blocks_[size_t(i_)].empty()) return true;
    }
  }

  KeyBlock Read() override {
    // A null interrupt means no abort. Next does not look at it, so after an abort the consumer
    // can still step on while each Read fails.
    if (interrupt_ && interrupt_->Fired()) {
      setErr(errCompactionAborted);
      return KeyBlock{{}, 0, 0, {}, errCompactionAborted};
    }
    if (i_ < 0 || size_t(i_) >= order_.size()) return KeyBlock{};
    const auto& kb = blocks_[size_t(i_)];
    if (head_ >= kb.size()) return KeyBlock{};
    const cacheBlock& b = kb[head_];
    return KeyBlock{order_[size_t(i_)], b.minTime, b.maxTime, b.b, b.err};
  }

 private:
  void setErr(Error err) {
    std::lock_guard lock(errMu_);
    err_ = std::move(err);
  }

  void work() {
    workerEncoders enc;
    while (true) {
      // Relaxed is enough because the counter only gives out distinct numbers. Each worker
      // overshoots once: 3 keys and 2 workers leave it at 5.
      size_t i = next_.fetch_add(1, std::memory_order_relaxed);
      if (i >= order_.size()) return;
      encodeKey(enc, i);
      // Raised even when the key produced no block; otherwise Next would wait on it forever. After
      // this the worker leaves the slot alone.
      ready_[i].store(true, std::memory_order_release);
      ready_[i].notify_one();
    }
  }

  // With size_ 1000, a list of 2500 values gives chunks of 1000, 1000 and 500. A key without an
  // entry leaves its slot empty.
  void encodeKey(workerEncoders& enc, size_t i) {
    std::shared_ptr<entry> e = cache_->values(order_[i]);
    if (!e) return;
    auto& out = blocks_[i];
    e->read([&](const EntryValues& values) {
      std::visit(
          [&](const auto& list) {
            using L = std::decay_t<decltype(list)>;
            if constexpr (!std::is_same_v<L, std::monostate>) {
              std::span<const typename L::value_type> rest(list);
              while (!rest.empty()) {
                size_t end = std::min(rest.size(), size_);
                auto chunk = rest.first(end);
                // The range is read off the ends of the chunk, so it is right only for a list in
                // ascending time order.
                cacheBlock b{chunk.front().unixnano, chunk.back().unixnano, {}, {}};
                auto bytes = enc.encode(chunk);
                if (bytes) {
                  b.b = std::move(*bytes);
                } else {
                  // The failed chunk is still pushed, so the consumer meets the error at its place
                  // in the key, and the chunks after it are encoded as usual.
                  b.err = bytes.error();
                  setErr(b.err);
                }
                out.push_back(std::move(b));
                rest = rest.subspan(end);
              }
            }
          },
          values);
    });
  }

  std::shared_ptr<Cache> cache_;
  const size_t size_;
  const std::vector<std::string> order_;
  // Written only by the worker that claimed the key, before its ready flag;
  // read and shortened only by the consumer after it.
  std::vector<std::vector<cacheBlock>> blocks_;
  std::vector<std::atomic<bool>> ready_;
  const Interrupt interrupt_;
  std::atomic<size_t> next_{0};

  int64_t i_ = -1;
  size_t head_ = 0;  // the current block of key i_

  std::mutex errMu_;
  Error err_;

  std::vector<std::thread> workers_;  // last: started once the rest is built
};

}  // namespace

std::unique_ptr<KeyIterator> NewCacheKeyIterator(std::shared_ptr<Cache> cache, int size, Interrupt interrupt) {
  return newCacheKeyIteratorWorkers(std::move(cache), size, std::move(interrupt),
                                    unsigned(pool::Processors()));
}

std::unique_ptr<KeyIterator> newCacheKeyIteratorWorkers(std::shared_ptr<Cache> cache, int size, Interrupt interrupt,
                                                        unsigned workers) {
  return std::make_unique<cacheKeyIterator>(std::move(cache), size, std::move(interrupt), workers);
}

}  // namespace vorn::tsm1
