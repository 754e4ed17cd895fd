/*
 * Reads answer from a list of index files by asking each file in turn and merging the replies,
 * with list order, newest first, settling which file wins. The merge writes in one pass, and a
 * running byte count gives each section its offset. Tag blocks go out first and leave their
 * positions in a shared map, which the measurement block then looks up by name, so those two steps
 * cannot be swapped. The series sets, their sketches and the trailer follow.
 */
#include "tsdb/index/tsi1/index_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "models/points.h"
#include "pkg/file/file.h"
#include "tsdb/index/tsi1/encoding.h"
#include "tsdb/index/tsi1/measurement_block.h"
#include "tsdb/index/tsi1/tag_block.h"

namespace vorn::tsi1 {

std::vector<int64_t> IndexFiles::IDs() const {
  std::vector<int64_t> ids;
  ids.reserve(size());
  for (const auto& f : *this) ids.push_back(f->ID());
  return ids;
}

// Takes a reference on each file, to be balanced by one Release over the same files.
void IndexFiles::Retain() const {
  for (const auto& f : *this) f->Retain();
}

void IndexFiles::Release() const {
  for (const auto& f : *this) f->Release();
}

tsi1::Files IndexFiles::Files() const {
  tsi1::Files out;
  out.reserve(size());
  for (const auto& f : *this) out.push_back(f);
  return out;
}

std::unique_ptr<tsi1::MeasurementIterator> IndexFiles::MeasurementIterator() const {
  std::vector<std::unique_ptr<tsi1::MeasurementIterator>> itrs;
  itrs.reserve(size());
  for (const auto& f : *this) itrs.push_back(f->MeasurementIterator());
  return MergeMeasurementIterators(std::move(itrs));
}

std::vector<std::string> IndexFiles::MeasurementNames() const {
  std::vector<std::string> names;
  auto itr = MeasurementIterator();
  while (const MeasurementElem* e = itr ? itr->Next() : nullptr) names.emplace_back(e->Name());
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::unique_ptr<tsi1::TagKeyIterator>> IndexFiles::TagKeyIterator(std::string_view name) const {
  std::vector<std::unique_ptr<tsi1::TagKeyIterator>> itrs;
  for (const auto& f : *this) {
    // Skipping files without the name keeps the rest in relative order, so a newer file still
    // precedes an older one in the merge.
    if (auto itr = f->TagKeyIterator(name)) itrs.push_back(std::move(itr));
  }
  return MergeTagKeyIterators(std::move(itrs));
}

tsdb::SeriesIDIteratorPtr IndexFiles::MeasurementSeriesIDIterator(std::string_view name) const {
  tsdb::SeriesIDIterators itrs;
  for (const auto& f : *this) {
    if (auto itr = f->MeasurementSeriesIDIterator(name)) itrs.push_back(std::move(itr));
  }
  return tsdb::MergeSeriesIDIterators(std::move(itrs));
}

Result<std::shared_ptr<tsdb::SeriesIDSet>> IndexFiles::TagValueSeriesIDSet(std::string_view name,
                                                                           std::string_view key,
                                                                           std::string_view value) const {
  std::vector<std::shared_ptr<tsdb::SeriesIDSet>> sets;
  for (const auto& f : *this) {
    auto ss = f->TagValueSeriesIDSet(name, key, value);
    if (!ss) return Fail(ss.error());
    // A null set means the file has nothing for the value. When that holds for every file the
    // result is an empty set, not null, and writeTagsetTo dereferences it on that ground.
    if (*ss) sets.push_back(std::move(*ss));
  }
  auto out = tsdb::NewSeriesIDSet();
  std::vector<const tsdb::SeriesIDSet*> others;
  others.reserve(sets.size());
  for (const auto& ss : sets) others.push_back(ss.get());
  out->Merge(others);
  return out;
}

Result<IndexFilesInfo> IndexFiles::Stat() const {
  IndexFilesInfo info;
  for (const auto& f : *this) {
    struct stat st;
    if (::stat(f->Path().c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return Failf("stat {}: {}", f->Path(), file::ErrnoText(errno));
    }
    const int64_t size = int64_t(st.st_size);
    // Seconds and nanoseconds join into one number: 2 s and 5 ns give 2000000005.
    const int64_t mod = int64_t(st.st_mtim.tv_sec) * 1000000000 + int64_t(st.st_mtim.tv_nsec);
    info.MaxSize = std::max(info.MaxSize, size);
    info.Size += size;
    info.ModTime = std::max(info.ModTime, mod);
  }
  return info;
}

// ---- The merge --------------------------------------------------------------

Error IndexFiles::CompactTo(bufio::WriteSink* w, const tsdb::SeriesFile* sfile, uint64_t /*m*/, uint64_t /*k*/,
                            const pool::Signal* cancel, int64_t* n, const IndexFiles& older) const {
  *n = 0;
  if (compactionInterrupted(cancel)) return ErrCompactionInterrupted;
  bufferedOutput out(w, indexFilesBufferSize);
  bufio::BufferedWriter& bw = out.w();
  indexCompactInfo info{cancel, {}};

  if (Error err = writeTo(bw, FileSignature, n)) return err;
  // Flushing the signature at once makes an output that cannot be written fail before any merging
  // is done.
  if (Error err = bw.Flush()) return err;

  auto itr = MeasurementIterator();
  while (const MeasurementElem* e = itr ? itr->Next() : nullptr) {
    if (Error err = writeTagsetTo(bw, e->Name(), e->Deleted(), older, &info, n)) return err;
  }
  // A damaged file would leave the merge without what it holds after.
  if (Error err = itr ? itr->Err() : Error()) return err;

  IndexFileTrailer t;
  // The count so far is the offset: a 4-byte signature and tag blocks of 30 and 50 bytes put the
  // measurement block at 84.
  t.MeasurementBlock.Offset = *n;
  if (Error err = writeMeasurementBlockTo(bw, &info, n)) return err;
  t.MeasurementBlock.Size = *n - t.MeasurementBlock.Offset;

  std::shared_ptr<tsdb::SeriesIDSet> s, ts;
  if (Error err = buildSeriesIDSets(&s, &ts)) return err;

  // The sketches hold each series' text key, as those of a compacted log
  // file do, so that a series written again is counted once.
  auto sketch = NewSketch();
  auto tSketch = NewSketch();
  for (auto [set, sk] : {std::pair{s.get(), sketch.get()}, std::pair{ts.get(), tSketch.get()}}) {
    for (auto ids = set->Iterator(); ids->HasNext();) {
      const uint64_t id = ids->Next();
      // An id the series file does not know, or any id when sfile is null, stays in its set but
      // adds nothing to the sketch.
      auto series = sfile != nullptr ? sfile->Series(id) : std::nullopt;
      if (series) sk->Add(models::MakeKey(series->first, series->second));
    }
  }

  // Set bytes reach *n through this sink, so the count WriteTo returns serves only as an error
  // check; adding it too would count them twice.
  countingSink counted(&bw, n);
  for (auto [set, section] : {std::pair{s.get(), &t.SeriesIDSet}, std::pair{ts.get(), &t.TombstoneSeriesIDSet}}) {
    section->Offset = *n;
    auto written = set->WriteTo(counted);
    if (!written) return written.error();
    section->Size = *n - section->Offset;
  }
  for (auto [sk, section] :
       {std::pair{sketch.get(), &t.SeriesSketch}, std::pair{tSketch.get(), &t.TombstoneSeriesSketch}}) {
    section->Offset = *n;
    auto b = sk->MarshalBinary();
    if (!b) return b.error();
    if (Error err = writeTo(bw, std::string_view(*b), n)) return err;
    section->Size = *n - section->Offset;
  }
  // The trailer comes last because its offsets and sizes are complete only now.
  if (Error err = t.WriteTo(bw, n)) return err;
  return bw.Flush();
}

Error IndexFiles::writeTagsetTo(bufio::BufferedWriter& w, std::string_view name, bool deleted,
                                const IndexFiles& older, indexCompactInfo* info, int64_t* n) const {
  if (compactionInterrupted(info->cancel)) return ErrCompactionInterrupted;
  // Only the files above the newest drop of the measurement show its keys
  // and values. When the merge shows the measurement live again above such
  // a drop, the drop goes, and what the older files outside the merge hold
  // under the name (down to their own newest drop) is written deleted.
  const bool hides = FilesAboveMeasurementTombstone(*this, name) < size() && !deleted;
  // With three files, newest first, where the second marks the name deleted, one file lies above
  // the drop; 1 < 3 and a live result make hides true. If the newest file is itself the drop, the
  // merged measurement stays deleted and does the hiding, so older is not read.
  auto kitr = ShownTagKeys(*this, name);
  auto hitr = hides ? ShownTagKeys(older, name) : nullptr;
  TagBlockEncoder enc(&w);
  auto keyOf = [](const TagKeyElem& e) { return e.Key(); };
  auto valueOf = [](const TagValueElem& e) { return e.Value(); };
  // Either side may be null, and k decides the flag when present. If the merge shows host=a while
  // older holds host=a, host=b and region=x, the block gets host live with a live and b deleted,
  // then region deleted with x deleted.
  Error err = walkTogether(kitr.get(), hitr.get(), keyOf, [&](const TagKeyElem* k, const TagKeyElem* h) {
    const std::string_view key = k ? k->Key() : h->Key();
    VORN_RETURN_IF_ERROR(enc.EncodeKey(key, k ? k->Deleted() : true));
    auto vitr = k ? k->TagValueIterator() : nullptr;
    auto hvitr = h ? ShownTagValues(older, name, key) : nullptr;
    return walkTogether(vitr.get(), hvitr.get(), valueOf, [&](const TagValueElem* v, const TagValueElem* hv) {
      const std::string_view value = v ? v->Value() : hv->Value();
      // The ids come from this list even when only older holds the value, so no series of older
      // enter the merged file.
      auto ss = TagValueSeriesIDSet(name, key, value);
      if (!ss) return ss.error();
      return enc.EncodeValue(value, v ? v->Deleted() : true, **ss);
    });
  });
  // The encoder counts its own bytes, also those of a failed write.
  const int64_t offset = *n;
  if (!err) err = enc.Close();
  *n += enc.N();
  if (err) return err;
  // *n stood still while the encoder wrote, so offset is the block's start: from 4, a 30-byte
  // block is recorded as {4, 30} and *n becomes 34. A measurement without keys gets an entry too.
  info->tagSets[std::string(name)] = TagBlockSection{offset, *n - offset};
  return Error();
}

Error IndexFiles::writeMeasurementBlockTo(bufio::BufferedWriter& w, indexCompactInfo* info, int64_t* n) const {
  MeasurementBlockWriter mw;
  if (compactionInterrupted(info->cancel)) return ErrCompactionInterrupted;
  uint64_t kept = 0;
  std::vector<uint64_t> ids;
  auto itr = MeasurementIterator();
  while (const MeasurementElem* e = itr ? itr->Next() : nullptr) {
    ids.clear();
    auto sitr = MeasurementSeriesIDIterator(e->Name());
    while (sitr) {
      auto id = sitr->Next();
      if (!id) {
        (void)sitr->Close();
        return id.error();
      }
      if (id->SeriesID == 0) break;
      ids.push_back(id->SeriesID);
      // kept runs across measurements, so many small ones still reach the check: with 400 ids
      // each, it first happens at the third one's 200th id.
      if (++kept % 1000 == 0 && compactionInterrupted(info->cancel)) {
        (void)sitr->Close();
        return ErrCompactionInterrupted;
      }
    }
    if (sitr) (void)sitr->Close();
    std::sort(ids.begin(), ids.end());
    auto pos = info->tagSets.find(e->Name());
    // Holds because CompactTo ran writeTagsetTo for each name of this same merged iteration.
    Assert(pos != info->tagSets.end(), "measurement info not found");
    mw.Add(e->Name(), e->Deleted(), pos->second.Offset, pos->second.Size, ids);
  }
  // An iterator that stopped on damage looks like one that finished; without this check a
  // shortened block would be written as complete.
  if (Error err = itr ? itr->Err() : Error()) return err;
  return mw.WriteTo(w, n);
}

Error IndexFiles::buildSeriesIDSets(std::shared_ptr<tsdb::SeriesIDSet>* s,
                                    std::shared_ptr<tsdb::SeriesIDSet>* t) const {
  // Guards back() and the size() - 1 below, which would wrap round for an empty list.
  if (empty()) {
    *s = tsdb::NewSeriesIDSet();
    *t = tsdb::NewSeriesIDSet();
    return Error();
  }
  // The oldest file's sets are the running result and are changed in place.
  auto ss = back()->SeriesIDSet();
  if (!ss) return ss.error();
  auto ts = back()->TombstoneSeriesIDSet();
  if (!ts) return ts.error();
  // Towards the newest file: what a newer file deletes leaves S for T, and
  // what it holds leaves T for S.
  for (size_t i = size() - 1; i-- > 0;) {
    // From S={1,2}, T={}, a newer file with series {3} and tombstones {2} gives S={1,3}, T={2}. An
    // id that one file has in both ends up in S only, since its series are applied after its
    // tombstones.
    auto si = (*this)[i]->SeriesIDSet();
    if (!si) return si.error();
    auto ti = (*this)[i]->TombstoneSeriesIDSet();
    if (!ti) return ti.error();
    (*ss)->Diff(**ti);
    (*ts)->Merge({ti->get()});
    (*ts)->Diff(**si);
    (*ss)->Merge({si->get()});
  }
  *s = std::move(*ss);
  *t = std::move(*ts);
  return Error();
}

}  // namespace vorn::tsi1
