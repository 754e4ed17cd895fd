// What the engine benchmarks share: an opened engine without a WAL over an
// in-memory index and a series file, in a fresh temporary directory of the
// process that is removed with it. The shard directory (ShardDir()) may be
// filled with TSM files before Open.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "tsdb/engine/tsm1/engine.h"
#include "tsdb/engine/tsm1/engine_crash_util.h"
#include "tsdb/index/inmem/inmem.h"
#include "tsdb/series_file.h"

namespace vorn::tsm1::bench {

class InmemShard {
 public:
  explicit InmemShard(std::string_view name)
      : dir_(std::filesystem::temp_directory_path() / fmt::format("{}_{}", name, ::getpid())) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(ShardDir());
  }
  ~InmemShard() {
    if (e_) (void)e_->Close();
    e_.reset();
    shardIndex_.reset();
    idx_.reset();
    if (sfile_) sfile_->Close();
    std::filesystem::remove_all(dir_);
  }
  InmemShard(const InmemShard&) = delete;
  InmemShard& operator=(const InmemShard&) = delete;

  std::string ShardDir() const { return (dir_ / "db/rp/1").string(); }

  // Opens the series file, the index and the engine.
  Error Open() {
    sfile_ = std::make_unique<tsdb::SeriesFile>((dir_ / "_series").string());
    VORN_RETURN_IF_ERROR(sfile_->Open());
    idx_ = inmem::NewIndex("db0", sfile_.get());
    tsdb::EngineOptions iopt;
    iopt.InmemIndex = idx_;
    shardIndex_ = inmem::NewShardIndex(1, "db0", (dir_ / "index").string(), std::make_shared<tsdb::SeriesIDSet>(),
                                       sfile_.get(), iopt);
    e_ = NewEngine(1, shardIndex_, ShardDir(), (dir_ / "wal").string(), sfile_.get(), TestOptions(false, 0));
    return e_->Open();
  }

  Engine& engine() { return *e_; }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<tsdb::SeriesFile> sfile_;
  std::shared_ptr<inmem::Index> idx_;
  std::shared_ptr<tsdb::Index> shardIndex_;
  std::shared_ptr<Engine> e_;
};

}  // namespace vorn::tsm1::bench
