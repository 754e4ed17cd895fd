/*
 * Keeps the field names and types of each measurement in memory, and stores them in one file so
 * that they outlast the process. A new field is published by swapping in a complete copy of its
 * measurement's map, while a lock on the set guards only which measurements exist.
 * NewMeasurementFieldSet loads the file before the set is handed out. Save then encodes the set
 * under the lock, writes a temporary file without it, and takes the lock again to rename that file
 * into place. Version numbers decide which of several overlapping saves may do so. The end of the
 * file turns a partial write into an error that callers can take apart.
 */
#include "tsdb/shard.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

#include "pkg/file/file.h"
#include "tsdb/errors.h"
#include "tsdb/internal/field_set.pb.h"

namespace vorn::tsdb {

// ---- MeasurementFields ----

MeasurementFields::MeasurementFields() : fields_(std::make_shared<const FieldMap>()) {}

MeasurementFields::MeasurementFields(FieldMap fields) : fields_(std::make_shared<const FieldMap>(std::move(fields))) {}

// Looks first without the mutex, since the field usually has to be found rather than made. Adding
// one copies the whole map, so its cost grows with the number of fields.
Error MeasurementFields::CreateFieldIfNotExists(std::string_view name, vornql::DataType typ) {
  auto typeCheck = [typ](const tsdb::Field& f) { return f.Type != typ ? ErrFieldTypeConflict : Error(); };
  {
    auto m = current();
    if (auto it = m->find(name); it != m->end()) return typeCheck(it->second);
  }
  std::lock_guard lock(mu_);
  // The map is read and searched again under the mutex: another writer may have published this
  // field since the first look, and copying the older map would drop that change.
  auto m = current();
  if (auto it = m->find(name); it != m->end()) return typeCheck(it->second);
  auto next = std::make_shared<FieldMap>();
  next->reserve(m->size() + 1);
  next->insert(m->begin(), m->end());
  // The number wraps at 8 bits: with 255 fields present the next one gets 256, stored as 0, and
  // the one after it gets 1. It is therefore no unique key.
  tsdb::Field f{static_cast<uint8_t>(m->size() + 1), std::string(name), typ};
  // The key is copied from f.Name before f is moved from, because a pair builds its first member
  // before its second.
  next->emplace(f.Name, std::move(f));
  // Readers that loaded the previous map keep it alive through their own pointer until they are
  // done.
  fields_.store(std::move(next));
  return Error();
}

int MeasurementFields::FieldN() const { return static_cast<int>(current()->size()); }

// The result holds on to the whole map it was found in, so a pointer kept for long also keeps a
// map that has since been replaced.
std::shared_ptr<const tsdb::Field> MeasurementFields::Field(std::string_view name) const {
  auto m = current();
  auto it = m->find(name);
  if (it == m->end()) return nullptr;
  // Shares the map's ownership: the field lives as long as the pointer.
  return std::shared_ptr<const tsdb::Field>(std::move(m), &it->second);
}

bool MeasurementFields::HasField(std::string_view name) const {
  auto m = current();
  return m->find(name) != m->end();
}

std::vector<std::string> MeasurementFields::FieldKeys() const {
  auto m = current();
  std::vector<std::string> keys;
  keys.reserve(m->size());
  for (const auto& [name, f] : *m) keys.push_back(name);
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::unordered_map<std::string, vornql::DataType> MeasurementFields::FieldSet() const {
  auto m = current();
  std::unordered_map<std::string, vornql::DataType> out;
  out.reserve(m->size());
  for (const auto& [name, f] : *m) out.emplace(name, f.Type);
  return out;
}

void MeasurementFields::ForEachField(
    const std::function<bool(const std::string& name, vornql::DataType typ)>& fn) const {
  // The walk runs over this one map and holds no lock. fn may thus add fields to the same
  // measurement, but the walk does not visit them.
  auto m = current();
  for (const auto& [name, f] : *m) {
    if (!fn(name, f.Type)) return;
  }
}

int MeasurementFields::bytes() const {
  auto m = current();
  size_t b = 32;
  // The name counts twice, as the map's key and inside the field. A single field "value" gives 32
  // + 5 + 5 + 56 = 98.
  for (const auto& [name, f] : *m) b += name.size() + f.Name.size() + 56;
  return static_cast<int>(b);
}

// ---- MeasurementFieldSet ----

MeasurementFieldSet::MeasurementFieldSet(std::string path) : path_(std::move(path)) {}

std::pair<std::shared_ptr<MeasurementFieldSet>, Error> NewMeasurementFieldSet(std::string path) {
  auto fs = std::make_shared<MeasurementFieldSet>(std::move(path));
  Error err = fs->load();
  return {std::move(fs), std::move(err)};
}

std::shared_ptr<MeasurementFields> MeasurementFieldSet::Fields(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = fields_.find(name);
  return it == fields_.end() ? nullptr : it->second;
}

// The common case needs only the read lock of Fields. The second lookup, under the write lock,
// makes threads that race for the same name end up with the same object.
std::shared_ptr<MeasurementFields> MeasurementFieldSet::CreateFieldsIfNotExists(std::string_view name) {
  if (auto mf = Fields(name)) return mf;
  std::unique_lock lock(mu_);
  auto it = fields_.find(name);
  if (it == fields_.end()) it = fields_.emplace(std::string(name), std::make_shared<MeasurementFields>()).first;
  return it->second;
}

// Code that already holds the measurement's fields can go on using them, but they are detached:
// what is added to them later no longer reaches the file.
void MeasurementFieldSet::Delete(std::string_view name) {
  std::unique_lock lock(mu_);
  if (auto it = fields_.find(name); it != fields_.end()) fields_.erase(it);
}

Error MeasurementFieldSet::DeleteWithLock(std::string_view name, const std::function<Error()>& fn) {
  std::unique_lock lock(mu_);
  // fn runs with the write lock held, so it must not call methods of this set that lock: the mutex
  // is not recursive.
  VORN_RETURN_IF_ERROR(fn());
  if (auto it = fields_.find(name); it != fields_.end()) fields_.erase(it);
  return Error();
}

bool MeasurementFieldSet::IsEmpty() const {
  std::shared_lock lock(mu_);
  return fields_.empty();
}

int MeasurementFieldSet::Bytes() const {
  std::shared_lock lock(mu_);
  size_t b = 24;
  // Measurement "cpu" with the one field "value" adds 3 + 98 + 24 = 125.
  for (const auto& [name, mf] : fields_) b += name.size() + static_cast<size_t>(mf->bytes()) + 24;
  b += path_.size() + 24;
  return static_cast<int>(b);
}

// The lock fixes the list of measurements but does not stop fields from being added to them. Each
// measurement is encoded from the map published when its turn comes. Field numbers are not
// written, only names and types.
Result<std::string> MeasurementFieldSet::marshalMeasurementFieldSetNoLock() const {
  ::tsdb::MeasurementFieldSet pb;
  for (const auto& [name, mf] : fields_) {
    ::tsdb::MeasurementFields* m = pb.add_measurements();
    m->set_name(name);
    mf->ForEachField([m](const std::string& field, vornql::DataType typ) {
      ::tsdb::Field* f = m->add_fields();
      f->set_name(field);
      f->set_type(static_cast<int32_t>(typ));
      return true;
    });
  }
  std::string out;
  if (!pb.SerializeToString(&out)) {
    return Failf("marshal field set {}: the encoding exceeds {} bytes", path_, INT_MAX);
  }
  return out;
}

namespace {

// An open file descriptor, closed when the owner goes away.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    // After Close the number is -1 and is not closed again. A second close could hit a descriptor
    // that another thread has opened under the same number.
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting the failure.
  int Close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

// A write may accept only part of the data: of 10 bytes it may take 6, and the next round then
// offers the remaining 4. An interrupted call is repeated.
Error WriteAll(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return file::PathError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

// Reads from fd until the end of the file, appending to out.
Error ReadToEnd(int fd, const std::string& path, std::string* out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return file::PathError("read", path, errno);
    }
    if (n == 0) return Error();
    out->append(buf, static_cast<size_t>(n));
  }
}

// True for "<base>.<digits>.tmp": the temporary file of a save.
bool IsSaveTempName(std::string_view name, std::string_view base) {
  constexpr std::string_view suffix = ".tmp";
  // For "fields.idx" the shortest match is "fields.idx.1.tmp", 16 characters. The check keeps the
  // indexes below in range and ensures at least one digit, since all_of is also true for an empty
  // text.
  if (name.size() < base.size() + 1 + 1 + suffix.size()) return false;
  if (name.substr(0, base.size()) != base || name[base.size()] != '.') return false;
  if (name.substr(name.size() - suffix.size()) != suffix) return false;
  std::string_view digits = name.substr(base.size() + 1, name.size() - base.size() - 1 - suffix.size());
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Removes the temporary files that saves interrupted by a crash left beside
// path. Save versions restart at 1 with every process, so a leftover would
// make a later save of the same version fail. Best effort: a leftover that
// cannot be removed shows up as the failure of that save.
void RemoveSaveLeftovers(const std::string& path) {
  std::filesystem::path p(path);
  // A bare file name has an empty parent, which opendir cannot open; "." stands for the same
  // directory.
  std::string dir = p.parent_path().empty() ? "." : p.parent_path().string();
  std::string base = p.filename().string();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    if (!IsSaveTempName(e->d_name, base)) continue;
    std::string full = dir + "/" + e->d_name;
    struct stat st;
    // lstat looks at the entry itself, so a symbolic link or a directory with a matching name is
    // left alone.
    if (::lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(full.c_str());
  }
  ::closedir(d);
}

}  // namespace

Error MeasurementFieldSet::Save() {
  uint64_t version;
  std::string encoded;
  {
    std::unique_lock lock(mu_);
    // Number and encoding are taken under the same lock, so a higher version was encoded later. A
    // save that fails leaves a gap in the numbers, which does no harm.
    version = ++memoryVersion_;
    if (fields_.empty()) {
      if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return file::PathError("remove", path_, errno);
      // Recorded so that an older save still writing cannot bring the file back: if save 2 removes
      // it, save 1 later finds 1 < 2 and drops its own.
      writtenVersion_ = memoryVersion_;
      return Error();
    }
    auto enc = marshalMeasurementFieldSetNoLock();
    if (!enc) return enc.error();
    encoded = std::move(*enc);
  }

  const std::string tmp = path_ + "." + std::to_string(version) + ".tmp";
  // O_EXCL makes the open fail if the name exists, so a save never writes into a temporary file
  // that is already there.
  int raw = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_SYNC | O_CLOEXEC, 0666);
  if (raw < 0) return file::PathError("open", tmp, errno);
  Fd fd(raw);
  // The temporary file goes on every way out; once renamed there is nothing
  // left under its name.
  bool renamed = false;
  // Holds references, so it sees the value that renamed has when Save returns, on whichever path.
  struct Remover {
    const std::string& path;
    const bool& renamed;
    ~Remover() {
      if (!renamed) ::unlink(path.c_str());
    }
  } remover{tmp, renamed};

  VORN_RETURN_IF_ERROR(WriteAll(fd.get(), tmp, fieldsIndexMagic));
  VORN_RETURN_IF_ERROR(WriteAll(fd.get(), tmp, encoded));
  // The data must be on disk before the rename; otherwise a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd.get()) != 0) return file::PathError("sync", tmp, errno);
  if (fd.Close() != 0) return file::PathError("close", tmp, errno);

  // No lock is held here, so the hook can let a newer save run to its end before this one goes on.
  if (saveHook_) saveHook_(version);

  std::unique_lock lock(mu_);
  // A newer save has put its file in place already: this one is dropped.
  if (version < writtenVersion_) return Error();
  // The version check and the rename share one lock. Without it a newer save could finish between
  // them and then be overwritten by this older file.
  VORN_RETURN_IF_ERROR(file::RenameFile(tmp, path_));
  renamed = true;
  writtenVersion_ = version;
  return Error();
}

Error MeasurementFieldSet::load() {
  std::unique_lock lock(mu_);
  // Load before the first save: this would also remove the temporary file of a save under way,
  // which is written outside the lock.
  RemoveSaveLeftovers(path_);

  auto opened = file::OpenRegular(path_, O_RDONLY);
  if (!opened) {
    if (opened.error().Is(file::ErrNotExist)) return Error();
    return opened.error();
  }
  Fd fd(*opened);

  // One read of the magic; bytes that a short read leaves unfilled count
  // as zero.
  char magic[4] = {0, 0, 0, 0};
  ssize_t n;
  do {
    n = ::read(fd.get(), magic, sizeof magic);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return file::PathError("read", path_, errno);
  if (n == 0) return Wrapf(ErrEOF, "read {}", path_);
  // Compared with an explicit length because the magic begins with a zero byte. A file of just 00
  // 06 is read as 00 06 00 00 and refused.
  if (std::string_view(magic, sizeof magic) != fieldsIndexMagic) return ErrUnknownFieldsFormat;

  std::string body;
  VORN_RETURN_IF_ERROR(ReadToEnd(fd.get(), path_, &body));
  ::tsdb::MeasurementFieldSet pb;
  // The size is checked first because the parser takes its length as an int.
  if (body.size() > static_cast<size_t>(INT_MAX) || !pb.ParseFromArray(body.data(), static_cast<int>(body.size()))) {
    return Errorf("decode {}: the field set after offset {} is not a valid encoding", path_, fieldsIndexMagic.size());
  }

  // Built apart from fields_, which the failures above thus leave untouched.
  Map next;
  for (const ::tsdb::MeasurementFields& m : pb.measurements()) {
    MeasurementFields::FieldMap fm;
    for (const ::tsdb::Field& f : m.fields()) {
      // If a name occurs twice, the later entry wins; the same holds for measurements.
      fm.insert_or_assign(f.name(), tsdb::Field{0, f.name(), static_cast<vornql::DataType>(f.type())});
    }
    next.insert_or_assign(m.name(), std::make_shared<MeasurementFields>(std::move(fm)));
  }
  fields_ = std::move(next);
  return Error();
}

// ---- PartialWriteError ----

std::string PartialWriteError::Error() const { return fmt::format("partial write: {} dropped={}", Reason, Dropped); }

namespace {

// The detail that carries a partial write on an Error; Error::As finds the
// PartialWriteError base by a cross cast.
struct partialWriteErrorDetail final : ErrorDetail, PartialWriteError {
  explicit partialWriteErrorDetail(PartialWriteError e) : PartialWriteError(std::move(e)) {}
};

}  // namespace

vorn::Error NewPartialWriteError(PartialWriteError e) {
  // The message must be built before e is moved into the detail. Reason "limit" with 3 dropped
  // gives "partial write: limit dropped=3".
  std::string message = e.Error();
  return NewErrorWithDetail(std::move(message), std::make_shared<partialWriteErrorDetail>(std::move(e)));
}

}  // namespace vorn::tsdb
