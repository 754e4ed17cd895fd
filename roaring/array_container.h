// The sparse container kind: a sorted list of at most 4096 low halves.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "roaring/container.h"
#include "roaring/setutil.h"
#include "roaring/storage.h"

namespace vorn::roaring {

class bitmapContainer;
class runContainer16;

class arrayContainer final : public container {
 public:
  arrayContainer() : container(arrayContype) {}
  explicit arrayContainer(Store<uint16_t> values) : container(arrayContype), content(std::move(values)) {}

  // Strictly ascending values; the length is the cardinality. Either storage
  // of its own or a read-only view of outside bytes.
  Store<uint16_t> content;

  U16s values() const { return content.view(); }

  std::string String() const override;
  std::array<ContainerRef, 2> addOffset(uint16_t x) const override;
  ContainerRef and_(const container& o) const override;
  int64_t andCardinality(const container& o) const override;
  ContainerRef andNot(const container& o) const override;
  ContainerRef clone() const override;
  bool contains(uint16_t x) const override { return binarySearch(values(), x) >= 0; }
  bool equals(const container& o) const override;
  void fillLeastSignificant16bits(std::span<uint32_t> x, int64_t i, uint32_t mask) const override;
  int64_t getCardinality() const override { return content.size(); }
  std::unique_ptr<manyIterable> getManyIterator() const override;
  std::unique_ptr<shortIterable> getReverseIterator() const override;
  std::unique_ptr<shortIterable> getShortIterator() const override;
  int64_t getSizeInBytes() const override { return 2 * content.size(); }
  bool iadd(uint16_t x) override;
  ContainerRef iaddRange(int64_t first, int64_t endx) override;
  ContainerRef iaddReturnMinimized(uint16_t x) override;
  ContainerRef iand(const container& o) override;
  ContainerRef iandNot(const container& o) override;
  ContainerRef inot(int64_t first, int64_t endx) override;
  bool intersects(const container& o) const override;
  ContainerRef ior(const container& o) override;
  bool iremove(uint16_t x) override;
  ContainerRef iremoveRange(int64_t first, int64_t endx) override;
  ContainerRef iremoveReturnMinimized(uint16_t x) override;
  bool isFull() const override { return false; }
  ContainerRef lazyIOR(const container& o) override;
  ContainerRef lazyOR(const container& o) const override;
  uint16_t maximum() const override { return content.back(); }
  uint16_t minimum() const override { return content[0]; }
  ContainerRef not_(int64_t first, int64_t endx) const override;
  int64_t numberOfRuns() const override;
  ContainerRef or_(const container& o) const override;
  int64_t orCardinality(const container& o) const override;
  int64_t rank(uint16_t x) const override;
  int64_t selectInt(uint16_t x) const override { return content[x]; }
  int64_t serializedSizeInBytes() const override { return 2 * content.size(); }
  ContainerRef toEfficientContainer() const override;
  ContainerRef xor_(const container& o) const override;
  Result<int64_t> readFrom(bufio::ReadSource& r) override;
  Result<int64_t> writeTo(bufio::WriteSink& w) const override;

  // Inclusive ranges [first, last].
  ContainerRef notClose(int64_t first, int64_t last) const;
  ContainerRef inotClose(int64_t first, int64_t last);

  // Operations by the other operand's kind.
  ContainerRef orArray(const arrayContainer& b) const;
  ContainerRef lazyorArray(const arrayContainer& b) const;
  ContainerRef iorArray(const arrayContainer& b);
  ContainerRef iorBitmap(const bitmapContainer& o);
  ContainerRef iorRun16(const runContainer16& o);
  ContainerRef xorArray(const arrayContainer& b) const;
  Ref<arrayContainer> andArray(const arrayContainer& b) const;
  ContainerRef iandBitmap(const bitmapContainer& o);
  Ref<arrayContainer> andNotArray(const arrayContainer& b) const;
  Ref<arrayContainer> andNotBitmap(const bitmapContainer& o) const;
  ContainerRef iandNotBitmap(const bitmapContainer& o);
  ContainerRef andNotRun16(const runContainer16& o) const;
  ContainerRef iandNotRun16(const runContainer16& o);

  Ref<bitmapContainer> toBitmapContainer() const;

 private:
  // Values [first, last] not in the container replace those that are,
  // starting at position startIndex; the buffer receives the new values.
  void negateRange(std::span<uint16_t> buffer, int64_t startIndex, int64_t lastIndex, int64_t startRange,
                   int64_t lastRange);
  // The values of t, which holds at most 4096, become the content.
  void takeValuesOf(const bitmapContainer& t);
};

Ref<arrayContainer> newArrayContainer();
Ref<arrayContainer> newArrayContainerCapacity(int64_t capacity);
// A container of `size` values to be filled by the caller.
Ref<arrayContainer> newArrayContainerSize(int64_t size);
// The values of bc, which must have a valid count.
Ref<arrayContainer> newArrayContainerFromBitmap(const bitmapContainer& bc);

}  // namespace vorn::roaring
