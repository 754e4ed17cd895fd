/*
 * Combines ascending ID lists by walking two of them in step, grows lists for sharing, and strikes
 * many small lists from a large one. Each merge fills a fresh vector and moves it into its result,
 * so the inputs stay as they were. growingSeriesIDs shares its vector with the lists it hands out.
 * An eviction list runs in a set order: newEvictSeriesIDs builds it, mark strikes out IDs one list
 * at a time, and evict collects what is left.
 */
#include "tsdb/index/inmem/series_ids.h"

#include <algorithm>
#include <utility>

namespace vorn::inmem {

seriesIDs::seriesIDs(std::vector<uint64_t> ids) {
  // An empty list allocates nothing and keeps a null data_ with size_ 0, so begin() equals end().
  if (ids.empty()) return;
  // The length is read before the move below leaves ids without its elements.
  size_ = ids.size();
  store_ = std::make_shared<const std::vector<uint64_t>>(std::move(ids));
  data_ = store_->data();
}

bool seriesIDs::Equals(const seriesIDs& other) const {
  // The length test must come first: std::equal reads as many IDs from other as this list has.
  return size_ == other.size_ && std::equal(begin(), end(), other.begin());
}

// The merges walk local pointers: the result's stores could otherwise alias
// the lists' own lengths and force a reload per step.

seriesIDs seriesIDs::Intersect(const seriesIDs& other) const {
  std::span<const uint64_t> l = span(), r = other.span();
  // With l the shorter list, its length bounds the result and the reserve below suffices.
  if (r.size() < l.size()) std::swap(l, r);
  std::vector<uint64_t> out;
  out.reserve(l.size());
  const uint64_t *i = l.data(), *ie = i + l.size(), *j = r.data(), *je = j + r.size();
  while (i != ie && j != je) {
    if (*i < *j) {
      ++i;
    } else if (*j < *i) {
      ++j;
    } else {
      out.push_back(*i);
      ++i;
      ++j;
    }
  }
  return seriesIDs(std::move(out));
}

seriesIDs seriesIDs::Union(const seriesIDs& other) const {
  std::vector<uint64_t> out;
  out.reserve(size_ + other.size_);
  const uint64_t *i = data_, *ie = i + size_, *j = other.data_, *je = j + other.size_;
  while (i != ie && j != je) {
    if (*i < *j) {
      out.push_back(*i++);
    } else if (*j < *i) {
      out.push_back(*j++);
    } else {
      out.push_back(*i);
      ++i;
      ++j;
    }
  }
  // At most one list has IDs left here, all above those already written. For {1, 3} and {2, 3, 9}
  // the loop writes 1, 2, 3 and the second insert adds 9.
  out.insert(out.end(), i, ie);
  out.insert(out.end(), j, je);
  return seriesIDs(std::move(out));
}

seriesIDs seriesIDs::Reject(const seriesIDs& other) const {
  std::vector<uint64_t> out;
  out.reserve(size_);
  const uint64_t *i = data_, *ie = i + size_, *j = other.data_, *je = j + other.size_;
  while (i != ie && j != je) {
    if (*i < *j) {
      out.push_back(*i++);
    } else if (*j < *i) {
      ++j;
    } else {
      ++i;
      ++j;
    }
  }
  // IDs left here exceed everything in other, so they all survive.
  out.insert(out.end(), i, ie);
  return seriesIDs(std::move(out));
}

void growingSeriesIDs::push_back(uint64_t id) {
  if (!v_ || v_->size() == v_->capacity()) {
    // New storage, so that the append cannot move IDs that readers hold.
    auto next = std::make_shared<std::vector<uint64_t>>();
    // Capacity starts at 16 and doubles, which keeps the copying cost per append constant on
    // average.
    next->reserve(std::max<size_t>(16, 2 * size()));
    if (v_) next->assign(v_->begin(), v_->end());
    v_ = std::move(next);
  }
  v_->push_back(id);
}

void growingSeriesIDs::assign(std::vector<uint64_t> ids) {
  // A fresh vector is needed because handed-out lists may still read the old one.
  v_ = std::make_shared<std::vector<uint64_t>>(std::move(ids));
}

seriesIDs growingSeriesIDs::list() const {
  if (!v_ || v_->empty()) return seriesIDs();
  // The length is fixed now, so later appends to the shared vector stay outside the returned list.
  return seriesIDs(v_, v_->size());
}

evictSeriesIDs newEvictSeriesIDs(const seriesIDs& ids) {
  evictSeriesIDs e;
  e.ids.reserve(ids.size());
  for (uint64_t id : ids) e.ids.push_back(seriesID{id, false});
  e.sz = int64_t(ids.size());
  return e;
}

void evictSeriesIDs::mark(const seriesIDs& marks) {
  const auto less = [](const seriesID& e, uint64_t v) { return e.val < v; };
  auto first = ids.begin();
  const auto last = ids.end();
  for (uint64_t x : marks) {
    if (first == last) return;
    // The first element not below x. The marked IDs are usually near the
    // window's front, so the search gallops from there before it bisects.
    auto p = first;
    // The probes double their distance until one is not below x. In a window of 1 to 10 with x =
    // 7, offsets 1, 2 and 4 are below and 8 is not, so only offsets 5 to 7 are bisected, which
    // finds 7 at offset 6.
    if (p->val < x) {
      size_t lo = 0, step = 1;
      const size_t n = size_t(last - first);
      while (step < n && first[step].val < x) {
        lo = step;
        step *= 2;
      }
      p = std::lower_bound(first + lo + 1, first + std::min(step, n), x, less);
    }
    if (p == last) return;
    if (p->val == x) {
      // An ID may come in several marked lists, and sz must drop only once for it.
      if (!p->evict) {
        p->evict = true;
        --sz;
      }
      ++p;
    }
    first = p;
  }
}

seriesIDs evictSeriesIDs::evict() const {
  if (sz == 0) return seriesIDs();
  std::vector<uint64_t> out;
  out.reserve(size_t(sz));
  for (const seriesID& e : ids) {
    if (!e.evict) out.push_back(e.val);
  }
  return seriesIDs(std::move(out));
}

std::vector<std::string> stringSet::list() const {
  std::vector<std::string> out(m.begin(), m.end());
  std::sort(out.begin(), out.end());
  return out;
}

stringSet stringSet::union_(const stringSet& other) const {
  stringSet out;
  out.m.reserve(m.size() + other.m.size());
  out.m.insert(m.begin(), m.end());
  out.m.insert(other.m.begin(), other.m.end());
  return out;
}

stringSet stringSet::intersect(const stringSet& other) const {
  const stringSet* small = this;
  const stringSet* big = &other;
  // Walking the smaller set and probing the larger one keeps the number of lookups low.
  if (other.m.size() < m.size()) std::swap(small, big);
  stringSet out;
  for (const std::string& s : small->m) {
    if (big->m.count(s) != 0) out.m.insert(s);
  }
  return out;
}

}  // namespace vorn::inmem
