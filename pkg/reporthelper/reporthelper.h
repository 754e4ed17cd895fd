// Finding the TSM files of a storage tree laid out as database, retention
// policy and shard directories, in ascending shard order.
#pragma once

#include <functional>
#include <string>

#include "pkg/errors/error.h"

namespace vorn::reporthelper {

// Succeeds when the last element of dir is a decimal integer (an optional
// leading "+" or "-") that fits a signed 64-bit value and is above zero;
// otherwise "not a valid shard dir: <dir>".
Error IsShardDir(const std::string& dir);

// Called with the database, retention policy and shard id (the directory
// names as written) and the file's path as the walk produced it.
using ShardFileFunc =
    std::function<Error(const std::string& db, const std::string& rp, const std::string& id, const std::string& path)>;

// Walks root and collects every non-directory entry named "*.tsm", then calls
// fn for each in ascending numeric order of its shard id. Fails with the
// walk's error before fn is ever called, with "not a valid shard dir: ..."
// when a TSM file's directory is no shard directory or its absolute path is
// too short to name a database and retention policy, or with fn's first
// error (later files are not visited).
Error WalkShardDirs(const std::string& root, const ShardFileFunc& fn);

}  // namespace vorn::reporthelper
