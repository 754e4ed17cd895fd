// Key cursors over the files of a store.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "pkg/context/context.h"
#include "tsdb/engine/tsm1/file_store.h"
#include "tsdb/engine/tsm1/key_cursor.h"

namespace vorn::tsm1 {

// A cursor over key in the store's files from t on, in the direction (the
// same as fs.KeyCursor): the files are one consistent list, taken under the
// store's read lock and referenced by the cursor, so a concurrent replace can
// neither close a file under the cursor nor give it half of two lists.
std::unique_ptr<KeyCursor> NewKeyCursor(FileStore& fs, const context::Context& ctx, std::string_view key, int64_t t,
                                        bool ascending);

}  // namespace vorn::tsm1
