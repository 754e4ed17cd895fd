// Writer of TSM data files (layout in file_format.h).
//
// A TSMWriter appends ready-encoded blocks, keys in ascending byte order and
// each key's blocks one after another, then writes the index and the footer:
//
//   construct; Write or WriteBlock once per block; WriteIndex once; Close
//
// Remove replaces Close when the file is abandoned. The index is collected by
// a directIndex, in memory or spooled to a file beside the output.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/bufio/bufio.h"
#include "pkg/errors/error.h"
#include "tsdb/engine/tsm1/file_format.h"
#include "tsdb/engine/tsm1/value.h"

namespace vorn::tsm1 {

// The byte outputs of the writers.
using bufio::BufferedWriter;
using bufio::FileSink;
using bufio::StringSink;
using bufio::WriteSink;

// The index writer of a TSM file: gathers the entries of the current key and
// writes each key's record once the next key arrives, into a memory buffer or
// a spool file. The first failure to write a record is kept: every later Add
// and WriteTo returns it, so no entries are ever filed under another key.
class directIndex {
 public:
  // Memory mode.
  directIndex();
  // Spool mode: creates spoolPath exclusively (it must not exist).
  static Result<std::unique_ptr<directIndex>> NewDiskIndex(const std::string& spoolPath);
  // Deletes a spool file still open.
  ~directIndex();
  directIndex(const directIndex&) = delete;
  directIndex& operator=(const directIndex&) = delete;

  // Refuses what Add would refuse, before anything is recorded: a kept
  // failure, a key below the current one, or a new key while the current
  // key's record cannot be written (more than maxIndexEntries entries),
  // which is kept as the index writer's failure.
  Error CheckAdd(std::string_view key);
  // Records one entry; the key is copied.
  Error Add(std::string_view key, uint8_t blockType, int64_t minTime, int64_t maxTime, int64_t offset,
            uint32_t size);

  // The current key's entries when key is the current key, else empty. The
  // view is valid until the next Add.
  std::span<const IndexEntry> Entries(std::string_view key) const;
  // The first entry of the current key holding t.
  std::optional<IndexEntry> Entry(std::string_view key, int64_t t) const;
  uint64_t KeyCount() const { return keyCount_; }
  // The index size counted as key length + 4 per key and 28 per entry,
  // capped at the largest 32-bit value.
  uint32_t Size() const;

  // The output synced every fsyncEvery bytes while the index is copied.
  void SetSyncTarget(WriteSink* f) { f_ = f; }
  // Writes the current key's record, then the complete index to out.
  // Returns the bytes copied.
  Result<uint64_t> WriteTo(WriteSink& out);
  // The index as WriteTo would write it. In memory mode the buffered records
  // are consumed, so the index can be written out once.
  Result<std::vector<uint8_t>> MarshalBinary();

  // Empties the buffer; in spool mode closes and deletes the spool file.
  Error Close();
  // In spool mode closes the spool file and deletes it.
  Error Remove();

  // The spool file's path, empty in memory mode.
  const std::string& SpoolPath() const { return spoolPath_; }

 private:
  explicit directIndex(std::unique_ptr<FileSink> spool);
  Error flush();
  Error writeRecord();

  uint64_t keyCount_ = 0;
  uint64_t size_ = 0;
  uint64_t lastSync_ = 0;
  std::unique_ptr<FileSink> fd_;  // spool mode
  std::string spoolPath_;
  StringSink buf_;                // memory mode
  WriteSink* f_ = nullptr;
  std::unique_ptr<BufferedWriter> w_;
  bool hasKey_ = false;
  std::string key_;
  indexEntries indexEntries_;
  Error err_;
};

using IndexWriter = directIndex;

// The writer of one TSM file. The output is the caller's and must outlive the
// writer; the writer closes it only in Close and Remove.
class tsmWriter {
 public:
  ~tsmWriter();
  tsmWriter(const tsmWriter&) = delete;
  tsmWriter& operator=(const tsmWriter&) = delete;

  // Encodes values (one variant, ascending in time) as one block and appends
  // it under key. An empty list writes nothing. The header is written before
  // encoding, so a failed encoding leaves it written. Returns
  // ErrMaxBlocksExceeded as WriteBlock does.
  Error Write(std::string_view key, const Values& values);
  // Appends one encoded block (first byte = block type) under key. minTime
  // and maxTime are the block's first and last timestamps. An empty block
  // writes nothing. Returns ErrMaxBlocksExceeded once the key holds
  // maxIndexEntries blocks; that block is written and indexed.
  Error WriteBlock(std::string_view key, int64_t minTime, int64_t maxTime, std::span<const uint8_t> block);
  // Writes the index and the footer.
  Error WriteIndex();
  // Empties the buffer into the output and syncs it.
  Error Flush();
  // Flush, close the index writer, close the output.
  Error Close();
  // Discards the file: removes the spool file, closes the output and deletes
  // it by name.
  Error Remove();
  // Bytes written so far plus the index size, capped at the largest 32-bit
  // value.
  uint32_t Size() const;

  directIndex& index() { return *index_; }

 private:
  friend Result<std::unique_ptr<tsmWriter>> NewTSMWriter(WriteSink* output);
  friend Result<std::unique_ptr<tsmWriter>> NewTSMWriterWithDiskBuffer(WriteSink* output);
  tsmWriter(WriteSink* output, std::unique_ptr<directIndex> index);
  Error writeHeader();
  // Writes the block record and indexes it.
  Error appendBlock(std::string_view key, uint8_t type, int64_t minTime, int64_t maxTime,
                    std::span<const uint8_t> block);

  WriteSink* wrapped_;
  std::unique_ptr<BufferedWriter> w_;
  std::unique_ptr<directIndex> index_;
  int64_t n_ = 0;
  int64_t lastSync_ = 0;
};

using TSMWriter = tsmWriter;

// A writer whose index is collected in memory.
Result<std::unique_ptr<tsmWriter>> NewTSMWriter(WriteSink* output);
// A writer whose index is spooled to "<output name>.idx.tmp" (a trailing
// ".tsm.tmp" of the name dropped first) when the output has a name and can
// sync; otherwise as NewTSMWriter.
Result<std::unique_ptr<tsmWriter>> NewTSMWriterWithDiskBuffer(WriteSink* output);

// The spool file name for an output file name.
std::string spoolPathFor(std::string_view outputName);

}  // namespace vorn::tsm1
