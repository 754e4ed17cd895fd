#include "tsdb/engine/tsm1/file_store_read.h"

#include <vector>

namespace vorn::tsm1 {

std::unique_ptr<KeyCursor> NewKeyCursor(FileStore& fs, const context::Context& ctx, std::string_view key, int64_t t,
                                        bool ascending) {
  for (;;) {
    std::shared_ptr<const TSMFiles> files = fs.Files();
    std::vector<std::shared_ptr<tsm1::TSMReader>> held;
    held.reserve(files->size());
    bool complete = true;
    for (const auto& f : *files) {
      // The store references the reader under its lock, or answers null
      // once the file has left its list.
      auto r = fs.TSMReader(f->Path());
      if (r && r.get() != f.get()) {
        r->Unref();
        r = nullptr;
      }
      if (!r) {
        complete = false;
        break;
      }
      held.push_back(std::move(r));
    }
    // A list that is still current after every file was referenced is one
    // consistent state of the store: every change installs a new list.
    const bool current = complete && fs.Files() == files;
    std::unique_ptr<KeyCursor> c;
    if (current) c = newKeyCursor(ctx, *files, key, t, ascending);
    for (auto& r : held) r->Unref();
    if (current) return c;
  }
}

}  // namespace vorn::tsm1
