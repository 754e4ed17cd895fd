/*
 * Forwards to the mapping package after refusing a nonzero offset, a check that comes first and so
 * applies to anonymous buffers too.
 */
#include "tsdb/engine/tsm1/file_mapping.h"

namespace vorn::tsm1 {

Result<vorn::mmap::Mapping> mmap(int fd, int64_t offset, size_t length) {
  if (offset != 0) return Failf("mmap: offset {} is not supported, views start at the file's first byte", offset);
  if (fd < 0) return vorn::mmap::Mapping::Anonymous(length);
  return vorn::mmap::Mapping::FromFd(fd, length);
}

Error munmap(vorn::mmap::Mapping& view) { return view.Unmap(); }

}  // namespace vorn::tsm1
