// vorn_zlib_gzip IN OUT: compresses IN into OUT as one gzip member with
// zlib's deflate at level 6 on one core, reading and writing 1 MiB at a
// time: the baseline of the compressed export's timing.
#include <zlib.h>

#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vorn_zlib_gzip IN OUT\n");
    return 2;
  }
  FILE* in = std::fopen(argv[1], "rb");
  FILE* out = std::fopen(argv[2], "wb");
  if (in == nullptr || out == nullptr) {
    std::perror("vorn_zlib_gzip");
    return 1;
  }
  z_stream zs{};
  if (deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return 1;
  std::vector<unsigned char> ibuf(1 << 20), obuf(1 << 20);
  int flush = Z_NO_FLUSH;
  do {
    const size_t n = std::fread(ibuf.data(), 1, ibuf.size(), in);
    flush = n < ibuf.size() ? Z_FINISH : Z_NO_FLUSH;
    zs.next_in = ibuf.data();
    zs.avail_in = unsigned(n);
    do {
      zs.next_out = obuf.data();
      zs.avail_out = unsigned(obuf.size());
      if (deflate(&zs, flush) == Z_STREAM_ERROR) return 1;
      const size_t have = obuf.size() - zs.avail_out;
      if (std::fwrite(obuf.data(), 1, have, out) != have) return 1;
    } while (zs.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&zs);
  std::fclose(in);
  return std::fclose(out) == 0 ? 0 : 1;
}
