#include "tsdb/engine/tsm1/file_store.h"
#include "tsdb/engine/tsm1/key_cursor.h"

namespace vorn::tsm1 {

// The files are one consistent list, taken under the store's read lock and
// referenced by the cursor, so a concurrent replace can neither close a file
// under the cursor nor give it half of two lists.
std::unique_ptr<KeyCursor> FileStore::KeyCursor(const context::Context& ctx, std::string_view key, int64_t t,
                                                bool ascending) const {
  std::shared_lock lock(mu_);
  return newKeyCursor(ctx, *files_, key, t, ascending);
}

}  // namespace vorn::tsm1
