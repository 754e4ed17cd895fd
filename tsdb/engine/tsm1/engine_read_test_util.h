// An opened engine over a shard of TSM files written by the project's
// writer, with fields declared and values put in its cache: the fixture of
// the engine's read tests.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tsdb/engine/tsm1/digest_test_util.h"
#include "tsdb/engine/tsm1/engine.h"
#include "tsdb/engine/tsm1/engine_test_util.h"
#include "tsdb/engine/tsm1/tsm_fixture_test_util.h"

namespace vorn::tsm1::testutil {

class ReadShard {
 public:
  // The file 000000001-000000001.tsm of the shard holds keys (in key
  // order), or there is no file when keys is empty.
  explicit ReadShard(const std::vector<KeyBlocks>& keys = {}) {
    std::filesystem::create_directories(dir_);
    if (!keys.empty()) WriteValuesFile(dir_ + "/000000001-000000001.tsm", keys);
    open();
  }
  // The shard's one file holds the raw blocks, readable or not.
  explicit ReadShard(const std::vector<FixtureBlock>& blocks) {
    std::filesystem::create_directories(dir_);
    WriteTSMFile(dir_ + "/000000001-000000001.tsm", blocks);
    open();
  }
  ~ReadShard() { EXPECT_TRUE(e_->Close().ok()); }
  ReadShard(const ReadShard&) = delete;
  ReadShard& operator=(const ReadShard&) = delete;

  Engine& engine() { return *e_; }
  // Declares a field of measurement.
  void Field(std::string_view measurement, std::string_view name, vornql::DataType type) {
    ASSERT_TRUE(e_->MeasurementFields(measurement)->CreateFieldIfNotExists(name, type).ok());
  }
  void Cache(const std::string& key, const Values& values) { ASSERT_TRUE(e_->Cache->Write(key, values).ok()); }
  // Whether some TSM file of the shard is still referenced by a reader.
  bool FilesInUse() {
    for (const auto& f : *e_->FileStore->Files()) {
      if (f->InUse()) return true;
    }
    return false;
  }

 private:
  void open() {
    e_ = NewEngine(1, index_, dir_, tmp_.path() + "/wal", nullptr, TestOptions(false));
    e_->WithClock(std::make_shared<FakeClock>());
    ASSERT_TRUE(e_->Open().ok());
  }

  tsm1::TempDir tmp_;
  std::string dir_ = tmp_.path() + "/db/rp/1";
  std::shared_ptr<::testing::NiceMock<MockIndex>> index_ = std::make_shared<::testing::NiceMock<MockIndex>>();
  std::shared_ptr<Engine> e_;
};

}  // namespace vorn::tsm1::testutil
