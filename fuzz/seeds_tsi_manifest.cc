// Seeds of the tsi_manifest target: MANIFESTs written by the manifest's own
// writer (a new partition's, and one listing log and index files), and a
// few it refuses.
#include "fuzz/seeds.h"
#include "tsdb/index/tsi1/manifest.h"

namespace vorn::fuzz {

VORN_SEEDS(TSIManifests) {
  tsi1::Manifest m = tsi1::NewManifest("MANIFEST");
  m.Files = {"L0-00000001.tsl"};
  Save("tsi_manifest", "new", m.MarshalJSON());
  m.Files = {"L0-00000005.tsl", "L0-00000004.tsl", "L2-00000003.tsi", "L1-00000002.tsi", "other.txt"};
  Save("tsi_manifest", "files", m.MarshalJSON());
  m.Files = {"../L1-00000002.tsi"};
  m.Levels.resize(1);
  Save("tsi_manifest", "refused", m.MarshalJSON());
}

}  // namespace vorn::fuzz
