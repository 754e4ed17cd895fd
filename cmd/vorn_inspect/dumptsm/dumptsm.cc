/*
 * Prints the make-up of one TSM file as text: a summary, an index table and a block table when
 * asked for, and statistics. Run turns the flags into the members that dump reads, so dump depends
 * on Run having set them. dump walks the index through the reader, fetches each block's raw bytes
 * over a second descriptor through blockReader, then has DecodeBlock produce the points and Layout
 * the encodings. blockStats gathers the counts during that walk, and they are printed after it.
 * The first entry that cannot be read ends the run with its error.
 */
#include "cmd/vorn_inspect/dumptsm/dumptsm.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>

#include <fmt/format.h>

#include "pkg/file/file.h"
#include "pkg/binaryutil/binaryutil.h"
#include "pkg/flagset/flagset.h"
#include "pkg/format/format.h"
#include "pkg/tabwriter/tabwriter.h"
#include "tsdb/engine/tsm1/encoding.h"
#include "tsdb/engine/tsm1/reader.h"

namespace vorn::dumptsm {

namespace {

// Names of the timestamp encodings, block types, value kinds (position t of
// blockStats::counts) and the encodings of each section kind.
const std::vector<std::string_view> timeEnc = {"none", "s8b", "rle"};
// Indexed by the type byte at the front of a block. Layout refuses bytes from 5 on, so later
// lookups stay in range.
const std::vector<std::string_view> blockTypes = {"float64", "int64", "bool", "string", "unsigned"};
// One longer than blockTypes because timestamps take position 0: a block of type 0 ("float64")
// counts under position 1 ("float").
const std::vector<std::string_view> fieldType = {"timestamp", "float", "int", "bool", "string", "unsigned"};
// The outer index is the position used in fieldType, the inner one the high four bits of a
// section's first byte. A bool block (type 2) with encoding 1 reads encDescs[3][1], "bp". Layout
// takes its bounds from these lists, so an encoding not listed here makes its blocks an error.
const std::vector<std::vector<std::string_view>> encDescs = {
    {"none", "s8b", "rle"}, {"none", "gor"}, {"none", "s8b", "rle"},
    {"none", "bp"},         {"none", "snpy"}, {"none", "s8b", "rle"},
};

struct blockStats {
  int64_t min = 0, max = 0;
  // counts[t][e]: blocks whose section t (0 timestamps, block type + 1
  // values) used encoding e.
  std::vector<std::vector<int64_t>> counts;

  // Fills skipped slots with zero. If the first count is for encoding 1, the row becomes {0, 1}
  // and the report still prints "none: 0"; encodings above the highest one seen do not appear.
  void inc(size_t t, size_t e) {
    if (counts.size() <= t) counts.resize(t + 1);
    if (counts[t].size() <= e) counts[t].resize(e + 1);
    ++counts[t][e];
  }
  // A min of 0 means that no block was counted yet, which works because blockReader::Read refuses
  // empty blocks.
  void size(int64_t n) {
    if (min == 0 || n < min) min = n;
    if (n > max) max = n;
  }
};

// The pieces of s between every occurrence of sep.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  // The separator must not be empty, or it would match at position 0 forever. "x#!~#a#!~#b" split
  // at "#!~#" gives "x", "a" and "b", all views into the caller's bytes.
  for (size_t pos; (pos = s.find(sep)) != std::string_view::npos;) {
    out.push_back(s.substr(0, pos));
    s.remove_prefix(pos + sep.size());
  }
  // Pushing the remainder even when it is empty guarantees at least one piece, so dump can use
  // split[0] for a key without a separator.
  out.push_back(s);
  return out;
}

// What step 6 of the walk reads of one block's layout.
struct blockLayout {
  uint8_t type = 0;
  size_t tsEnc = 0, valEnc = 0;
  // Both lengths include the byte that carries the encoding.
  size_t tsLen = 0, valLen = 0;
};

// Reads a block record (checksum and block) of the file open on fd at the
// entry's position, refusing entries that do not lie inside the file.
class blockReader {
 public:
  // The descriptor is borrowed and the path kept by reference, so both must outlive the reader.
  blockReader(int fd, int64_t fileSize, const std::string& path) : fd_(fd), fileSize_(fileSize), path_(path) {}

  // Fills *checksum and *data; `entry` numbers the entry of `key` in errors.
  Error Read(std::string_view key, size_t entry, const tsm1::IndexEntry& e, uint32_t* checksum,
             std::vector<uint8_t>* data) {
    // These two checks protect later reads: a shorter record has no four bytes for the checksum,
    // and a record of exactly four would leave *data empty while Layout reads data[0].
    if (e.Size < tsm1::blockChecksumSize) return Problem(key, entry, e, "size below the 4-byte checksum");
    if (e.Size == tsm1::blockChecksumSize) return Problem(key, entry, e, "empty block");
    // Subtracting from the file size avoids the overflow that Offset + Size could have. In a file
    // of 645 bytes, offset 600 with size 50 is refused because 50 > 45. It runs before the resize,
    // so a bogus size cannot cause a huge allocation.
    if (e.Offset < 0 || e.Offset > fileSize_ || int64_t(e.Size) > fileSize_ - e.Offset) {
      return Problem(key, entry, e, fmt::format("short read: the file ends at {}", fileSize_));
    }
    buf_.resize(e.Size);
    size_t done = 0;
    // pread may deliver fewer bytes than asked for, so the loop goes on from `done` until the
    // record is complete.
    while (done < buf_.size()) {
      ssize_t n = ::pread(fd_, buf_.data() + done, buf_.size() - done, off_t(e.Offset) + off_t(done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Problem(key, entry, e, fmt::format("read: {}", file::ErrnoText(errno)));
      // The range was checked against the size taken at opening, so reaching the end here means
      // that the file has shrunk since.
      if (n == 0) return Problem(key, entry, e, fmt::format("short read: got {} of {} bytes", done, buf_.size()));
      done += size_t(n);
    }
    *checksum = binaryutil::Uint32BE(buf_.data());
    data->assign(buf_.begin() + tsm1::blockChecksumSize, buf_.end());
    return Error();
  }

  Error Problem(std::string_view key, size_t entry, const tsm1::IndexEntry& e, std::string_view what) const {
    return Errorf("{}: key {} entry {} (ofs={} siz={}): {}", path_, format::Quote(key), entry, e.Offset, e.Size,
                  what);
  }

 private:
  int fd_;
  int64_t fileSize_;
  const std::string& path_;
  std::vector<uint8_t> buf_;
};

// The block must hold at least its type byte, which blockReader::Read ensures. The range checks at
// the end let the caller use the results directly as indexes into the name tables.
Result<blockLayout> Layout(std::span<const uint8_t> data) {
  blockLayout l;
  l.type = data[0];
  auto sec = tsm1::unpackBlock(data.subspan(1));
  if (!sec) return Fail(sec.error());
  if (sec->ts.empty()) return Failf("empty timestamp section");
  if (sec->values.empty()) return Failf("empty value section");
  l.tsLen = sec->ts.size();
  l.valLen = sec->values.size();
  // Only the high four bits name the encoding: a first byte of 0x1c gives 1, "s8b" for timestamps.
  l.tsEnc = sec->ts[0] >> 4;
  l.valEnc = sec->values[0] >> 4;
  // Must come before the value encoding check, which indexes encDescs with type + 1; type 5 would
  // reach past its six lists.
  if (l.type >= blockTypes.size()) return Failf("unknown block type {}", l.type);
  if (l.tsEnc >= timeEnc.size()) return Failf("unknown timestamp encoding {}", l.tsEnc);
  if (l.valEnc >= encDescs[l.type + 1].size()) return Failf("unknown {} encoding {}", blockTypes[l.type], l.valEnc);
  return l;
}

}  // namespace

void Command::printUsage() {
  *Stdout << "Dumps low-level details about tsm1 files.\n"
             "\n"
             "Usage: vorn_inspect dumptsm [flags] <path\n"
             "\n"
             "    -index\n"
             "            Dump raw index data\n"
             "    -blocks\n"
             "            Dump raw block data\n"
             "    -all\n"
             "            Dump all data. Caution: This may print a lot of information\n"
             "    -filter-key <name>\n"
             "            Only display index and block data match this key substring\n";
}

Error Command::Run(const std::vector<std::string>& args) {
  flagset::FlagSet fs("dumptsm", flagset::ErrorHandling::ExitOnError);
  fs.SetOutput(Stdout);
  fs.Usage = [this] { printUsage(); };
  bool index = false, blocks = false;
  fs.BoolVar(&index, "index", false, "Dump raw index data");
  fs.BoolVar(&blocks, "blocks", false, "Dump raw block data");
  fs.BoolVar(&dumpAll, "all", false, "Dump all data. Caution: This may print a lot of information");
  fs.StringVar(&filterKey, "filter-key", "", "Only display index and block data match this key substring");
  if (Error err = fs.Parse(args)) return err;
  // An empty first argument counts as no path. Arguments after the first are ignored.
  if (fs.Args().empty() || fs.Args()[0].empty()) {
    *Stdout << "TSM file not specified\n\n";
    printUsage();
    return Error();
  }
  path = fs.Args()[0];
  // A filter alone turns on both tables, so -filter-key needs neither -index nor -blocks beside
  // it.
  dumpBlocks = blocks || dumpAll || !filterKey.empty();
  dumpIndex = index || dumpAll || !filterKey.empty();
  return dump();
}

Error Command::dump() {
  // Standard error carries the headings; standard output is flushed first so
  // that both read in order on one terminal.
  auto err = [this](std::string_view s) {
    Stdout->flush();
    *Stderr << s;
    Stderr->flush();
  };
  auto out = [this]<typename... Args>(fmt::format_string<Args...> f, Args&&... a) {
    *Stdout << fmt::format(f, std::forward<Args>(a)...);
  };

  auto f = tsm1::OSFile::Open(path);
  if (!f) return f.error();
  struct stat st {};
  if (::fstat(f->fd(), &st) != 0) return Errorf("stat {}: {}", path, file::ErrnoText(errno));
  // Taken while f still holds the descriptor, before it is moved into the reader. The size serves
  // the summary, the bounds of blockReader and the last statistic.
  int64_t fileSize = st.st_size;
  // A second descriptor for the block reads; the reader owns the first.
  auto blocksFile = tsm1::OSFile::Open(path);
  if (!blocksFile) return blocksFile.error();
  auto opened = tsm1::NewTSMReader(std::move(*f));
  if (!opened) return Errorf("Error opening TSM files: {}", opened.error().message());
  std::unique_ptr<tsm1::TSMReader> r = std::move(*opened);
  // Closes the reader on each return below, errors included. It is declared after r and so runs
  // before r is destroyed.
  struct Closer {
    tsm1::TSMReader* r;
    ~Closer() { (void)r->Close(); }
  } closer{r.get()};

  auto [minTime, maxTime] = r->TimeRange();
  int keyCount = r->KeyCount();

  err("Summary:\n");
  out("  File: {}\n", path);
  out("  Time Range: {} - {}\n", format::AsTime{minTime}, format::AsTime{maxTime});
  // Wrapping subtraction: the span of a file with extreme times overflows.
  int64_t span = int64_t(uint64_t(maxTime) - uint64_t(minTime));
  // Series is the number of index keys, which include the field: "cpu,host=a" with three fields
  // counts three times.
  out("  Duration: {}   Series: {}   File Size: {}\n", format::AsDuration{span}, keyCount, fileSize);
  err("\n");

  std::vector<tsm1::IndexEntry> entries;
  if (dumpIndex) {
    err("Index:\n\n");
    tabwriter::Writer tw(Stdout, 8, 8, 1, '\t', 0);
    (void)tw.Write("  Pos\tMin Time\tMax Time\tOfs\tSize\tKey\tField\n");
    int64_t pos = 0;
    for (int i = 0; i < keyCount; ++i) {
      auto [key, type] = r->Key(i, &entries);
      std::vector<std::string_view> split = Split(key, tsm1::keyFieldSeparator);
      // Only the second piece is shown as the field, so "x#!~#a#!~#b" prints x and a, and a key
      // without the separator prints an empty field.
      std::string_view field = split.size() > 1 ? split[1] : std::string_view();
      for (const tsm1::IndexEntry& e : entries) {
        // Counted before the filter, so a filtered table keeps the positions of the whole file.
        // Positions start at 1, block numbers below at 0.
        ++pos;
        if (!filterKey.empty() && key.find(filterKey) == std::string_view::npos) continue;
        (void)tw.Print("  {}\t{}\t{}\t{}\t{}\t{}\t{}\n", pos, format::AsTime{e.MinTime}, format::AsTime{e.MaxTime},
                       e.Offset, e.Size, split[0], field);
        (void)tw.Flush();
      }
    }
  }

  tabwriter::Writer bw(Stdout, 8, 8, 1, '\t', 0);
  (void)bw.Write("  Blk\tChk\tOfs\tLen\tType\tMin Time\tPoints\tEnc [T/V]\tLen [T/V]\n");
  uint32_t indexSize = r->IndexSize();
  // offset is a running sum over the entry sizes in key order, starting behind the file header. It
  // feeds the Ofs column of the block table, while the reads use the offset from the index.
  int64_t offset = tsm1::headerSize, blockCount = 0, blockSize = 0, pointCount = 0;
  blockStats stats;
  blockReader br(blocksFile->fd(), fileSize, path);
  std::vector<uint8_t> data;
  tsm1::Values values;
  for (int i = 0; i < keyCount; ++i) {
    auto [key, type] = r->Key(i, &entries);
    for (size_t j = 0; j < entries.size(); ++j) {
      const tsm1::IndexEntry& e = entries[j];
      uint32_t checksum = 0;
      // Reads before filtering and whatever the flags, so a bad entry of a key that is filtered
      // out still ends the run.
      if (Error rerr = br.Read(key, j, e, &checksum, &data)) return rerr;
      blockSize += e.Size;
      // Skipped blocks still advance the offset, block number and total size, which describe the
      // whole file. Points, encodings and minimum and maximum sizes cover matching blocks only.
      if (!filterKey.empty() && key.find(filterKey) == std::string_view::npos) {
        offset += e.Size;
        ++blockCount;
        continue;
      }
      if (Error derr = tsm1::DecodeBlock(data, &values)) return derr;
      if (values.empty()) return br.Problem(key, j, e, "block holds no values");
      auto l = Layout(data);
      if (!l) return br.Problem(key, j, e, l.error().message());
      int64_t points = int64_t(values.size());
      stats.inc(0, l->tsEnc);
      stats.inc(l->type + 1, l->valEnc);
      // This length leaves out the checksum, whereas blockSize includes it: a 32-byte block adds
      // 36 to the total.
      stats.size(int64_t(data.size()));
      pointCount += points;
      if (dumpBlocks) {
        (void)bw.Print("  {}\t{}\t{}\t{}\t{}\t{}\t{}\t{}/{}\t{}/{}\n", blockCount, checksum, offset, data.size(),
                       blockTypes[l->type], format::AsTime{values[0].UnixNano()}, points, timeEnc[l->tsEnc],
                       encDescs[l->type + 1][l->valEnc], l->tsLen, l->valLen);
      }
      offset += e.Size;
      ++blockCount;
    }
  }
  // bw is flushed only here, after the heading went out. Without dumpBlocks its column titles are
  // never printed.
  if (dumpBlocks) {
    err("Blocks:\n");
    (void)bw.Flush();
    err("\n");
  }

  out("Statistics\n  Blocks:\n");
  // The average is an integer division, guarded for a file without blocks: 281 bytes in 8 blocks
  // give 35.
  out("    Total: {} Size: {} Min: {} Max: {} Avg: {}\n", blockCount, blockSize, stats.min, stats.max,
      blockCount == 0 ? 0 : blockSize / blockCount);
  out("  Index:\n    Total: {} Size: {}\n", blockCount, indexSize);
  out("  Points:\n    Total: {}\n", pointCount);
  err("  Encoding:\n");
  for (size_t t = 0; t < stats.counts.size(); ++t) {
    // A type that did not occur leaves an empty row when a later type made the table grow past it.
    if (stats.counts[t].empty()) continue;
    std::string name(fieldType[t]);
    name[0] = char(name[0] - 'a' + 'A');
    out("    {}: ", name);
    for (size_t e = 0; e < stats.counts[t].size(); ++e) {
      int64_t n = stats.counts[t][e];
      // The share is of all blocks in the file, even under a filter, and is cut to a whole number:
      // 1 of 8 prints 12%. A nonempty row implies at least one block, so the divisor is not zero.
      out("\t{}: {} ({}%) ", encDescs[t][e], n, int64_t(double(n) / double(blockCount) * 100));
    }
    out("\n");
  }
  out("  Compression:\n");
  // Floating-point division lets a run without matching points print +Inf here instead of failing.
  out("    Per block: {} bytes/point\n", format::FormatFixed(double(blockSize) / double(pointCount), 2));
  out("    Total: {} bytes/point\n", format::FormatFixed(double(fileSize) / double(pointCount), 2));
  return Error();
}

}  // namespace vorn::dumptsm
