// Tar archives: every entry is read with its data in pieces whose size comes
// from the input. The reader never takes more than the input holds, every
// entry yields exactly its size, and every failure is the reader's own
// located error. An archive read to its end marker is written again by the
// writer, and that archive reads back to the same entries.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pkg/bufio/bufio.h"
#include "pkg/tar/reader.h"
#include "pkg/tar/writer.h"

namespace {

using namespace vorn;

void require(bool ok) {
  if (!ok) __builtin_trap();
}

struct Entry {
  tar::Header h;
  std::string data;
};

// Reads all entries; false when the archive is refused.
bool ReadAll(const std::string& archive, size_t chunk, std::vector<Entry>* entries) {
  bufio::StringSource src(archive);
  tar::Reader tr(src);
  std::string buf(chunk, '\0');
  for (;;) {
    auto h = tr.Next();
    require(src.Remaining() >= 0);
    if (!h) {
      if (h.error() == ErrEOF) return true;
      require(h.error().message().starts_with("tar: "));
      require(tr.Next().error() == h.error());
      return false;
    }
    require(h->Size >= 0 && h->Size == tr.Remaining());
    Entry e{*h, ""};
    // Every other entry is left unread, for Next to skip.
    if (entries->size() % 2 == 0) {
      for (;;) {
        auto n = tr.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
        if (!n) {
          require(n.error().message().starts_with("tar: "));
          return false;
        }
        if (*n == 0) break;
        require(*n <= buf.size());
        e.data.append(buf.data(), *n);
      }
      require(static_cast<int64_t>(e.data.size()) == h->Size);
    }
    entries->push_back(std::move(e));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t chunk = size == 0 ? 1 : 1 + data[0] % 1500;
  std::vector<Entry> entries;
  if (!ReadAll(input, chunk, &entries)) return 0;

  // Write what was read, reading the unread data from a second pass.
  std::vector<Entry> full;
  require(ReadAll(input, chunk, &full));
  {
    bufio::StringSource src(input);
    tar::Reader tr(src);
    for (Entry& e : full) {
      auto h = tr.Next();
      require(h.has_value());
      e.data.resize(static_cast<size_t>(h->Size));
      require(!bufio::ReadFull(tr, std::span<uint8_t>(reinterpret_cast<uint8_t*>(e.data.data()), e.data.size())));
      // The writer keeps device numbers of devices only.
      if (e.h.Typeflag != tar::kTypeChar && e.h.Typeflag != tar::kTypeBlock) e.h.Devmajor = e.h.Devminor = 0;
    }
  }
  tar::StringOutput out;
  tar::Writer tw(out);
  for (const Entry& e : full) {
    require(!tw.WriteHeader(e.h));
    require(!tw.Write(e.data));
  }
  require(!tw.Close());
  std::vector<Entry> again;
  require(ReadAll(out.data, 4096, &again));
  require(again.size() == full.size());
  for (size_t i = 0; i < full.size(); i++) {
    require(again[i].h == full[i].h);
    if (i % 2 == 0) require(again[i].data == full[i].data);
  }
  return 0;
}
