#include "roaring/key_container_array.h"

namespace vorn::roaring {

void roaringArray::markAllAsNeedingCopyOnWrite() const {
  for (size_t i = 0; i < needCopyOnWrite.size(); ++i) needCopyOnWrite[i] = true;
}

int64_t roaringArray::getIndex(uint16_t key) const {
  const int64_t n = size();
  if (n > 0 && keys[size_t(n - 1)] == key) return n - 1;
  if (n == 0) return -1;
  return binarySearch(0, n, key);
}

int64_t roaringArray::binarySearch(int64_t begin, int64_t end, uint16_t key) const {
  int64_t low = begin, high = end - 1;
  while (high >= low + 16) {
    const int64_t middle = low + (high - low) / 2;
    const uint16_t k = keys[size_t(middle)];
    if (k < key) {
      low = middle + 1;
    } else if (k > key) {
      high = middle - 1;
    } else {
      return middle;
    }
  }
  for (; low <= high; ++low) {
    const uint16_t k = keys[size_t(low)];
    if (k >= key) return k == key ? low : -low - 1;
  }
  return -low - 1;
}

const container* roaringArray::getContainer(uint16_t key) const {
  const int64_t i = binarySearch(0, size(), key);
  if (i < 0) return nullptr;
  return containers[size_t(i)].get();
}

const ContainerRef& roaringArray::getWritableContainerAtIndex(int64_t i) {
  if (needCopyOnWrite[size_t(i)]) {
    containers[size_t(i)] = containers[size_t(i)]->clone();
    needCopyOnWrite[size_t(i)] = false;
  }
  return containers[size_t(i)];
}

void roaringArray::replaceKeyAndContainerAtIndex(int64_t i, uint16_t key, ContainerRef c, bool mark) {
  keys[size_t(i)] = key;
  containers[size_t(i)] = std::move(c);
  needCopyOnWrite[size_t(i)] = mark;
}

void roaringArray::insertNewKeyValueAt(int64_t i, uint16_t key, ContainerRef c) {
  keys.insert(keys.begin() + i, key);
  containers.insert(containers.begin() + i, std::move(c));
  needCopyOnWrite.insert(needCopyOnWrite.begin() + i, false);
}

void roaringArray::appendContainer(uint16_t key, ContainerRef c, bool mark) {
  keys.push_back(key);
  containers.push_back(std::move(c));
  needCopyOnWrite.push_back(mark);
}

void roaringArray::appendCopy(const roaringArray& source, int64_t i) {
  const bool share = (copyOnWrite && source.copyOnWrite) || source.needsCopyOnWrite(i);
  if (share) {
    appendContainer(source.keys[size_t(i)], source.containers[size_t(i)], true);
    if (!source.needsCopyOnWrite(i)) source.setNeedsCopyOnWrite(i);
  } else {
    appendContainer(source.keys[size_t(i)], source.containers[size_t(i)]->clone(), false);
  }
}

void roaringArray::appendCopyMany(const roaringArray& source, int64_t begin, int64_t end) {
  for (int64_t i = begin; i < end; ++i) appendCopy(source, i);
}

void roaringArray::removeAtIndex(int64_t i) {
  keys.erase(keys.begin() + i);
  containers.erase(containers.begin() + i);
  needCopyOnWrite.erase(needCopyOnWrite.begin() + i);
}

void roaringArray::removeIndexRange(int64_t begin, int64_t end) {
  if (begin >= end) return;
  keys.erase(keys.begin() + begin, keys.begin() + end);
  containers.erase(containers.begin() + begin, containers.begin() + end);
  needCopyOnWrite.erase(needCopyOnWrite.begin() + begin, needCopyOnWrite.begin() + end);
}

void roaringArray::resize(int64_t m) {
  keys.resize(size_t(m));
  containers.resize(size_t(m));
  needCopyOnWrite.resize(size_t(m));
}

void roaringArray::clear() {
  resize(0);
  copyOnWrite = false;
}

roaringArray roaringArray::clone() const {
  roaringArray sa;
  sa.copyOnWrite = copyOnWrite;
  sa.keys = keys;
  if (copyOnWrite) {
    sa.containers = containers;
    markAllAsNeedingCopyOnWrite();
    sa.needCopyOnWrite.assign(keys.size(), true);
  } else {
    sa.containers.reserve(containers.size());
    for (const ContainerRef& c : containers) sa.containers.push_back(c->clone());
    sa.needCopyOnWrite.assign(keys.size(), false);
  }
  return sa;
}

bool roaringArray::equals(const roaringArray& o) const {
  if (o.keys.size() != keys.size()) return false;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] != o.keys[i]) return false;
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!containers[i]->equals(*o.containers[i])) return false;
  }
  return true;
}

int64_t roaringArray::advanceUntil(uint16_t min, int64_t pos) const {
  const int64_t n = size();
  int64_t lower = pos + 1;
  if (lower >= n || keys[size_t(lower)] >= min) return lower;
  int64_t span = 1;
  while (lower + span < n && keys[size_t(lower + span)] < min) span *= 2;
  const int64_t upper = lower + span < n ? lower + span : n - 1;
  if (keys[size_t(upper)] == min) return upper;
  if (keys[size_t(upper)] < min) return n;
  lower += span / 2;
  int64_t hi = upper;
  while (lower + 1 != hi) {
    const int64_t mid = (lower + hi) / 2;
    if (keys[size_t(mid)] == min) return mid;
    if (keys[size_t(mid)] < min) {
      lower = mid;
    } else {
      hi = mid;
    }
  }
  return hi;
}

void roaringArray::runOptimize() {
  for (int64_t i = 0; i < size(); ++i) setContainerAtIndex(i, containers[size_t(i)]->toEfficientContainer());
}

bool roaringArray::hasRunCompression() const {
  for (const ContainerRef& c : containers) {
    if (c->containerType() == run16Contype) return true;
  }
  return false;
}

void roaringArray::moveEntriesFrom(roaringArray& from, int64_t begin, int64_t end) {
  for (int64_t i = begin; i < end; ++i) {
    keys.push_back(from.keys[size_t(i)]);
    containers.push_back(std::move(from.containers[size_t(i)]));
    needCopyOnWrite.push_back(from.needCopyOnWrite[size_t(i)]);
  }
}

void roaringArray::takeLists(roaringArray&& other) {
  keys = std::move(other.keys);
  containers = std::move(other.containers);
  needCopyOnWrite = std::move(other.needCopyOnWrite);
}

void roaringArray::reserve(int64_t n) {
  keys.reserve(size_t(n));
  containers.reserve(size_t(n));
  needCopyOnWrite.reserve(size_t(n));
}

}  // namespace vorn::roaring
