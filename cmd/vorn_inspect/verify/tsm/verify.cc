#include "cmd/vorn_inspect/verify/tsm/verify.h"

#include <isa-l/crc.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <memory>
#include <ostream>

#include <fmt/format.h>

#include "cmd/vorn_inspect/verify/files.h"
#include "pkg/file/walk.h"
#include "pkg/flagset/flagset.h"
#include "pkg/format/format.h"
#include "pkg/ordered/ordered.h"
#include "pkg/pool/task.h"
#include "pkg/tabwriter/tabwriter.h"
#include "tsdb/engine/tsm1/reader.h"

namespace vorn::tsm {

namespace {

const Error errUTF8Failed = NewError("check-utf8: failed");

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    uint32_t r;
    size_t n = format::DecodeRune(s, &r);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

// What checking one file found: its problem lines, its counts, or the
// error that kept it from being opened.
struct fileResult {
  std::string path;
  Error openErr;
  std::string lines;
  int64_t problems = 0;
  int64_t total = 0;
};

// The state both checks share: the files still to check, the first error
// that stopped the walk, and the start time. Files are checked by a pool of
// workers; their results are printed in walk order, and the first file that
// cannot be opened ends the walk there, as if the files were checked one
// after another.
class verifyTSM {
 public:
  verifyTSM(const verifyTSM&) = delete;
  verifyTSM& operator=(const verifyTSM&) = delete;

 protected:
  explicit verifyTSM(unsigned workers) : workers_(workers) {}

  Error loadFiles(const std::string& dataPath) {
    auto files = TSMFiles(dataPath);
    if (!files) return files.error();
    files_.assign(files->begin(), files->end());
    return Error();
  }

  // Moves the next path into f_; false when none is left.
  bool Next() {
    if (files_.empty()) return false;
    f_ = std::move(files_.front());
    files_.pop_front();
    return true;
  }

  // Opens path; on failure returns null with the error in *err.
  static std::unique_ptr<tsm1::TSMReader> TSMReader(const std::string& path, Error* err) {
    auto f = tsm1::OSFile::Open(path);
    if (!f) {
      *err = f.error();
      return nullptr;
    }
    auto r = tsm1::NewTSMReader(std::move(*f));
    if (!r) {
      *err = r.error();  // the file closes as `f` goes out of scope
      return nullptr;
    }
    return std::move(*r);
  }

  // Checks every file with check(reader, result), which appends the file's
  // problem lines and counts to the result; prints them with a healthy line
  // for a file without problems, and the summary line headed `summary`.
  template <typename F>
  Error walk(tabwriter::Writer& w, const std::string& dataPath, std::string_view summary, F check);

  void Start() { start_ = std::chrono::steady_clock::now(); }
  double ElapsedSeconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

  const unsigned workers_;
  std::deque<std::string> files_;
  std::string f_;
  std::chrono::steady_clock::time_point start_;
  Error err_;
  int64_t totalErrors_ = 0;
  int64_t total_ = 0;
};

template <typename F>
Error verifyTSM::walk(tabwriter::Writer& w, const std::string& dataPath, std::string_view summary, F check) {
  if (Error err = loadFiles(dataPath)) return err;
  Start();
  bool stopped = false;
  {
    ordered::Pipeline<fileResult> files(workers_, 2 * size_t(workers_), [&](fileResult& res) {
      if (stopped) return;  // checked ahead of a file that could not be opened
      if (res.openErr) {
        err_ = res.openErr;
        stopped = true;
        return;
      }
      totalErrors_ += res.problems;
      total_ += res.total;
      w.Print("{}", res.lines);
      if (res.problems == 0) w.Print("{}: healthy\n", res.path);
    });
    while (!stopped && Next()) {
      files.Submit([path = f_, &check] {
        fileResult res;
        res.path = path;
        auto r = TSMReader(path, &res.openErr);
        if (!r) return res;
        check(*r, res);
        (void)r->Close();
        return res;
      });
    }
    files.Finish();
  }
  w.Print("{}: {} / {}, in {}s\n", summary, totalErrors_, total_, format::AsFloat{ElapsedSeconds()});
  return Error();
}

// Compares the CRC-32 of every block with the checksum stored before it.
class verifyChecksums : verifyTSM {
 public:
  explicit verifyChecksums(unsigned workers) : verifyTSM(workers) {}

  Error Run(tabwriter::Writer& w, const std::string& dataPath) {
    if (Error err = walk(w, dataPath, "Broken Blocks", [](tsm1::TSMReader& r, fileResult& res) {
          auto it = r.BlockIterator();
          for (int64_t block = 0; it->Next(); ++block) {
            ++res.total;
            auto b = it->Read();
            if (!b) {
              ++res.problems;
              fmt::format_to(std::back_inserter(res.lines),
                             "{}: could not get checksum for key {} block {} due to error: {}\n", res.path,
                             format::AsBytes(""), block, format::AsQuoted{b.error().message()});
              continue;
            }
            uint32_t got = crc32_gzip_refl(0, b->block.data(), b->block.size());
            if (got != b->checksum) {
              ++res.problems;
              fmt::format_to(std::back_inserter(res.lines), "{}: got {} but expected {} for key {}, block {}\n",
                             res.path, b->checksum, got, format::AsBytes(b->key), block);
            }
          }
        })) {
      return err;
    }
    return err_;
  }
};

// Checks that every key of each file's index is valid UTF-8.
class verifyUTF8 : verifyTSM {
 public:
  explicit verifyUTF8(unsigned workers) : verifyTSM(workers) {}

  Error Run(tabwriter::Writer& w, const std::string& dataPath) {
    if (Error err = walk(w, dataPath, "Invalid Keys", [](tsm1::TSMReader& r, fileResult& res) {
          int n = r.KeyCount();
          res.total += n;
          for (int i = 0; i < n; ++i) {
            if (ValidUTF8(r.KeyAt(i).first)) continue;
            ++res.problems;
            fmt::format_to(std::back_inserter(res.lines), "{}: key #{} is not valid UTF-8\n", res.path, i);
          }
        })) {
      return err;
    }
    if (totalErrors_ > 0 && !err_) err_ = errUTF8Failed;
    return err_;
  }
};

}  // namespace

std::string Usage(const std::string& home) {
  return fmt::format(R"(Verifies the integrity of TSM files.

Usage: vorn_inspect verify [flags]

    -dir <path>
            The root storage path.
            Must be changed if you are using a non-default storage directory.
            Defaults to "{}/.dovive".
    -check-utf8 
            Verify series keys are valid UTF-8.
            This check skips verification of block checksums.
 )",
                     home);
}

Result<std::vector<std::string>> TSMFiles(const std::string& dataPath) {
  auto files = verify::FilesWithExt(dataPath, ".tsm");
  if (!files) return Fail(Wrapf(files.error(), "could not load storage files (use -dir for custom storage root)"));
  return files;
}

Error Command::Run(const std::vector<std::string>& args) {
  const char* env = std::getenv("HOME");
  std::string home = env ? env : "";
  std::string dir;
  bool checkUTF8 = false;
  flagset::FlagSet fs("verify", flagset::ErrorHandling::ExitOnError);
  fs.SetOutput(Stdout);
  fs.StringVar(&dir, "dir", home + "/.dovive", "Root storage path. [$HOME/.dovive]");
  fs.BoolVar(&checkUTF8, "check-utf8", false, "Verify series keys are valid UTF-8");
  fs.Usage = [this, &home] { *Stdout << Usage(home); };
  if (Error err = fs.Parse(args)) return err;

  std::string dataPath = file::Join(dir, "data");
  tabwriter::Writer w(Stdout, 16, 8, 0, '\t', 0);
  Error err;
  const unsigned workers = Workers > 0 ? unsigned(Workers) : unsigned(pool::Processors());
  if (checkUTF8) {
    verifyUTF8 v(workers);
    err = v.Run(w, dataPath);
  } else {
    verifyChecksums v(workers);
    err = v.Run(w, dataPath);
  }
  (void)w.Flush();
  return err;
}

}  // namespace vorn::tsm
