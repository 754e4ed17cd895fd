// The WAL seed of the fuzz targets, in a file of its own: the WAL headers
// and the string codec's header both declare the Snappy corruption error.
#include <fcntl.h>
#include <snappy.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/seeds.h"
#include "tsdb/engine/tsm1/wal_entry.h"
#include "tsdb/engine/tsm1/wal_segment.h"

namespace vorn::fuzz {

namespace fs = std::filesystem;
using namespace vorn::tsm1;

void WALSegments() {
  fs::path dir = fs::temp_directory_path() / "vorn-fuzz-seeds-wal";
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string path = (dir / "_00001.wal").string();
  {
    WALSegmentWriter w(Must(SegmentFile::Open(path, O_RDWR | O_CREAT | O_TRUNC, 0666), "wal open"));
    WriteWALEntry write(ValuesByType());
    DeleteWALEntry del({"a", "b"});
    DeleteRangeWALEntry rng({"c"}, -5, 5);
    std::vector<WALEntry*> entries = {&write, &del, &rng};
    for (WALEntry* e : entries) {
      std::string payload = Must(e->MarshalBinary(), "wal entry");
      std::string compressed;
      snappy::Compress(payload.data(), payload.size(), &compressed);
      Check(w.Write(e->Type(), compressed), "wal write");
    }
    Check(w.sync(), "wal sync");
    Check(w.close(), "wal close");
  }
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Save("wal", "three-kinds", bytes);
  fs::remove_all(dir);
}

}  // namespace vorn::fuzz
