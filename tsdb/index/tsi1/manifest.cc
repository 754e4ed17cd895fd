/*
 * Reads, checks and writes the JSON manifest that lists a partition's files and compaction levels.
 * Writing turns the struct into text, puts it in a temporary file beside the target and renames
 * that over the target; reading loads the whole file and parses it into a fresh struct. Parsing
 * checks JSON types only, while version, level count and file names are checked by a separate
 * Validate call. Both directions report the size of the text in bytes. System call failures come
 * back as errors that carry the path.
 */
#include "tsdb/index/tsi1/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include "pkg/file/file.h"
#include "pkg/file/path.h"

namespace vorn::tsi1 {

namespace {

// A JSON string literal.
void AppendQuoted(std::string* out, std::string_view s) {
  *out += '"';
  for (const char c : s) {
    switch (c) {
      case '"': *out += "\\\""; break;
      case '\\': *out += "\\\\"; break;
      case '\n': *out += "\\n"; break;
      case '\r': *out += "\\r"; break;
      case '\t': *out += "\\t"; break;
      default:
        if (uint8_t(c) < 0x20) {
          *out += fmt::format("\\u{:04x}", unsigned(uint8_t(c)));
        } else {
          *out += c;
        }
    }
  }
  *out += '"';
}

// A write may take only part of the data, so the loop drops what was taken and goes on: if 4 of 10
// bytes are accepted, the next call offers the other 6. Empty data succeeds without a call.
Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return file::PathError("write", path, errno);
    }
    data.remove_prefix(size_t(n));
  }
  return Error();
}

// The member of an object, or null when it is absent or JSON null.
const rapidjson::Value* member(const rapidjson::Value& obj, const char* name) {
  // RapidJSON's operator[] asserts that the member exists, so presence is tested first.
  if (!obj.HasMember(name)) return nullptr;
  const rapidjson::Value& v = obj[name];
  return v.IsNull() ? nullptr : &v;
}

Result<std::string> ReadAll(const std::string& path) {
  auto fd = file::OpenRegular(path, O_RDONLY);
  if (!fd) return Fail(fd.error());
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(*fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      const int e = errno;
      ::close(*fd);
      return Fail(file::PathError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(*fd);
  return out;
}

}  // namespace

bool Manifest::HasFile(std::string_view name) const {
  for (const std::string& f : Files) {
    if (f == name) return true;
  }
  return false;
}

// Too few levels are reported as an incompatible version, just like a wrong version number. File
// entries are checked in order and the first bad one is returned.
Error Manifest::Validate() const {
  if (Version != ManifestVersion || Levels.size() < 2) {
    return path.empty() ? ErrIncompatibleVersion : Wrapf(ErrIncompatibleVersion, "{}", path);
  }
  for (const std::string& f : Files) {
    // Two dots are refused anywhere in a name, so "a..b" fails as well as "..".
    const bool plain = !f.empty() && f != "." && f.find('/') == std::string::npos &&
                       f.find("..") == std::string::npos && f.find('\0') == std::string::npos;
    std::string why;
    if (!plain) {
      why = "is not a file name of the partition directory";
    } else if (f.ends_with(LogFileExt) && !IsPartitionFileName(f)) {
      why = "is a log file without an ID";
    }
    if (!why.empty()) {
      std::string quoted;
      AppendQuoted(&quoted, f);
      return Wrapf(ErrManifestCorrupt, "{}: file entry {} {}", path, quoted, why);
    }
  }
  return Error();
}

// Zero and empty fields are left out, so an entirely empty manifest gives "{}".
std::string Manifest::MarshalJSON() const {
  std::vector<std::string> fields;
  if (!Levels.empty()) {
    std::string s = "\"levels\": [";
    for (size_t i = 0; i < Levels.size(); ++i) {
      const CompactionLevel& l = Levels[i];
      s += i ? ",\n    " : "\n    ";
      std::vector<std::string> kv;
      if (l.M != 0) kv.push_back(fmt::format("\"m\": {}", l.M));
      if (l.K != 0) kv.push_back(fmt::format("\"k\": {}", l.K));
      // A level with both values zero still writes "{}", because its position in the array is its
      // level number; M = 0 and K = 2 gives an object with only "k".
      if (kv.empty()) {
        s += "{}";
        continue;
      }
      s += "{";
      for (size_t j = 0; j < kv.size(); ++j) s += (j ? ",\n      " : "\n      ") + kv[j];
      s += "\n    }";
    }
    s += "\n  ]";
    fields.push_back(std::move(s));
  }
  if (!Files.empty()) {
    std::string s = "\"files\": [";
    for (size_t i = 0; i < Files.size(); ++i) {
      s += i ? ",\n    " : "\n    ";
      AppendQuoted(&s, Files[i]);
    }
    s += "\n  ]";
    fields.push_back(std::move(s));
  }
  if (Version != 0) fields.push_back(fmt::format("\"version\": {}", Version));
  if (fields.empty()) return "{}\n";
  std::string out = "{";
  for (size_t i = 0; i < fields.size(); ++i) out += (i ? ",\n  " : "\n  ") + fields[i];
  out += "\n}\n";
  return out;
}

// The order matters: the data is synced before the rename, so the target name never points at text
// that has not been flushed. On any error before the rename the old manifest stays in place.
Result<int64_t> Manifest::Write() const {
  const std::string text = MarshalJSON();
  const std::string tmp = file::Join(file::Dir(path), ManifestTmpFileName);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(file::PathError("open", tmp, errno));
  Error err = writeAll(fd, text, tmp);
  if (!err && ::fsync(fd) != 0) err = file::PathError("sync", tmp, errno);
  // Close runs even after a failed write or sync, to free the descriptor, but its error is kept
  // only if there was none before.
  if (::close(fd) != 0 && !err) err = file::PathError("close", tmp, errno);
  if (!err) err = file::RenameFile(tmp, path);
  if (err) return Fail(err);
  return int64_t(text.size());
}

Manifest NewManifest(std::string path) {
  Manifest m;
  m.Levels = DefaultCompactionLevels();
  m.Version = ManifestVersion;
  m.path = std::move(path);
  return m;
}

Result<Manifest> UnmarshalManifest(std::string_view data, std::string path) {
  rapidjson::Document doc;
  doc.Parse(data.data(), data.size());
  if (doc.HasParseError()) {
    return Fail(Errorf("decode {}: {} at offset {}", path, rapidjson::GetParseError_En(doc.GetParseError()),
                       doc.GetErrorOffset()));
  }
  if (!doc.IsObject()) return Fail(Errorf("decode {}: not a JSON object", path));
  Manifest m;
  m.path = std::move(path);
  // Uses m.path because path has already been moved from.
  auto bad = [&m](std::string_view what) { return Fail(Errorf("decode {}: {}", m.path, what)); };
  if (const rapidjson::Value* levels = member(doc, "levels")) {
    if (!levels->IsArray()) return bad("\"levels\" is not an array");
    for (const auto& v : levels->GetArray()) {
      if (!v.IsObject()) return bad("a level is not an object");
      CompactionLevel l;
      // An absent or null value leaves the field at its default; -1 and 1.5 are both refused.
      for (const auto& [name, field] : {std::pair{"m", &l.M}, std::pair{"k", &l.K}}) {
        const rapidjson::Value* f = member(v, name);
        if (f == nullptr) continue;
        if (!f->IsUint64()) return bad(fmt::format("level \"{}\" is not an unsigned integer", name));
        *field = f->GetUint64();
      }
      m.Levels.push_back(l);
    }
  }
  if (const rapidjson::Value* files = member(doc, "files")) {
    if (!files->IsArray()) return bad("\"files\" is not an array");
    for (const auto& v : files->GetArray()) {
      if (!v.IsString()) return bad("a file entry is not a string");
      // The explicit length keeps a NUL inside a name, which Validate then rejects, instead of
      // cutting the name short there.
      m.Files.emplace_back(v.GetString(), v.GetStringLength());
    }
  }
  if (const rapidjson::Value* version = member(doc, "version")) {
    if (!version->IsInt64()) return bad("\"version\" is not an integer");
    m.Version = version->GetInt64();
  }
  return m;
}

Result<std::pair<Manifest, int64_t>> ReadManifestFile(const std::string& path) {
  auto data = ReadAll(path);
  if (!data) return Fail(data.error());
  auto m = UnmarshalManifest(*data, path);
  if (!m) return Fail(m.error());
  return std::pair<Manifest, int64_t>{std::move(*m), int64_t(data->size())};
}

Result<bool> IsPartitionDir(const std::string& path) {
  const std::string p = file::Join(path, ManifestFileName);
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) return true;
  // Only a missing path means "no"; other failures, such as denied permission, are returned as
  // errors.
  if (errno == ENOENT) return false;
  return Fail(file::PathError("stat", p, errno));
}

}  // namespace vorn::tsi1
