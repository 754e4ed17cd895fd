/*
 * Turns bytes into a framed Snappy stream and back again. On the way out, Write gathers data in
 * buf_, Flush passes it to writeChunk, and that assembles a whole chunk in out_ for a single sink
 * write; a partly filled buffer reaches the sink only through Flush or Close. On the way in,
 * ReadFull copies from buf_ and calls fill once it is drained, and fill takes chunks through
 * readSource until one yields verified data. Both sides keep their first failure in err_, because
 * the position in the stream is no longer reliable after it.
 */
#include "tsdb/engine/tsm1/snappy_stream.h"

#include <fcntl.h>
#include <isa-l/crc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include <snappy.h>

#include "pkg/binaryutil/binaryutil.h"
#include "pkg/file/file.h"

namespace vorn::tsm1 {

uint32_t crc32c(std::span<const uint8_t> p) {
  // crc32_iscsi takes an int length and neither inverts its input nor its
  // result: feed it in pieces below 2 GiB and invert around the whole run.
  uint32_t crc = 0xFFFFFFFFu;
  constexpr size_t piece = size_t(1) << 30;
  while (!p.empty()) {
    size_t n = std::min(p.size(), piece);
    // The running crc goes into the next call, so the pieces give the same result as one pass over
    // the whole input.
    crc = crc32_iscsi(const_cast<uint8_t*>(p.data()), int(n), crc);
    p = p.subspan(n);
  }
  return ~crc;
}

uint32_t snappyMaskedCRC(std::span<const uint8_t> p) {
  uint32_t c = crc32c(p);
  return ((c >> 15) | (c << 17)) + snappyCRCMaskDelta;
}

namespace {

// Stores the low 24 bits only. The largest data chunk length, 4 + 65536 = 65540, is written as 04
// 00 01.
void putUint24LE(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
}

}  // namespace

// ---- Writer -----------------------------------------------------------------

Error snappyStreamWriter::Write(std::span<const uint8_t> p) {
  if (closed_) return ErrSnappyStreamClosed;
  if (err_) return err_;
  while (!p.empty()) {
    if (buf_.capacity() < snappyMaxBlockSize) buf_.reserve(snappyMaxBlockSize);
    // Flush empties a full buffer before the next round, so there is room for at least one byte
    // here. Writing 100000 bytes to an empty buffer emits one chunk of 65536 and leaves 34464
    // waiting.
    size_t n = std::min(p.size(), snappyMaxBlockSize - buf_.size());
    buf_.insert(buf_.end(), p.begin(), p.begin() + long(n));
    p = p.subspan(n);
    if (buf_.size() == snappyMaxBlockSize) {
      VORN_RETURN_IF_ERROR(Flush());
    }
  }
  return Error();
}

Error snappyStreamWriter::Flush() {
  if (closed_) return ErrSnappyStreamClosed;
  if (err_) return err_;
  // Nothing buffered means nothing written, not even the stream identifier.
  if (buf_.empty()) return Error();
  err_ = writeChunk(buf_);
  buf_.clear();
  return err_;
}

Error snappyStreamWriter::Close() {
  if (closed_) return ErrSnappyStreamClosed;
  Error err = Flush();
  // Set after the flush, since Flush refuses to run once closed_ is true.
  closed_ = true;
  return err;
}

Error snappyStreamWriter::writeChunk(std::span<const uint8_t> data) {
  out_.clear();
  if (!wroteStreamID_) {
    out_.push_back(snappyChunkStreamID);
    out_.resize(snappyChunkHeaderSize);
    putUint24LE(out_.data() + 1, uint32_t(snappyStreamIDBody.size()));
    out_.insert(out_.end(), snappyStreamIDBody.begin(), snappyStreamIDBody.end());
  }
  compressed_.clear();
  snappy::Compress(reinterpret_cast<const char*>(data.data()), data.size(), &compressed_);
  // Data that does not shrink by at least an eighth is stored as it is.
  bool compress = compressed_.size() < data.size() - data.size() / 8;
  // For a full block of 65536 bytes the compressed form is used at 57343 bytes or fewer; at 57344
  // the data goes out raw.
  std::span<const uint8_t> body =
      compress ? std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(compressed_.data()), compressed_.size())
               : data;
  size_t at = out_.size();
  out_.resize(at + snappyChunkHeaderSize + snappyChecksumSize);
  out_[at] = compress ? snappyChunkCompressed : snappyChunkUncompressed;
  putUint24LE(out_.data() + at + 1, uint32_t(snappyChecksumSize + body.size()));
  // The checksum covers the uncompressed data in both forms, so the reader can check it after
  // decoding.
  binaryutil::PutUint32LE(out_.data() + at + snappyChunkHeaderSize, snappyMaskedCRC(data));
  out_.insert(out_.end(), body.begin(), body.end());
  VORN_RETURN_IF_ERROR(w_->Write(out_));
  // Set only once the sink has accepted the chunk that carried the identifier.
  wroteStreamID_ = true;
  return Error();
}

// ---- Reader -----------------------------------------------------------------

Error snappyStreamReader::readSource(std::span<uint8_t> p) {
  size_t got = 0;
  while (got < p.size()) {
    auto n = r_->Read(p.subspan(got));
    if (!n) return n.error();
    // A read of zero bytes is the end of the source; whether it is clean depends on having
    // received part of p already.
    if (*n == 0) return got == 0 ? ErrEOF : ErrUnexpectedEOF;
    got += *n;
  }
  offset_ += int64_t(got);
  return Error();
}

Error snappyStreamReader::fill() {
  for (;;) {
    const int64_t chunkAt = offset_;
    uint8_t hdr[snappyChunkHeaderSize];
    // The end of the source is clean only here, between chunks; the body reads below turn ErrEOF
    // into ErrUnexpectedEOF.
    if (Error err = readSource(hdr)) return err;
    const uint8_t typ = hdr[0];
    const size_t len = size_t(hdr[1]) | size_t(hdr[2]) << 8 | size_t(hdr[3]) << 16;
    if (typ == snappyChunkStreamID) {
      if (len != snappyStreamIDBody.size()) {
        return Errorf("snappy: stream identifier of length {} at offset {}", len, chunkAt);
      }
      chunk_.resize(len);
      if (Error err = readSource(chunk_)) return err == ErrEOF ? ErrUnexpectedEOF : err;
      if (std::memcmp(chunk_.data(), snappyStreamIDBody.data(), len) != 0) {
        return Errorf("snappy: bad stream identifier at offset {}", chunkAt);
      }
      sawStreamID_ = true;
      // An identifier may appear again later, so streams joined end to end read as one.
      continue;
    }
    if (!sawStreamID_) return Errorf("snappy: stream does not start with a stream identifier");
    if (typ >= 0x02 && typ <= 0x7f) return Errorf("snappy: unsupported chunk type {:#x} at offset {}", typ, chunkAt);
    const bool data = typ == snappyChunkCompressed || typ == snappyChunkUncompressed;
    if (data && len < snappyChecksumSize) {
      return Errorf("snappy: data chunk of {} bytes at offset {} is too short", len, chunkAt);
    }
    // The subtraction cannot wrap, because data chunks shorter than the checksum were refused
    // above.
    if (typ == snappyChunkUncompressed && len - snappyChecksumSize > snappyMaxBlockSize) {
      return Errorf("snappy: uncompressed chunk of {} bytes at offset {} exceeds {}", len, chunkAt,
                    snappyMaxBlockSize);
    }
    chunk_.resize(len);
    if (Error err = readSource(chunk_)) return err == ErrEOF ? ErrUnexpectedEOF : err;
    if (!data) continue;  // padding and skippable chunks

    const uint32_t want = binaryutil::Uint32LE(chunk_.data());
    std::span<const uint8_t> body(chunk_.data() + snappyChecksumSize, len - snappyChecksumSize);
    buf_.clear();
    pos_ = 0;
    if (typ == snappyChunkCompressed) {
      size_t n = 0;
      const char* src = reinterpret_cast<const char*>(body.data());
      if (!snappy::GetUncompressedLength(src, body.size(), &n)) {
        return Errorf("snappy: corrupt compressed chunk at offset {}", chunkAt);
      }
      // Checked before the resize, so a damaged length cannot demand more than one block of
      // memory.
      if (n > snappyMaxBlockSize) {
        return Errorf("snappy: compressed chunk at offset {} holds {} bytes, more than {}", chunkAt, n,
                      snappyMaxBlockSize);
      }
      buf_.resize(n);
      if (!snappy::RawUncompress(src, body.size(), reinterpret_cast<char*>(buf_.data()))) {
        buf_.clear();
        return Errorf("snappy: corrupt compressed chunk at offset {}", chunkAt);
      }
    } else {
      buf_.assign(body.begin(), body.end());
    }
    if (snappyMaskedCRC(buf_) != want) {
      buf_.clear();
      return Errorf("snappy: checksum mismatch in chunk at offset {}", chunkAt);
    }
    // A data chunk may decode to nothing; going on to the next one guarantees that success leaves
    // at least one byte, which ReadFull needs to make progress.
    if (!buf_.empty()) return Error();
  }
}

Error snappyStreamReader::ReadFull(std::span<uint8_t> p) {
  if (err_) return err_;
  size_t got = 0;
  while (got < p.size()) {
    if (pos_ == buf_.size()) {
      if (Error err = fill()) {
        // A clean end after part of p was filled still cuts the request short.
        err_ = (err == ErrEOF && got > 0) ? ErrUnexpectedEOF : err;
        return err_;
      }
    }
    size_t n = std::min(p.size() - got, buf_.size() - pos_);
    std::memcpy(p.data() + got, buf_.data() + pos_, n);
    pos_ += n;
    got += n;
  }
  return Error();
}

int64_t snappyStreamReader::MaxRemaining() const {
  int64_t left = r_->Remaining();
  if (left < 0) return -1;
  // The smallest chunk that carries data is a header, a checksum and one
  // byte, and no chunk carries more than snappyMaxBlockSize bytes.
  constexpr int64_t minDataChunk = int64_t(snappyChunkHeaderSize + snappyChecksumSize + 1);
  const int64_t chunks = left / minDataChunk;
  // Stopping one block early leaves room to add the unread part of buf_ without overflow. With 100
  // source bytes left, 100 / 9 gives 11 chunks, so the bound is 720896 plus the unread bytes.
  if (chunks > (INT64_MAX / int64_t(snappyMaxBlockSize)) - 1) return INT64_MAX;
  return int64_t(buf_.size() - pos_) + chunks * int64_t(snappyMaxBlockSize);
}

}  // namespace vorn::tsm1
