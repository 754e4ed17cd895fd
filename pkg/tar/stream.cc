/*
 * Walks a directory depth first and turns each visited entry into a tar header, followed by the
 * data for regular files. Stream takes the root's metadata, then Walk recurses and passes each
 * entry to the write function, which by default ends in StreamRenameFile. One Writer is shared by
 * the whole walk, so an entry must be finished before the next one starts. The first error unwinds
 * the recursion, and Stream still closes the Writer before returning it.
 */
#include "pkg/tar/stream.h"

#include "pkg/file/file.h"
#include "pkg/file/walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace vorn::tar {
namespace {

Error SysError(std::string_view op, const std::string& path, int err) {
  return Errorf("{} {}: {}", op, path, file::ErrnoText(err));
}

struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

// Visits path (with its information) and, for a directory, everything below
// it. relDir is the directory holding path, relative to the walk's root.
Error Walk(const std::string& path, const FileInfo& info, const std::string& relDir, bool isRoot,
           const std::function<Error(const FileInfo&, const std::string&, const std::string&)>& visit) {
  // isRoot is set only when the root is a directory. A root that is a plain file or a symbolic
  // link is visited as a single entry with relDir ".".
  if (!isRoot) VORN_RETURN_IF_ERROR(visit(info, relDir, path));
  if (!info.IsDir()) return Error();
  auto names = file::ReadDirNames(path);
  if (!names) return names.error();
  // For a directory index in the root, the root passes "." and index passes "index", so L0.tsl
  // inside it gets relDir "index".
  const std::string childRel = isRoot ? "." : file::Join(relDir, info.Name);
  for (const std::string& name : *names) {
    const std::string child = (path == "/" ? "" : path) + "/" + name;
    auto ci = Lstat(child);
    if (!ci) return ci.error();
    VORN_RETURN_IF_ERROR(Walk(child, *ci, childRel, false, visit));
  }
  return Error();
}

}  // namespace

bool FileInfo::IsDir() const { return S_ISDIR(Mode); }
bool FileInfo::IsRegular() const { return S_ISREG(Mode); }

Result<FileInfo> Lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Fail(SysError("lstat", path, errno));
  FileInfo f;
  f.Name = std::string(file::Base(path));
  f.Size = st.st_size;
  f.Mode = st.st_mode;
  f.ModTime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  f.Uid = st.st_uid;
  f.Gid = st.st_gid;
  f.Rdev = st.st_rdev;
  return f;
}

Error Stream(Output& w, const std::string& dir, const std::string& relativePath, const WriteFunc& writeFunc) {
  Writer tw(w);
  // Paths below dir are built as dir + "/" + name.
  std::string base = dir;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // The conditional makes a temporary in both cases, and binding it to the reference keeps it
  // alive until Stream returns.
  const WriteFunc& fn = writeFunc ? writeFunc : WriteFunc(StreamFile);
  auto root = Lstat(base);
  Error err;
  if (!root) {
    err = root.error();
  } else {
    err = Walk(base, *root, ".", root->IsDir(),
               [&](const FileInfo& f, const std::string& relDir, const std::string& full) {
                 return fn(f, file::Join(relativePath, relDir), full, tw);
               });
  }
  // The close completes the archive when the last entry is whole; its
  // result is not reported.
  (void)tw.Close();
  return err;
}

Error StreamFile(const FileInfo& f, const std::string& shardRelativePath, const std::string& fullPath, Writer& tw) {
  return StreamRenameFile(f, f.Name, shardRelativePath, fullPath, tw);
}

Error StreamRenameFile(const FileInfo& f, const std::string& tarHeaderFileName, const std::string& relativePath,
                       const std::string& fullPath, Writer& tw) {
  Header h;
  switch (f.Mode & S_IFMT) {
    case S_IFREG: h.Typeflag = kTypeReg; h.Size = f.Size; break;
    case S_IFDIR: h.Typeflag = kTypeDir; break;
    case S_IFCHR: h.Typeflag = kTypeChar; break;
    case S_IFBLK: h.Typeflag = kTypeBlock; break;
    case S_IFIFO: h.Typeflag = kTypeFifo; break;
    case S_IFLNK: {
      // The entry points where the link on disk points.
      h.Typeflag = kTypeSymlink;
      std::string target(4096, '\0');
      for (;;) {
        const ssize_t n = ::readlink(fullPath.c_str(), target.data(), target.size());
        if (n < 0) return SysError("readlink", fullPath, errno);
        // readlink neither adds a terminator nor reports a cut, so a result that fills the buffer
        // may be incomplete. A target of exactly 4096 bytes is read again with 8192.
        if (static_cast<size_t>(n) < target.size()) {
          target.resize(static_cast<size_t>(n));
          break;
        }
        target.resize(target.size() * 2);
      }
      h.Linkname = target;
      break;
    }
    case S_IFSOCK: return Errorf("tar: {}: sockets are not supported", fullPath);
    default: return Errorf("tar: {}: unknown file mode {:o}", fullPath, f.Mode);
  }
  if (h.Typeflag == kTypeChar || h.Typeflag == kTypeBlock) {
    h.Devmajor = major(f.Rdev);
    h.Devminor = minor(f.Rdev);
  }
  h.Mode = f.Mode & 07777;
  h.Uid = f.Uid;
  h.Gid = f.Gid;
  // Whole seconds, rounded down.
  h.ModTime = std::chrono::floor<std::chrono::seconds>(f.ModTime.time_since_epoch()).count();
  h.Name = file::Join(relativePath, tarHeaderFileName);
  std::replace(h.Name.begin(), h.Name.end(), '\\', '/');
  // Failures above leave the archive between entries. Once this header is out, h.Size bytes must
  // follow before the Writer can end the archive with a trailer.
  VORN_RETURN_IF_ERROR(tw.WriteHeader(h));
  if (!f.IsRegular()) return Error();

  const int fd = ::open(fullPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open", fullPath, errno);
  FdCloser closer{fd};
  // An empty file gives an empty buffer and skips the loop, though it must still open.
  std::string buf(std::min<int64_t>(h.Size, 1 << 16), '\0');
  int64_t left = h.Size;
  while (left > 0) {
    // Asking for at most left bytes cuts a file that has grown at the size in its header. With
    // full reads, 70000 bytes arrive as 65536 and then 4464.
    const ssize_t n = ::read(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size()))));
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read", fullPath, errno);
    }
    if (n == 0) {
      return Errorf("copy {}: unexpected EOF after {} of {} bytes", fullPath, h.Size - left, h.Size);
    }
    VORN_RETURN_IF_ERROR(tw.Write(std::string_view(buf.data(), static_cast<size_t>(n))));
    left -= n;
  }
  return Error();
}

// A skipped entry returns success, so the walk goes on, and a skipped directory is still descended
// into. A newer file can thus appear without an entry for its directory.
WriteFunc SinceFilterTarFile(std::chrono::system_clock::time_point since) {
  return [since](const FileInfo& f, const std::string& shardRelativePath, const std::string& fullPath, Writer& tw) {
    if (f.ModTime > since) return StreamFile(f, shardRelativePath, fullPath, tw);
    return Error();
  };
}

}  // namespace vorn::tar
