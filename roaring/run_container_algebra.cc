// The run container's set algebra, range edits, inversion and conversions
// between kinds.
#include <algorithm>

#include <fmt/format.h>

#include "pkg/errors/panic.h"
#include "roaring/dispatch.h"
#include "roaring/popcnt_slices.h"
#include "roaring/bitmap.h"
#include "roaring/run_container.h"
#include "roaring/setutil.h"
#include "roaring/util.h"

namespace vorn::roaring {

namespace {

// Gathers runs for a new container.
struct RunList {
  // Runs must be added in ascending order and stay separated, because take() hands the list over
  // as it stands, with no sort or merge.
  std::vector<interval16> runs;
  void add(const interval16& r) { runs.push_back(r); }
  // Bounds come in 64 bits, so callers can pass sums such as last + 1 before they are narrowed;
  // newInterval16Range stops the program if last is below start.
  void add(int64_t start, int64_t last) { runs.push_back(newInterval16Range(start, last)); }
  Ref<runContainer16> take() { return newRunContainer16TakeOwnership(std::move(runs)); }
};

// One pass over two sorted, separated run lists: emit(run) for each run of
// their union, ascending. The runs are taken in order of their starts and
// each one that overlaps or touches the pending run joins it, so the output
// is separated too: the one run list of the union's values.
template <typename Emit>
void unionWalk(View<interval16> ra, View<interval16> rb, Emit emit) {
  const int64_t an = ra.size(), bn = rb.size();
  // Two empty lists emit nothing, and the return must come before the first run is picked, which
  // reads ra[0] or rb[0].
  if (an == 0 && bn == 0) return;
  int64_t i = 0, j = 0;
  // The empty checks come first so that neither list is indexed when it has no run. The counter of
  // the chosen list moves on at once, so the pending run is not taken twice.
  const interval16 first = bn == 0 || (an > 0 && ra[0].start <= rb[0].start) ? ra[i++] : rb[j++];
  // The pending run, in 32 bits so that last + 1 does not wrap at 65535.
  int32_t start = first.start, last = int32_t(first.start) + first.length;
  // Joins r to the pending run or emits the pending run and starts anew. With ra = [1,3],[8,9] and
  // rb = [4,5], the run 4..5 touches 1..3 (4 <= 3 + 1) and extends it to 1..5; 8 is above 6, so
  // {1, 4} is emitted and 8..9 becomes pending.
  auto take = [&](const interval16& r) {
    const int32_t rlast = int32_t(r.start) + r.length;
    if (r.start <= last + 1) {
      // The maximum matters when r lies inside the pending run: taking 2..3 into 1..9 must leave
      // the end at 9.
      last = std::max(last, rlast);
    } else {
      emit(interval16{uint16_t(start), uint16_t(last - start)});
      start = r.start;
      last = rlast;
    }
  };
  while (i < an && j < bn) {
    const interval16 x = ra[i], y = rb[j];
    if (x.start <= y.start) {
      take(x);
      ++i;
    } else {
      take(y);
      ++j;
    }
  }
  for (; i < an; ++i) take(ra[i]);
  for (; j < bn; ++j) take(rb[j]);
  // The last pending run has no follower to push it out, so it is emitted here.
  emit(interval16{uint16_t(start), uint16_t(last - start)});
}

// The union of two run lists, in new storage with room for both lists.
Store<interval16> unionRuns(View<interval16> ra, View<interval16> rb) {
  // A union has at most as many runs as both lists together, so the unchecked writes through d
  // stay inside this capacity.
  Store<interval16> out = Store<interval16>::withCapacity(ra.size() + rb.size());
  if (ra.empty() && rb.empty()) return out;
  interval16* d = out.data();
  int64_t n = 0;
  unionWalk(ra, rb, [&](const interval16& r) { d[n++] = r; });
  // The writes through the raw pointer do not move the size, so it is set once the walk is over.
  out.setSize(n);
  return out;
}

// The runs of a list do not overlap, so their lengths add up to the number of values without
// double counting.
int64_t countOf(View<interval16> runs) {
  int64_t n = 0;
  for (int64_t i = 0; i < runs.size(); ++i) n += runs[i].runlen();
  return n;
}

// One pass over two run lists; emit(run) for each run of the intersection.
template <typename Emit>
void intersectWalk(const runContainer16& a, const runContainer16& b, Emit emit) {
  const View<interval16> ra = a.runs(), rb = b.runs();
  const int64_t an = ra.size(), bn = rb.size();
  if (an == 0 || bn == 0) return;
  // A shortcut for two single runs that lie apart; the loop below would also find nothing.
  if (an == 1 && bn == 1 && !haveOverlap16(ra[0], rb[0])) return;
  int64_t acuri = 0, bcuri = 0;
  // astart and bstart are where the unread part of the current runs begins, which can be behind
  // the run's own start once a piece has been used. The ends are read from the lists each time.
  int64_t astart = ra[0].start, bstart = rb[0].start;
  while (acuri < an && bcuri < bn) {
    const intersectWithLeftover x = intersectWithLeftover16(astart, ra[acuri].lastWide(), bstart, rb[bcuri].lastWide());
    // Without a shared value the list that lies behind skips ahead to its next run that can reach
    // the other's start. Equal starts cannot get here, since such runs share that start.
    if (!x.isOverlap) {
      if (astart < bstart) {
        auto [next, done] = a.findNextIntervalThatIntersectsStartingFrom(acuri + 1, bstart);
        if (done) return;
        acuri = next;
        astart = ra[acuri].start;
      } else if (bstart < astart) {
        auto [next, done] = b.findNextIntervalThatIntersectsStartingFrom(bcuri + 1, astart);
        if (done) return;
        bcuri = next;
        bstart = rb[bcuri].start;
      }
      continue;
    }
    emit(x.intersection);
    // A run that outlasts the shared piece keeps its rest for the other list's next run. For a =
    // [0,10] and b = [5,7],[9,20] the first piece is 5..7, a goes on from 8, and the second piece
    // is 9..10. When the other list has no further run, the rest cannot match and the walk ends.
    if (x.isLeftoverA) {
      if (bcuri >= bn - 1) return;
      astart = x.leftoverstart;
      ++bcuri;
      bstart = rb[bcuri].start;
    } else if (x.isLeftoverB) {
      if (acuri >= an - 1) return;
      ++acuri;
      astart = ra[acuri].start;
      bstart = x.leftoverstart;
    } else {
      // Both runs end at the same value, so both lists move on, and the end of either one ends the
      // walk.
      if (acuri >= an - 1 || bcuri >= bn - 1) return;
      ++acuri;
      ++bcuri;
      astart = ra[acuri].start;
      bstart = rb[bcuri].start;
    }
  }
}

}  // namespace

// ---- Algebra between run containers ------------------------------------------

Ref<runContainer16> runContainer16::union_(const runContainer16& b) const {
  Store<interval16> m = unionRuns(runs(), b.runs());
  // The storage was sized for the worst case of no joined runs, so the surplus is given back
  // before the container keeps it.
  m.shrinkToFit();
  return makeRef<runContainer16>(std::move(m));
}

// Counts the union from the walk alone, without storing its runs; an overlap counts once because
// the walk joins it first.
int64_t runContainer16::unionCardinality(const runContainer16& b) const {
  int64_t n = 0;
  unionWalk(runs(), b.runs(), [&](const interval16& r) { n += r.runlen(); });
  return n;
}

Ref<runContainer16> runContainer16::intersect(const runContainer16& b) const {
  RunList m;
  intersectWalk(*this, b, [&](const interval16& r) { m.add(r); });
  return m.take();
}

int64_t runContainer16::intersectCardinality(const runContainer16& b) const {
  int64_t n = 0;
  intersectWalk(*this, b, [&](const interval16& r) { n += r.runlen(); });
  return n;
}

// Walks both lists once, with astart..alast as the part of the receiver's current run not yet
// decided. For [10,20] less [12,14],[18,30] it adds 10..11, goes on from 15, adds 15..17, and
// drops the rest because 30 lies behind 20.
Ref<runContainer16> runContainer16::AndNotRunContainer16(const runContainer16& b) const {
  const View<interval16> ra = runs(), rb = b.runs();
  // The result can be the receiver itself, with constness cast away. A caller must not edit it and
  // must copy it where a separate container is needed, as andNot does.
  if (rb.empty() || ra.empty()) return Ref<runContainer16>(const_cast<runContainer16*>(this));
  RunList res;
  const int64_t an = ra.size(), bn = rb.size();
  int64_t apos = 0, bpos = 0;
  int64_t astart = ra[0].start, alast = ra[0].lastWide();
  int64_t bstart = rb[0].start, blast = rb[0].lastWide();
  while (apos < an && bpos < bn) {
    if (alast < bstart) {
      res.add(astart, alast);
      if (++apos < an) astart = ra[apos].start, alast = ra[apos].lastWide();
    } else if (blast < astart) {
      // This run of b ends before the undecided part, and later runs of the receiver start further
      // up, so it can be dropped for good.
      if (++bpos < bn) bstart = rb[bpos].start, blast = rb[bpos].lastWide();
    } else {
      if (astart < bstart) res.add(astart, bstart - 1);
      if (alast > blast) {
        // The run of b stays current here; the next turn finds it below astart and moves past it.
        astart = blast + 1;
      } else if (++apos < an) {
        astart = ra[apos].start, alast = ra[apos].lastWide();
      }
    }
  }
  // b ran out first. The current run may already be cut at the front, so astart..alast is added
  // instead of ra[apos]; the runs behind it are untouched and copied whole.
  if (apos < an) {
    res.add(astart, alast);
    for (int64_t i = apos + 1; i < an; ++i) res.add(ra[i]);
  }
  return res.take();
}

// Gives the gaps around run lastIdx: from origin up to its start, and from behind it to maxLowBit.
// The result has zero to two pieces. origin must not lie above the run's start.
std::vector<interval16> runContainer16::invertlastInterval(int64_t origin, int64_t lastIdx) const {
  const interval16 r = iv[lastIdx];
  // A run that reaches the top has no gap behind it, and one that starts at origin has none before
  // it. These cases are split off because newInterval16Range stops the program on an empty range.
  if (r.lastWide() == maxLowBit) {
    if (r.start == origin) return {};
    return {newInterval16Range(origin, int64_t(r.start) - 1)};
  }
  if (r.start == origin) return {newInterval16Range(r.lastWide() + 1, maxLowBit)};
  return {newInterval16Range(origin, int64_t(r.start) - 1), newInterval16Range(r.lastWide() + 1, maxLowBit)};
}

// Collects the gaps before and between the runs, with invstart as the first value not yet covered.
// For [0,4],[10,12] the first run leaves no gap and sets invstart to 5; the last run then gives
// 5..9 and 13..65535.
Ref<runContainer16> runContainer16::invert() const {
  const View<interval16> r = runs();
  const int64_t n = r.size();
  if (n == 0) return newRunContainer16Range(0, maxLowBit);
  if (n == 1) return newRunContainer16TakeOwnership(invertlastInterval(0, 0));
  RunList m;
  int64_t invstart = 0;
  for (int64_t i = 0; i < n; ++i) {
    if (i == n - 1) {
      for (const interval16& piece : invertlastInterval(invstart, i)) m.add(piece);
      break;
    }
    // Just the first run can start at 0, and then nothing lies before it. Between later runs a gap
    // of at least one value is certain, because the list is separated.
    if (r[i].start > 0) m.add(invstart, int64_t(r[i].start) - 1);
    invstart = r[i].lastWide() + 1;
  }
  return m.take();
}

// Flips the values in [firstOfRange, endx) and keeps the others: the inverse cut to the range,
// united with the receiver outside the range. For the run 3..5 and the range [4, 8), the parts are
// 6..7 and 3..3.
Ref<runContainer16> runContainer16::Not(int64_t firstOfRange, int64_t endx) const {
  if (firstOfRange >= endx) {
    Panic(fmt::format("invalid {} = endx >= firstOfRange == {}", endx, firstOfRange));
  }
  const Ref<runContainer16> inv = invert();
  // endx is exclusive and runs are inclusive, hence endx - 1; this lets endx be 65536.
  const Ref<runContainer16> range = newRunContainer16TakeOwnership({newInterval16Range(firstOfRange, endx - 1)});
  return inv->intersect(*range)->union_(*AndNotRunContainer16(*range));
}

// Removes del from the run list in place. The two searches find the runs at or before del's ends,
// and the affected stretch is replaced by what is left of its first and last run.
void runContainer16::isubtract(const interval16& del) {
  const int64_t n = iv.size();
  if (n == 0) return;
  const interval16 envelope = newInterval16Range(iv[0].start, iv[n - 1].lastWide());
  // del lies wholly before the first run or behind the last, so neither the runs nor the cached
  // count change.
  if (intersectInterval16s(del, envelope).second) return;
  auto [istart, startIn] = search(del.start);
  auto [ilast, lastIn] = search(del.lastWide());
  // The number of values lost is not worked out here, so the count is marked unknown. This also
  // happens when del falls into a gap between runs and removes nothing.
  card.store(-1, std::memory_order_relaxed);
  // del starts before the first run and ends behind the last one, so no value is left.
  if (istart == -1 && ilast == n - 1 && !lastIn) {
    iv.clear();
    return;
  }
  std::vector<interval16> pieces;
  if (startIn && lastIn) {
    // Both ends in one run can split it in two, which raises the number of runs by one.
    if (istart == ilast) {
      pieces = iv[istart].subtractInterval(del);
    } else {
      const interval16 first = iv[istart], lastRun = iv[ilast];
      if (del.start > first.start) pieces.push_back(newInterval16Range(first.start, int64_t(del.start) - 1));
      // With runs [0,9],[20,29],[40,49] and del = [5,44], the pieces are 0..4 and 45..49, and they
      // replace all three runs.
      if (del.lastWide() < lastRun.lastWide()) pieces.push_back(newInterval16Range(del.lastWide() + 1, lastRun.lastWide()));
    }
    spliceRuns(istart, ilast + 1, pieces);
  } else if (!startIn && !lastIn) {
    // Both ends lie in gaps, so the runs between them go whole. Run istart lies before del and
    // stays, hence istart + 1. For [10,35] on the runs [0,9],[20,29],[40,49] this removes run 1.
    spliceRuns(istart + 1, ilast + 1, pieces);
  } else if (startIn) {
    // del begins inside run istart and ends in a gap: what remains of that run before del takes
    // the place of runs istart through ilast.
    const interval16 first = iv[istart];
    if (del.start > first.start) pieces.push_back(newInterval16Range(first.start, int64_t(del.start) - 1));
    spliceRuns(istart, ilast + 1, pieces);
  } else {
    // del begins in a gap and ends inside run ilast, so the rest of that run behind del replaces
    // runs istart + 1 through ilast. istart may be -1 here, which makes the splice begin at run 0.
    const interval16 lastRun = iv[ilast];
    if (del.lastWide() < lastRun.lastWide()) pieces.push_back(newInterval16Range(del.lastWide() + 1, lastRun.lastWide()));
    spliceRuns(istart + 1, ilast + 1, pieces);
  }
}

ContainerRef runContainer16::uniteRuns(View<interval16> other) {
  if (other.empty()) return self();
  // Runs [from, to) are those that other's runs can reach: from the first
  // run holding or after the value before other's first, through the last
  // run starting at or before the value after other's last.
  const int64_t from = indexOfIntervalAtOrAfter(int64_t(other[0].start) - 1, 0);
  // The value after other's last is used so that a run that merely touches is also merged. For
  // runs [1,3],[10,12],[20,25] and other = [13,18], from is 1 and to is 2, so 10..12 becomes
  // 10..18 and the outer runs stay.
  const int64_t to = search(other.back().lastWide() + 1).first + 1;
  const View<interval16> reached = runs().sub(from, to);
  Store<interval16> merged = unionRuns(reached, other);
  // Separated runs give a set of values one possible list, so equal bytes mean equal sets. This
  // test precedes the view check, so a container over outside bytes accepts a union that adds
  // nothing.
  if (merged.size() == reached.size() &&
      equalBytes(merged.view().bytes(), reached.bytes(), size_t(reached.size()) * sizeof(interval16))) {
    return self();  // nothing added
  }
  if (iv.isView()) Panic(kViewWritten);
  const int64_t cached = card.load(std::memory_order_relaxed);
  // The runs outside [from, to) do not change, so the growth is the difference of the two
  // stretches. When 10..12 becomes 10..18 the count rises by 9 - 3 = 6.
  if (cached > 0) card.store(cached + countOf(merged.view()) - countOf(reached), std::memory_order_relaxed);
  if (from == 0 && to == iv.size()) {
    // Every run was reached: the merged list is the whole list.
    merged.shrinkToFit();
    iv = std::move(merged);
  } else {
    spliceRuns(from, to, std::span<const interval16>(merged.data(), size_t(merged.size())));
  }
  return self();
}

ContainerRef runContainer16::inplaceUnion(const runContainer16& b) { return uniteRuns(b.runs()); }

ContainerRef runContainer16::inplaceIntersect(const runContainer16& b) { return replaceWith(intersect(b)); }

// ---- Ranges -------------------------------------------------------------------

ContainerRef runContainer16::iaddRange(int64_t firstOfRange, int64_t endx) {
  if (firstOfRange >= endx) Panic(fmt::format("invalid {} = endx >= firstOfRange", endx));
  const Ref<runContainer16> range = newRunContainer16TakeOwnership({newInterval16Range(firstOfRange, endx - 1)});
  // Unlike uniteRuns, this builds the whole union anew and then takes it over, so the cost follows
  // the full run list.
  return replaceWith(union_(*range));
}

ContainerRef runContainer16::iremoveRange(int64_t firstOfRange, int64_t endx) {
  if (firstOfRange >= endx) {
    Panic(fmt::format("request to iremove empty set [{}, {}), nothing to do.", firstOfRange, endx));
  }
  isubtract(newInterval16Range(firstOfRange, endx - 1));
  return self();
}

ContainerRef runContainer16::not_(int64_t firstOfRange, int64_t endx) const {
  if (firstOfRange >= endx) Panic(fmt::format("invalid {} = endx >= firstOfRange = {}", endx, firstOfRange));
  return Not(firstOfRange, endx);
}

// Returns a new container and leaves the receiver as it was, so the caller must use the result.
ContainerRef runContainer16::inot(int64_t firstOfRange, int64_t endx) {
  if (firstOfRange >= endx) Panic(fmt::format("invalid {} = endx >= firstOfRange = {}", endx, firstOfRange));
  return Not(firstOfRange, endx);
}

// ---- Mixed operations -----------------------------------------------------------

Ref<arrayContainer> runContainer16::andArray(const arrayContainer& ac) const {
  const View<interval16> r = runs();
  if (r.empty()) return newArrayContainer();
  const U16s v = ac.values();
  const int64_t count = v.size();
  auto out = newArrayContainerCapacity(count);
  int64_t arrayPos = 0, rlePos = 0;
  // Both positions move just forward, so the cost follows the two lengths together. The values
  // pushed are ascending because the array is read in order.
  while (arrayPos < count) {
    const uint16_t x = v[arrayPos];
    // Skips runs that end before x. Once the runs are used up, no later value can match, since the
    // values grow.
    while (r[rlePos].lastWide() < x) {
      if (++rlePos == r.size()) return out;
    }
    if (x < r[rlePos].start) {
      // x lies in the gap before the current run, so the array jumps to its first value at or
      // above that run's start.
      arrayPos = advanceUntil(v, arrayPos, count, r[rlePos].start);
    } else {
      out->content.push_back(x);
      ++arrayPos;
    }
  }
  return out;
}

int64_t runContainer16::andArrayCardinality(const arrayContainer& ac) const {
  const U16s v = ac.values();
  const View<interval16> r = runs();
  if (v.empty()) return 0;
  // pos carries over from run to run: values passed or counted for one run lie below the start of
  // the next. Each step checks for the end of the array before v[pos] is read again.
  int64_t pos = 0, n = 0;
  for (int64_t i = 0; i < r.size(); ++i) {
    const interval16 run = r[i];
    while (v[pos] < run.start) {
      if (++pos == v.size()) return n;
    }
    while (v[pos] <= run.lastWide()) {
      ++n;
      if (++pos == v.size()) return n;
    }
  }
  return n;
}

ContainerRef runContainer16::andBitmapContainer(const bitmapContainer& bc) const {
  return newBitmapContainerFromRun(*this)->andBitmap(bc);
}

int64_t runContainer16::andBitmapContainerCardinality(const bitmapContainer& bc) const {
  const View<interval16> r = runs();
  int64_t n = 0;
  // The range end is exclusive and computed in 64 bits, so a run ending at 65535 passes 65536.
  for (int64_t i = 0; i < r.size(); ++i) n += bc.getCardinalityInRange(r[i].start, r[i].lastWide() + 1);
  return n;
}

ContainerRef runContainer16::iandBitmapContainer(const bitmapContainer& bc) {
  // The intersection comes back through the general container type, so it is converted by its
  // kind. The receiver thus stays a run container, even where another kind would be smaller.
  return replaceWith(newRunContainer16FromContainer(*andBitmapContainer(bc)));
}

namespace {

// The kind a union held in a temporary bitmap container takes: the full run
// container when every value is set, else the array form at 4096 values or
// fewer, else the bitmap container itself.
ContainerRef unionResult(ContainerRef r) {
  // A merge may return another kind than a bitmap container; such a result passes unchanged, and
  // the cast below relies on this test.
  if (r->containerType() != bitmapContype) return r;
  auto& bc = static_cast<bitmapContainer&>(*r);
  if (bc.cardinality <= arrayDefaultMaxSize) return bc.toArrayContainer();
  return r;
}

}  // namespace

ContainerRef runContainer16::orArray(const arrayContainer& ac) const {
  return unionResult(newBitmapContainerFromRun(*this)->orBitmap(*ac.toBitmapContainer()));
}

// Adds both counts and takes off the shared values once. For the run 1..4 and the array {3, 9}
// this is 2 + 4 - 1 = 5. The union itself is not built.
int64_t runContainer16::orArrayCardinality(const arrayContainer& ac) const {
  return ac.getCardinality() + cardinality() - andArrayCardinality(ac);
}

ContainerRef runContainer16::orBitmapContainer(const bitmapContainer& bc) const {
  return unionResult(newBitmapContainerFromRun(*this)->iorBitmap(bc));
}

int64_t runContainer16::orBitmapContainerCardinality(const bitmapContainer& bc) const {
  return cardinality() + bc.getCardinality() - andBitmapContainerCardinality(bc);
}

ContainerRef runContainer16::iorArray(const arrayContainer& ac) {
  // The temporary run container lives until the full expression ends, so its view of runs stays
  // valid while uniteRuns reads it.
  return uniteRuns(newRunContainer16FromArray(ac)->runs());
}

ContainerRef runContainer16::iorBitmapContainer(const bitmapContainer& bc) {
  return uniteRuns(newRunContainer16FromBitmapContainer(bc)->runs());
}

ContainerRef runContainer16::andNotArray(const arrayContainer& ac) const {
  // The receiver is first expanded into a bitmap container, so the subtraction does not touch its
  // runs.
  return toBitmapContainer()->andNotBitmap(*ac.toBitmapContainer());
}

ContainerRef runContainer16::andNotBitmap(const bitmapContainer& bc) const {
  return toBitmapContainer()->andNotBitmap(bc);
}

namespace {

// The receiver's values less those of other (as a bitmap), computed in a
// temporary bitmap container and turned back into runs.
Ref<runContainer16> differenceAsRuns(const runContainer16& rc, const bitmapContainer& other) {
  auto t = rc.toBitmapContainer();
  // t is a fresh container, so it can be changed in place without affecting rc. The conversion
  // back leaves the result's count unknown until it is first asked for.
  t->iandNotBitmapSurely(other);
  return newRunContainer16FromBitmapContainer(*t);
}

}  // namespace

ContainerRef runContainer16::iandNotArray(const arrayContainer& ac) {
  return replaceWith(differenceAsRuns(*this, *ac.toBitmapContainer()));
}

ContainerRef runContainer16::iandNotBitmap(const bitmapContainer& bc) {
  return replaceWith(differenceAsRuns(*this, bc));
}

ContainerRef runContainer16::iandNotRunContainer16(const runContainer16& rc) {
  return replaceWith(differenceAsRuns(*this, *rc.toBitmapContainer()));
}

ContainerRef runContainer16::xorArray(const arrayContainer& ac) const {
  return toBitmapContainer()->xorBitmap(*ac.toBitmapContainer());
}

ContainerRef runContainer16::xorBitmap(const bitmapContainer& bc) const { return toBitmapContainer()->xorBitmap(bc); }

ContainerRef runContainer16::xorRunContainer16(const runContainer16& rc) const {
  return toBitmapContainer()->xorBitmap(*rc.toBitmapContainer());
}

// ---- The contract by the other operand's kind ------------------------------------

ContainerRef runContainer16::and_(const container& o) const {
  // A full container holds every 16-bit value, so the intersection is simply the other operand, in
  // that operand's own kind.
  if (isFull()) return o.clone();
  return byKind<ContainerRef>(
      o, [&](const arrayContainer& x) { return andArray(x); },
      [&](const bitmapContainer& x) { return andBitmapContainer(x); },
      [&](const runContainer16& x) { return intersect(x); });
}

int64_t runContainer16::andCardinality(const container& o) const {
  return byKind<int64_t>(
      o, [&](const arrayContainer& x) { return andArrayCardinality(x); },
      [&](const bitmapContainer& x) { return andBitmapContainerCardinality(x); },
      [&](const runContainer16& x) { return intersectCardinality(x); });
}

// The result need not be the receiver: a full receiver yields a clone of o, and an array operand
// yields a new array container. Callers must go on with the returned reference.
ContainerRef runContainer16::iand(const container& o) {
  if (isFull()) return o.clone();
  return byKind<ContainerRef>(
      o, [&](const arrayContainer& x) { return andArray(x); },
      [&](const bitmapContainer& x) { return iandBitmapContainer(x); },
      [&](const runContainer16& x) { return inplaceIntersect(x); });
}

ContainerRef runContainer16::or_(const container& o) const {
  // Nothing can be added to a full container, so the other operand is not looked at.
  if (isFull()) return clone();
  return byKind<ContainerRef>(
      o, [&](const arrayContainer& x) { return orArray(x); },
      [&](const bitmapContainer& x) { return orBitmapContainer(x); },
      [&](const runContainer16& x) { return union_(x); });
}

int64_t runContainer16::orCardinality(const container& o) const {
  return byKind<int64_t>(
      o, [&](const arrayContainer& x) { return orArrayCardinality(x); },
      [&](const bitmapContainer& x) { return orBitmapContainerCardinality(x); },
      [&](const runContainer16& x) { return unionCardinality(x); });
}

ContainerRef runContainer16::ior(const container& o) {
  if (isFull()) return self();
  return byKind<ContainerRef>(
      o, [&](const arrayContainer& x) { return iorArray(x); },
      [&](const bitmapContainer& x) { return iorBitmapContainer(x); },
      [&](const runContainer16& x) { return inplaceUnion(x); });
}

ContainerRef runContainer16::xor_(const container& o) const {
  return byKind<ContainerRef>(
      o, [&](const arrayContainer& x) { return xorArray(x); },
      [&](const bitmapContainer& x) { return xorBitmap(x); },
      [&](const runContainer16& x) { return xorRunContainer16(x); });
}

ContainerRef runContainer16::andNot(const container& o) const {
  return byKind<ContainerRef>(
      o, [&](const arrayContainer& x) { return andNotArray(x); },
      [&](const bitmapContainer& x) { return andNotBitmap(x); },
      [&](const runContainer16& x) -> ContainerRef {
        // Always a new container: the difference with an empty operand is a
        // copy, never the receiver, which may be shared or view outside bytes.
        Ref<runContainer16> r = AndNotRunContainer16(x);
        if (r.get() == this) return Clone();
        return r;
      });
}

ContainerRef runContainer16::iandNot(const container& o) {
  return byKind<ContainerRef>(
      o, [&](const arrayContainer& x) { return iandNotArray(x); },
      [&](const bitmapContainer& x) { return iandNotBitmap(x); },
      [&](const runContainer16& x) { return iandNotRunContainer16(x); });
}

// Builds the whole intersection and counts it, so the cost is that of and_, even when the first
// values already match.
bool runContainer16::intersects(const container& o) const { return and_(o)->getCardinality() > 0; }

// ---- With a whole bitmap ------------------------------------------------------------

namespace {

// Calls f(v) for every value of the runs, through each run's last value.
template <typename F>
void forEachValue(View<interval16> r, F f) {
  for (int64_t i = 0; i < r.size(); ++i) {
    // The counter is 64 bits wide so that it can pass 65535; a 16-bit one would wrap to 0 and the
    // loop would not end for a run that reaches the top.
    for (int64_t v = r[i].start; v <= r[i].lastWide(); ++v) f(uint32_t(v));
  }
}

}  // namespace

Bitmap runContainer16::And(const Bitmap& bm) const {
  Bitmap out;
  forEachValue(runs(), [&](uint32_t v) {
    // Just the receiver's values are tested, so values of bm above 65535 do not reach the result.
    if (bm.Contains(v)) out.Add(v);
  });
  return out;
}

Bitmap runContainer16::Or(const Bitmap& bm) const {
  Bitmap out = bm.Clone();
  forEachValue(runs(), [&](uint32_t v) { out.Add(v); });
  return out;
}

Bitmap runContainer16::Xor(const Bitmap& bm) const {
  Bitmap out = bm.Clone();
  forEachValue(runs(), [&](uint32_t v) {
    // The runs give each value once, so out still has bm's answer for v when it is tested. A
    // repeated value would be flipped back.
    if (out.Contains(v)) {
      out.RemoveRange(v, uint64_t(v) + 1);
    } else {
      out.Add(v);
    }
  });
  return out;
}

// ---- Conversions ------------------------------------------------------------------

ContainerRef runContainer16::toEfficientContainer() const {
  const int64_t c = getCardinality();
  // Runs are kept while they take no more bytes than the smaller of the array form, at two bytes a
  // value, and the bitmap form. A tie keeps the runs, and the result is then the receiver itself,
  // not a copy.
  if (getSizeInBytes() <= std::min<int64_t>(2 * c, bcBaseBytes + bitmapContainerWords * wordSizeInBytes)) {
    return self();
  }
  if (c <= arrayDefaultMaxSize) return toArrayContainer();
  return newBitmapContainerFromRun(*this);
}

Ref<arrayContainer> runContainer16::toArrayContainer() const {
  // The content is sized from the count and then filled by index without a bounds check, so a
  // positive cached count must match the runs exactly.
  auto ac = newArrayContainerSize(cardinality());
  uint16_t* d = ac->content.data();
  const View<interval16> r = runs();
  int64_t pos = 0;
  for (int64_t i = 0; i < r.size(); ++i) {
    for (int64_t v = r[i].start; v <= r[i].lastWide(); ++v) d[pos++] = uint16_t(v);
  }
  return ac;
}

Ref<bitmapContainer> runContainer16::toBitmapContainer() const {
  auto bc = newBitmapContainer();
  const View<interval16> r = runs();
  int64_t n = 0;
  for (int64_t i = 0; i < r.size(); ++i) {
    n += setBitmapRangeAndCardinalityChange(bc->mutableWords(), r[i].start, r[i].lastWide() + 1);
  }
  bc->cardinality = n;
  bc->cardinality = popcntSlice(bc->words());
  return bc;
}

Ref<bitmapContainer> newBitmapContainerFromRun(const runContainer16& rc) {
  const View<interval16> r = rc.runs();
  if (r.size() == 1) return newBitmapContainerwithRange(r[0].start, r[0].lastWide());
  auto bc = newBitmapContainer();
  int64_t n = 0;
  for (int64_t i = 0; i < r.size(); ++i) {
    setBitmapRange(bc->mutableWords(), r[i].start, r[i].lastWide() + 1);
    // The runs share no value, so their lengths sum to the number of bits set and no count over
    // the words is needed.
    n += r[i].runlen();
  }
  bc->cardinality = n;
  return bc;
}

namespace {

// Turns sorted values into runs.
struct addHelper16 {
  uint16_t runstart = 0;
  // Held as in interval16, as the number of values after the first, so a lone value has 0.
  uint16_t runlen = 0;
  uint16_t actuallyAdded = 0;
  std::vector<interval16> m;

  void storeIval(uint16_t start, uint16_t len) { m.push_back(interval16{start, len}); }
  void add(uint16_t cur, uint16_t prev, int64_t i) {
    // Values that follow on extend the open run, a gap stores it and opens another, and a repeated
    // value falls through all branches unchanged. The values 5, 6, 6, 9 give {5, 1} and {9, 0}
    // with a count of 3.
    if (cur == uint16_t(prev + 1)) {
      ++runlen;
      ++actuallyAdded;
    } else if (cur < prev) {
      Panic(fmt::format("newRunContainer16FromVals sees unsorted vals; vals[{}]=cur={} < prev={}. Sort your vals "
                        "before calling us with alreadySorted == true.",
                        i, cur, prev));
    } else if (cur != prev) {
      ++actuallyAdded;
      storeIval(runstart, runlen);
      runstart = cur;
      runlen = 0;
    }
  }
};

}  // namespace

Ref<runContainer16> newRunContainer16FromArray(const arrayContainer& ac) {
  const U16s v = ac.values();
  if (v.empty()) return newRunContainer16();
  if (v.size() == 1) {
    auto rc = newRunContainer16Range(v[0], v[0]);
    rc->card.store(1, std::memory_order_relaxed);
    return rc;
  }
  addHelper16 ah;
  // The first value opens a run and is counted here, because add() needs a previous value to
  // compare with.
  ah.runstart = v[0];
  ah.actuallyAdded = 1;
  for (int64_t i = 1; i < v.size(); ++i) ah.add(v[i], v[i - 1], i);
  // The loop stores a run when the next one begins, so the last run is still open and must be
  // stored here.
  ah.storeIval(ah.runstart, ah.runlen);
  auto rc = newRunContainer16TakeOwnership(std::move(ah.m));
  rc->card.store(ah.actuallyAdded, std::memory_order_relaxed);
  return rc;
}

Ref<runContainer16> newRunContainer16FromBitmapContainer(const bitmapContainer& bc) {
  const int64_t nruns = bc.numberOfRuns();
  if (nruns == 0) return newRunContainer16();
  // The number of runs is known beforehand, so the storage is sized once for the pushes below.
  Store<interval16> runs = Store<interval16>::withCapacity(nruns);
  constexpr int64_t lastWord = bitmapContainerWords - 1;
  int64_t wi = 0;
  // cur holds the bits of word wi that have not yet gone into a run; finished runs are cleared
  // from it.
  uint64_t cur = bc.word(0);
  while (true) {
    while (cur == 0 && wi < lastWord) cur = bc.word(++wi);
    if (cur == 0) break;
    const int64_t runStart = wi * 64 + std::countr_zero(cur);
    // Fills the zeros below the run's first bit, so the lowest zero of with1s marks the run's end.
    // If the word is all ones from there up, the run goes on into the next word. For cur = 1100 in
    // binary, with1s is 1111 and the run is 2..3.
    uint64_t with1s = cur | (cur - 1);
    while (with1s == ~uint64_t(0) && wi < lastWord) with1s = bc.word(++wi);
    // The last word is reached and still all ones, so the run extends to maxLowBit and there is no
    // zero bit to look for.
    if (with1s == ~uint64_t(0)) {
      runs.push_back(interval16{uint16_t(runStart), uint16_t(maxLowBit - runStart)});
      break;
    }
    // runEnd is the first value behind the run. With bits 62 to 65 set, the scan moves to word 1,
    // which holds 11 in binary, so runEnd is 66 and the run is {62, 3}.
    const int64_t runEnd = wi * 64 + std::countr_zero(~with1s);
    runs.push_back(interval16{uint16_t(runStart), uint16_t(runEnd - 1 - runStart)});
    // Clears the ones at the bottom, which belong to the run just stored, and keeps the higher
    // bits of the word: 110011 in binary becomes 110000.
    cur = with1s & (with1s + 1);
  }
  return makeRef<runContainer16>(std::move(runs));
}

Ref<runContainer16> newRunContainer16FromContainer(const container& c) {
  // A run container is cloned instead of returned, so each kind of input gives a container apart
  // from the operand.
  return byKind<Ref<runContainer16>>(
      c, [](const arrayContainer& x) { return newRunContainer16FromArray(x); },
      [](const bitmapContainer& x) { return newRunContainer16FromBitmapContainer(x); },
      [](const runContainer16& x) { return x.Clone(); });
}

}  // namespace vorn::roaring
