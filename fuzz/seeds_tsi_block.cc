// Seeds of the tsi_block target: tag blocks and measurement blocks written
// by their encoders, with live and deleted keys, values and measurements.
#include <string>
#include <vector>

#include "fuzz/seeds.h"
#include "pkg/bufio/bufio.h"
#include "tsdb/index/tsi1/measurement_block.h"
#include "tsdb/index/tsi1/tag_block.h"
#include "tsdb/series_set.h"

namespace vorn::fuzz {

// Each scope drives one encoder into a string sink and saves the bytes once the block is finished.
// Tag values belong to the key encoded last, so each EncodeKey must come before its values, and
// Close must come before the output is saved.
VORN_SEEDS(TSIBlocks) {
  {
    bufio::StringSink out;
    tsi1::TagBlockEncoder enc(&out);
    Check(enc.Close(), "empty tag block");
    Save("tsi_block", "tag_block_empty", out.data);
  }
  {
    bufio::StringSink out;
    tsi1::TagBlockEncoder enc(&out);
    auto few = tsdb::NewSeriesIDSet({1, 2, 9});
    std::vector<uint64_t> ids;
    // Odd IDs from 1 to 2999, 1500 in all, against the three IDs in few.
    for (uint64_t i = 1; i < 3000; i += 2) ids.push_back(i);
    auto many = tsdb::NewSeriesIDSet(ids);
    Check(enc.EncodeKey("dead", true), "tag key");
    Check(enc.EncodeKey("host", false), "tag key");
    // Only "c" is written as deleted, leaving live values on both sides of it.
    for (const char* v : {"a", "b", "c", "d", "e", "f", "g"}) Check(enc.EncodeValue(v, v[0] == 'c', *few), "tag value");
    Check(enc.EncodeKey("region", false), "tag key");
    Check(enc.EncodeValue("west", false, *many), "tag value");
    Check(enc.Close(), "tag block");
    Save("tsi_block", "tag_block", out.data);
  }
  {
    tsi1::MeasurementBlockWriter w;
    // The third and fourth arguments run on from entry to entry: 4 + 83 = 87, then 87 + 83 = 170,
    // which all six m entries share.
    w.Add("cpu", false, 4, 83, std::vector<uint64_t>{1, 2, 3});
    w.Add("mem", true, 87, 83, std::vector<uint64_t>{});
    for (int i = 0; i < 6; ++i) w.Add("m" + std::to_string(i), false, 170, 83, std::vector<uint64_t>{uint64_t(i + 10)});
    bufio::StringSink out;
    int64_t n = 0;
    Check(w.WriteTo(out, &n), "measurement block");
    Save("tsi_block", "measurement_block", out.data);
  }
}

}  // namespace vorn::fuzz
