// The kinds of shard index and storage engine, each registered under its
// name while the program starts and listed afterwards.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/errors/error.h"

namespace vorn::tsdb {

class Index;
class Engine;
class SeriesFile;
class SeriesIDSet;
struct EngineOptions;

// Builds the index of shard id of database in the index directory path.
// seriesIDSet receives the shard's series IDs; sfile is the database's
// series file, which the caller keeps open while the index lives. The index
// is shared by its shard and the shard's engine.
using NewIndexFunc = std::function<std::shared_ptr<Index>(
    uint64_t id, const std::string& database, const std::string& path, std::shared_ptr<SeriesIDSet> seriesIDSet,
    SeriesFile* sfile, const EngineOptions& opt)>;

// Builds the storage engine of shard id over its index, in the shard
// directory path with its write-ahead log under walPath; sfile as above.
using NewEngineFunc = std::function<std::shared_ptr<Engine>(
    uint64_t id, std::shared_ptr<Index> idx, const std::string& path, const std::string& walPath, SeriesFile* sfile,
    const EngineOptions& opt)>;

// Registration happens during single-threaded start-up; the registries are
// only read afterwards, without locks. A name registered twice is a
// programming error and stops the program.
void RegisterIndex(const std::string& name, NewIndexFunc fn);
void RegisterEngine(const std::string& name, NewEngineFunc fn);

// The registered index kinds ("inmem", "tsi1") and engine kinds ("tsm1"),
// sorted.
std::vector<std::string> RegisteredIndexes();
std::vector<std::string> RegisteredEngines();

// Makes the database-wide in-memory index of a database over its series
// file; the result is opaque here, and its users check its type.
using NewInmemIndexFunc = std::function<Result<std::any>(const std::string& database, SeriesFile* sfile)>;
// The maker, set by the in-memory index during start-up (empty until then)
// and only read afterwards.
NewInmemIndexFunc& NewInmemIndex();

}  // namespace vorn::tsdb
