/*
 * Builds the digest of a set of TSM files and later decides whether a stored one still matches
 * them. A build stats the files into a sorted manifest, opens a reader per file, then walks the
 * merged keys and writes a record for each key within the bounds, gathering its blocks from the
 * readers. The freshness check goes the other way: it reads the manifest back and compares it with
 * the directory, the file list, the sizes and the modification times. Both sides must sort file
 * names alike, because the check pairs files with manifest entries by position.
 */
#include "tsdb/engine/tsm1/digest.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include "pkg/format/json.h"
#include "tsdb/engine/tsm1/digest_reader.h"
#include "tsdb/engine/tsm1/digest_writer.h"
#include "tsdb/engine/tsm1/encoding.h"
#include "tsdb/engine/tsm1/merge_key_iterator.h"
#include "tsdb/engine/tsm1/reader.h"
#include "tsdb/engine/tsm1/value.h"

namespace vorn::tsm1 {

// ---- Manifest -----------------------------------------------------------------

std::string DigestManifest::MarshalJSON() const {
  // Member order and spacing are fixed here. Strings go through the JSON escaper because paths may
  // hold quotes or backslashes.
  std::string out = "{\"dir\":";
  format::AppendJSONString(&out, Dir, true);
  out += ",\"entries\":[";
  for (size_t i = 0; i < Entries.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"filename\":";
    format::AppendJSONString(&out, Entries[i].Filename, true);
    out += ",\"size\":";
    out += std::to_string(Entries[i].Size);
    out += '}';
  }
  out += "]}";
  return out;
}

Result<DigestManifest> DigestManifest::UnmarshalJSON(std::string_view data) {
  rapidjson::Document doc;
  // Parsing stops after the first complete JSON value, so bytes behind it are no error:
  // {"dir":"d"}xyz reads as the object alone.
  doc.Parse<rapidjson::kParseStopWhenDoneFlag>(data.data(), data.size());
  if (doc.HasParseError()) {
    return Failf("digest manifest: {} at offset {}", rapidjson::GetParseError_En(doc.GetParseError()),
                 doc.GetErrorOffset());
  }
  if (!doc.IsObject()) return Failf("digest manifest: not a JSON object");
  DigestManifest m;
  // A missing or null member keeps its default, here an empty Dir; a member of another type is an
  // error.
  if (auto it = doc.FindMember("dir"); it != doc.MemberEnd() && !it->value.IsNull()) {
    if (!it->value.IsString()) return Failf("digest manifest: \"dir\" is not a string");
    m.Dir.assign(it->value.GetString(), it->value.GetStringLength());
  }
  if (auto it = doc.FindMember("entries"); it != doc.MemberEnd() && !it->value.IsNull()) {
    if (!it->value.IsArray()) return Failf("digest manifest: \"entries\" is not an array");
    size_t i = 0;
    for (const auto& e : it->value.GetArray()) {
      // A null entry is refused, unlike a null member inside an entry.
      if (!e.IsObject()) return Failf("digest manifest: entry {} is not an object", i);
      DigestManifestEntry entry;
      if (auto f = e.FindMember("filename"); f != e.MemberEnd() && !f->value.IsNull()) {
        if (!f->value.IsString()) return Failf("digest manifest: \"filename\" of entry {} is not a string", i);
        entry.Filename.assign(f->value.GetString(), f->value.GetStringLength());
      }
      if (auto s = e.FindMember("size"); s != e.MemberEnd() && !s->value.IsNull()) {
        // Refuses fractions such as 1.5 and numbers outside the int64 range; negative sizes pass.
        if (!s->value.IsInt64()) return Failf("digest manifest: \"size\" of entry {} is not an integer", i);
        entry.Size = s->value.GetInt64();
      }
      m.Entries.push_back(std::move(entry));
      ++i;
    }
  }
  return m;
}

void DigestTimeSpan::Add(int64_t min, int64_t max, int n, uint32_t crc) {
  DigestTimeRange r{min, max, n, crc};
  // All four fields must match, so two blocks over the same times with different checksums both
  // stay. The search is linear in the ranges already held.
  if (std::find(Ranges.begin(), Ranges.end(), r) != Ranges.end()) return;
  Ranges.push_back(r);
}

namespace {

struct fileStatus {
  int64_t size = 0;
  int64_t modTime = 0;  // nanoseconds since the Unix epoch
};

Result<fileStatus> statFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Failf("stat {}: {}", path, std::strerror(errno));
  // Whole seconds are scaled and the fraction added: 1577836800 s and 500000000 ns give
  // 1577836800500000000.
  return fileStatus{int64_t(st.st_size), int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

std::string joinPath(const std::string& dir, std::string_view name) {
  // An empty dir yields the bare name, which stays relative instead of turning into "/name".
  if (dir.empty()) return std::string(name);
  std::string p = dir;
  if (p.back() != '/') p += '/';
  p += name;
  return p;
}

}  // namespace

Result<DigestManifest> NewDigestManifest(const std::string& dir, const std::vector<std::string>& files) {
  DigestManifest m;
  m.Dir = dir;
  for (const std::string& f : files) {
    auto st = statFile(f);
    // One file that cannot be statted fails the whole manifest.
    if (!st) return Fail(st.error());
    m.Entries.push_back({f, st->size});
  }
  // DigestFresh sorts its file list by the same bytewise string order and compares index by index,
  // so the two sorts must stay in step.
  std::sort(m.Entries.begin(), m.Entries.end(),
            [](const DigestManifestEntry& a, const DigestManifestEntry& b) { return a.Filename < b.Filename; });
  return m;
}

// ---- Building a digest ----------------------------------------------------------

namespace {

// Closes every reader when the build ends; close failures are ignored.
struct readerSet {
  std::vector<std::unique_ptr<TSMReader>> readers;
  // Runs on every return of DigestWithOptions, including when a later file fails to open.
  ~readerSet() {
    for (auto& r : readers) r->Close();
  }
};

Error writeDigest(const DigestManifest& manifest, const readerSet& rs, const DigestOptions& opts, DigestWriter& dw) {
  VORN_RETURN_IF_ERROR(dw.WriteManifest(manifest));
  std::vector<TSMFile*> files;
  // Borrowed pointers: the reader set outlives the iterator built on them.
  for (const auto& r : rs.readers) files.push_back(r.get());
  auto itr = newMergeKeyIterator(std::span<TSMFile* const>(files), "");
  while (itr->Next()) {
    std::string_view key = itr->Read().first;
    // Keys compare bytewise and a prefix sorts first, so MinKey "cpu" keeps "cpu#!~#a", while
    // MaxKey "cpu" drops it.
    if (!opts.MinKey.empty() && key < std::string_view(opts.MinKey)) continue;
    if (!opts.MaxKey.empty() && key > std::string_view(opts.MaxKey)) continue;
    DigestTimeSpan ts;
    for (const auto& r : rs.readers) {
      for (const IndexEntry& e : r->Entries(key)) {
        auto raw = r->ReadBytes(e);
        if (!raw) return raw.error();
        // Any overlap, ends included, takes the block whole: bounds 100..200 keep a block of
        // 150..300 with its own times and skip 201..300.
        if (e.MaxTime >= opts.MinTime && e.MinTime <= opts.MaxTime) {
          auto n = BlockCount(raw->block);
          if (!n) return n.error();
          ts.Add(e.MinTime, e.MaxTime, int(*n), raw->checksum);
        }
      }
    }
    // Ranges were gathered reader by reader, so they are ordered only now. Those with equal Min
    // have no fixed order among themselves.
    std::sort(ts.Ranges.begin(), ts.Ranges.end(),
              [](const DigestTimeRange& a, const DigestTimeRange& b) { return a.Min < b.Min; });
    // Written even when no block overlapped the time bounds; the key then has a range count of 0.
    VORN_RETURN_IF_ERROR(dw.WriteTimeSpan(key, ts));
  }
  return Error();
}

}  // namespace

Error DigestWithOptions(const std::string& dir, const std::vector<std::string>& files, const DigestOptions& opts,
                        WriteSink* w) {
  // A failure here or while opening the files returns before the writer exists, leaving w
  // unwritten and unclosed.
  auto manifest = NewDigestManifest(dir, files);
  if (!manifest) return manifest.error();
  readerSet rs;
  for (const std::string& path : files) {
    auto f = OSFile::Open(path);
    if (!f) return f.error();
    auto r = NewTSMReader(std::move(*f));
    if (!r) return r.error();
    rs.readers.push_back(std::move(*r));
  }
  DigestWriter dw(w);
  if (Error err = writeDigest(*manifest, rs, opts, dw)) {
    // Flush what was written and close the output; the build's own
    // failure is what the caller needs.
    dw.Close();
    return err;
  }
  // Closing flushes the rest of the stream, so its failure is a failure of the build.
  return dw.Close();
}

Error Digest(const std::string& dir, const std::vector<std::string>& files, WriteSink* w) {
  return DigestWithOptions(dir, files, DigestOptions{}, w);
}

// ---- Freshness ------------------------------------------------------------------

std::pair<bool, std::string> DigestFresh(const std::string& dir, std::vector<std::string>& files,
                                         int64_t shardLastMod) {
  auto stale = [](std::string reason) { return std::make_pair(false, std::move(reason)); };
  auto src = FileSource::Open(joinPath(dir, DigestFilename));
  if (!src) return stale(fmt::format("Can't open digest file: {}", src.error()));
  struct stat st {};
  // Asks the open descriptor, not the path, so the time belongs to the very file the manifest is
  // read from.
  if (::fstat((*src)->fd(), &st) != 0) {
    return stale(fmt::format("Can't stat digest file: {}", std::strerror(errno)));
  }
  const int64_t digestTime = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  // Only a later shard time is stale; an equal one still passes.
  if (shardLastMod > digestTime) {
    return stale(fmt::format("Shard modified: shard_time={}, digest_time={}", FormatLocalTime(shardLastMod),
                             FormatLocalTime(digestTime)));
  }
  DigestReader dr(src->get());
  auto mfest = dr.ReadManifest();
  if (!mfest) return stale(fmt::format("Can't read manifest: err={}", mfest.error()));
  // Compared as plain text, so "/a" and "/a/" count as different directories.
  if (mfest->Dir != dir) {
    return stale(fmt::format("Digest belongs to another shard. Manually copied?: manifest_dir={}, shard_dir={}",
                             mfest->Dir, dir));
  }
  // Equal counts are also what keeps Entries[i] in range in the loop below.
  if (files.size() != mfest->Entries.size()) {
    return stale(
        fmt::format("Number of tsm files differ: engine={}, manifest={}", files.size(), mfest->Entries.size()));
  }
  std::sort(files.begin(), files.end());
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string& tsmname = files[i];
    const DigestManifestEntry& entry = mfest->Entries[i];
    if (tsmname != entry.Filename) {
      return stale(fmt::format("Names don't match: manifest_entry={}, engine_name={}, manifest_name={}", i,
                               tsmname, entry.Filename));
    }
    auto fst = statFile(tsmname);
    if (!fst) return stale(fmt::format("Can't stat tsm file: manifest_entry={}, path={}", i, tsmname));
    // Size is tested before time, so a file that changed in both is reported by its size.
    if (fst->size != entry.Size) {
      return stale(fmt::format("TSM file size changed: manifest_entry={}, path={}, tsm={}, manifest={}", i, tsmname,
                               fst->size, entry.Size));
    }
    if (fst->modTime > digestTime) {
      return stale(fmt::format("TSM file modified: manifest_entry={}, path={}, tsm_time={}, digest_time={}", i,
                               tsmname, FormatLocalTime(fst->modTime), FormatLocalTime(digestTime)));
    }
  }
  return {true, ""};
}

}  // namespace vorn::tsm1
