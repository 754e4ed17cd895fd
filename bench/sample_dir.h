// A generated storage directory kept between benchmark runs, and a stream
// that discards what commands print.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <streambuf>
#include <string>

#include "cmd/vorn_inspect/sampledata/sampledata.h"

namespace vorn::bench {

// $VORN_BENCH_DIR, else defaultDir; generated with opts when it holds no
// data directory yet (remove it to regenerate). Exits on a failure.
inline std::string SampleDir(const std::string& defaultDir, const sampledata::Options& opts) {
  const char* env = std::getenv("VORN_BENCH_DIR");
  std::string d = env ? env : defaultDir;
  if (!std::filesystem::exists(d + "/data")) {
    if (Error err = sampledata::Generate(d, opts)) {
      std::fprintf(stderr, "generate %s: %s\n", d.c_str(), err.message().c_str());
      std::exit(1);
    }
  }
  return d;
}

// Discards what is written.
struct NullBuf : std::streambuf {
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

}  // namespace vorn::bench
