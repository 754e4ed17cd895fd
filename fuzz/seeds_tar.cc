// Seeds of the tar target: archives of the tar writer with plain entries,
// names and link targets in extended headers, large numbers, and blocks of
// the GNU and global extensions built with the writer's header encoder.
#include <string>

#include "fuzz/seeds.h"
#include "pkg/tar/writer.h"

namespace vorn::fuzz {

namespace {

// Two archives come from the tar writer, one empty and one with varied entries, and a third is
// joined by hand from encoded header blocks and padded data. The hand-built one has no writer to
// keep it consistent, so sizes, padding, entry order and the end marker are all set here.
tar::Header Entry(char type, const std::string& name, int64_t size = 0) {
  tar::Header h;
  h.Typeflag = type;
  h.Name = name;
  h.Size = size;
  h.Mode = 0644;
  h.ModTime = 1700000000;
  return h;
}

// Rounds up to whole blocks with zero bytes. With tar's 512-byte blocks, 5 bytes become 512 and
// 600 become 1024, while an empty string stays empty.
std::string Padded(std::string d) {
  d.resize((d.size() + tar::kBlockSize - 1) / tar::kBlockSize * tar::kBlockSize, '\0');
  return d;
}

// The size in the header comes from h alone and is not taken from data, so callers must keep the
// two in step.
std::string Block(const tar::Header& h, const std::string& data) {
  return tar::EncodeHeaderBlock(h) + Padded(data);
}

}  // namespace

VORN_SEEDS(TarArchives) {
  {
    tar::StringOutput out;
    tar::Writer tw(out);
    Check(tw.Close(), "tar empty");
    Save("tar", "empty", out.data);
  }
  {
    tar::StringOutput out;
    tar::Writer tw(out);
    Check(tw.WriteHeader(Entry(tar::kTypeDir, "db/rp/1")), "tar dir");
    Check(tw.WriteHeader(Entry(tar::kTypeReg, "db/rp/1/000000001-000000001.tsm", 600)), "tar file");
    Check(tw.Write(std::string(600, 't')), "tar data");
    tar::Header link = Entry(tar::kTypeSymlink, std::string(120, 'p') + "/link");
    link.Linkname = std::string(150, 'L');
    Check(tw.WriteHeader(link), "tar link");
    tar::Header big = Entry(tar::kTypeReg, std::string(300, 'n') + "/caf\u00e9", 3);
    // 2^40 does not fit the seven octal digits of a plain uid field, and the negative time below
    // has no plain octal form either.
    big.Uid = int64_t{1} << 40;
    big.ModTime = -1;
    Check(tw.WriteHeader(big), "tar long");
    Check(tw.Write("abc"), "tar long data");
    tar::Header dev = Entry(tar::kTypeChar, "dev");
    dev.Devmajor = 8;
    dev.Devminor = 1;
    Check(tw.WriteHeader(dev), "tar dev");
    Check(tw.WriteHeader(Entry(tar::kTypeFifo, "fifo")), "tar fifo");
    Check(tw.Close(), "tar close");
    Save("tar", "writer", out.data);
  }
  {
    const std::string global = tar::PAXRecord("mtime", "5.5") + tar::PAXRecord("comment", "c");
    const std::string local = tar::PAXRecord("size", "5") + tar::PAXRecord("GNU.sparse.name", "sparse");
    // The appended NUL counts towards the size, so both long-name entries declare 201 bytes.
    const std::string name = std::string(200, 'g') + '\0';
    std::string a = Block(Entry(tar::kTypePAXGlobal, "g", int64_t(global.size())), global);
    a += Block(Entry(tar::kTypeGNULongName, "././@LongLink", int64_t(name.size())), name);
    a += Block(Entry(tar::kTypeGNULongLink, "././@LongLink", int64_t(name.size())), name);
    a += Block(Entry(tar::kTypeLink, "hard"), "");
    a += Block(Entry(tar::kTypePAX, "x", int64_t(local.size())), local);
    // Entry leaves Size at 0 here; the size=5 record in the extended header just before it
    // accounts for the five data bytes.
    a += Block(Entry(tar::kTypeReg, "sparse"), "12345");
    a += Block(Entry(tar::kTypeRegA, "old", 2), "ab") + Block(Entry('Z', "odd", 1), "z");
    // Two zero blocks end a tar archive; no Close adds them here.
    a += std::string(2 * tar::kBlockSize, '\0');
    Save("tar", "extensions", a);
  }
}

}  // namespace vorn::fuzz
