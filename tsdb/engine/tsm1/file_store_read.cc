#include "tsdb/engine/tsm1/file_store_read.h"

#include <vector>

namespace vorn::tsm1 {

std::unique_ptr<KeyCursor> FileStore::KeyCursor(const context::Context& ctx, std::string_view key, int64_t t,
                                                bool ascending) const {
  std::shared_lock lock(mu_);
  return newKeyCursor(ctx, *files_, key, t, ascending);
}

std::unique_ptr<KeyCursor> NewKeyCursor(FileStore& fs, const context::Context& ctx, std::string_view key, int64_t t,
                                        bool ascending) {
  return fs.KeyCursor(ctx, key, t, ascending);
}

}  // namespace vorn::tsm1
