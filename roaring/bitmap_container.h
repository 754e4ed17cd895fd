// The dense container kind: a field of 65536 bits (1024 64-bit words) with a
// cached count. Value v is bit v mod 64 of word v / 64.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "roaring/container.h"
#include "roaring/storage.h"

namespace vorn::roaring {

class arrayContainer;
class runContainer16;

class bitmapContainer final : public container {
 public:
  // 1024 zero words, count 0.
  bitmapContainer();
  explicit bitmapContainer(Store<uint64_t> words, int64_t card)
      : container(bitmapContype), cardinality(card), bitmap(std::move(words)) {}

  // The number of set bits; -1 (invalidCardinality) after a lazy union
  // until the union is repaired.
  int64_t cardinality = 0;
  // Exactly 1024 words: storage of its own or a read-only view.
  Store<uint64_t> bitmap;

  View<uint64_t> words() const { return bitmap.view(); }
  std::span<uint64_t> mutableWords() { return {bitmap.data(), size_t(bitmapContainerWords)}; }
  uint64_t word(int64_t i) const { return bitmap[i]; }

  std::string String() const override;
  std::array<ContainerRef, 2> addOffset(uint16_t x) const override;
  ContainerRef and_(const container& o) const override;
  int64_t andCardinality(const container& o) const override;
  ContainerRef andNot(const container& o) const override;
  ContainerRef clone() const override;
  bool contains(uint16_t x) const override { return (word(x / 64) >> (x % 64)) & 1; }
  bool equals(const container& o) const override;
  void fillLeastSignificant16bits(std::span<uint32_t> x, int64_t i, uint32_t mask) const override;
  int64_t getCardinality() const override { return cardinality; }
  std::unique_ptr<manyIterable> getManyIterator() const override;
  std::unique_ptr<shortIterable> getReverseIterator() const override;
  std::unique_ptr<shortIterable> getShortIterator() const override;
  int64_t getSizeInBytes() const override { return bitmapContainerWords * wordSizeInBytes; }
  bool iadd(uint16_t x) override;
  ContainerRef iaddRange(int64_t first, int64_t end) override;
  ContainerRef iaddReturnMinimized(uint16_t x) override;
  ContainerRef iand(const container& o) override;
  ContainerRef iandNot(const container& o) override;
  ContainerRef inot(int64_t first, int64_t end) override;
  bool intersects(const container& o) const override;
  ContainerRef ior(const container& o) override;
  bool iremove(uint16_t x) override;
  ContainerRef iremoveRange(int64_t first, int64_t end) override;
  ContainerRef iremoveReturnMinimized(uint16_t x) override;
  bool isFull() const override { return cardinality == maxCapacity; }
  ContainerRef lazyIOR(const container& o) override;
  ContainerRef lazyOR(const container& o) const override;
  uint16_t maximum() const override;
  uint16_t minimum() const override;
  ContainerRef not_(int64_t first, int64_t end) const override;
  int64_t numberOfRuns() const override;
  ContainerRef or_(const container& o) const override;
  int64_t orCardinality(const container& o) const override;
  int64_t rank(uint16_t x) const override;
  int64_t selectInt(uint16_t x) const override;
  int64_t serializedSizeInBytes() const override { return bitmapContainerWords * wordSizeInBytes; }
  ContainerRef toEfficientContainer() const override;
  ContainerRef xor_(const container& o) const override;
  Result<int64_t> readFrom(bufio::ReadSource& r) override;
  Result<int64_t> writeTo(bufio::WriteSink& w) const override;

  // Smallest value >= i, or -1; largest value <= i, or -1.
  int64_t NextSetBit(int64_t i) const;
  int64_t PrevSetBit(int64_t i) const;
  // Values in [start, end).
  int64_t getCardinalityInRange(int64_t start, int64_t end) const;
  // Recounts all words.
  int64_t computeCardinality() const;

  // The array's values on this zero container; the count is the array's
  // length.
  void loadData(const arrayContainer& ac);
  Ref<arrayContainer> toArrayContainer() const;
  // All values in ascending order into out[0...].
  void fillArray(uint16_t* out) const;

  // Operations by the other operand's kind.
  ContainerRef orArray(const arrayContainer& ac) const;
  ContainerRef orBitmap(const bitmapContainer& bc) const;
  ContainerRef iorArray(const arrayContainer& ac);
  ContainerRef iorBitmap(const bitmapContainer& bc);
  ContainerRef iorRun16(const runContainer16& rc);
  ContainerRef lazyORArray(const arrayContainer& ac) const;
  ContainerRef lazyORBitmap(const bitmapContainer& bc) const;
  ContainerRef lazyIORArray(const arrayContainer& ac);
  ContainerRef lazyIORBitmap(const bitmapContainer& bc);
  ContainerRef lazyIORRun16(const runContainer16& rc);
  int64_t orArrayCardinality(const arrayContainer& ac) const;
  Ref<arrayContainer> andArray(const arrayContainer& ac) const;
  ContainerRef andBitmap(const bitmapContainer& bc) const;
  ContainerRef iandBitmap(const bitmapContainer& bc);
  int64_t andArrayCardinality(const arrayContainer& ac) const;
  bool intersectsArray(const arrayContainer& ac) const;
  bool intersectsBitmap(const bitmapContainer& bc) const;
  ContainerRef andNotArray(const arrayContainer& ac) const;
  ContainerRef andNotBitmap(const bitmapContainer& bc) const;
  ContainerRef iandNotBitmapSurely(const bitmapContainer& bc);
  ContainerRef xorArray(const arrayContainer& ac) const;
  ContainerRef xorBitmap(const bitmapContainer& bc) const;

 private:
  // This container, or a new full run container when it holds every value.
  ContainerRef fullAsRun();
  // This container while it holds more than 4096 values, else its array form.
  ContainerRef arrayWhenSmall();
};

Ref<bitmapContainer> newBitmapContainer();
// A container holding exactly first..last (inclusive).
Ref<bitmapContainer> newBitmapContainerwithRange(int64_t first, int64_t last);

}  // namespace vorn::roaring
