#include "pkg/limiter/writer.h"

#include <algorithm>

namespace vorn::limiter {

WriteResult Writer::Write(std::span<const uint8_t> b) {
  if (limiter_ == nullptr) return w_->Write(b);
  const size_t burst = size_t(std::max(limiter_->Burst(), 1));
  size_t n = 0;
  while (n < b.size()) {
    const size_t chunk = std::min(b.size() - n, burst);
    WriteResult r = w_->Write(b.subspan(n, chunk));
    if (r.err) return {n, r.err};
    // A sink that takes none of a chunk without failing would stall the
    // loop; it is a short write.
    if (r.n == 0) return {n, ErrShortWrite};
    n += std::min(r.n, chunk);
    if (Error err = limiter_->WaitN(ctx_, int(std::min(r.n, chunk)))) return {n, err};
  }
  return {n, Error()};
}

}  // namespace vorn::limiter
