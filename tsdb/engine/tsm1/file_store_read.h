// Key cursors over the files of a store.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "pkg/context/context.h"
#include "tsdb/engine/tsm1/file_store.h"
#include "tsdb/engine/tsm1/key_cursor.h"

namespace vorn::tsm1 {

// A cursor over key in the store's files from t on, in the direction. The
// files are taken as one consistent list: each is referenced through the
// store while its list is current, and the whole list is taken again when a
// change of the store's files came in between, so a concurrent replace can
// neither close a file under the cursor nor give it half of two lists.
std::unique_ptr<KeyCursor> NewKeyCursor(FileStore& fs, const context::Context& ctx, std::string_view key, int64_t t,
                                        bool ascending);

}  // namespace vorn::tsm1
