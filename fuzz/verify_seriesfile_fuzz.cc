// The series-file verifier on one partition directory: the input is a
// 4-byte big-endian length, that many bytes of segment "0000", and the
// partition's index file.
#include <cstdint>
#include <filesystem>
#include <string>

#include "cmd/vorn_inspect/verify/seriesfile/verify.h"
#include "fuzz/fuzz_util.h"
#include "pkg/binaryutil/binaryutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  size_t n = vorn::binaryutil::Uint32BE(data);
  if (n > size - 4) n = size - 4;
  static const std::string dir = [] {
    std::filesystem::create_directories(vorn::fuzz::ScratchDir() + "/00");
    return vorn::fuzz::ScratchDir() + "/00";
  }();
  vorn::fuzz::WriteScratchFile("00/0000", data + 4, n);
  vorn::fuzz::WriteScratchFile("00/index", data + 4 + n, size - 4 - n);
  vorn::seriesfile::Verify v = vorn::seriesfile::NewVerify();
  (void)v.VerifyPartition(dir);
  return 0;
}
