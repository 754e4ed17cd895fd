/*
 * Prints the entries of WAL segment files as text, one file after another in argument order. Run
 * hands each path to process, which reads the entries in turn and formats them into a buffer
 * through AppendValue and AppendKeys. With -show-duplicates, writes are not printed; their times
 * are compared per key instead, and the keys with repeated or backward times are listed at the end
 * of each file.
 */
#include "cmd/vorn_inspect/dumptsmwal/dumptsmwal.h"

#include <fcntl.h>

#include <map>
#include <ostream>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "pkg/file/path.h"
#include "pkg/flagset/flagset.h"
#include "pkg/format/format.h"
#include "pkg/plainlog/plainlog.h"
#include "tsdb/engine/tsm1/wal_segment.h"

namespace vorn::dumptsmwal {

namespace {

// Tries the value types in turn. The suffix tells the number types apart: 5 prints as 5u when
// unsigned, 5i when an integer and without a suffix when a float. A value of no known type prints
// EMPTY and no time.
void AppendValue(fmt::memory_buffer& out, const std::string& key, const tsm1::Value& v) {
  auto it = std::back_inserter(out);
  const int64_t t = v.UnixNano();
  if (auto* s = v.As<tsm1::StringValue>()) {
    fmt::format_to(it, "{} {} {}\n", key, format::AsQuoted{s->value}, t);
  } else if (auto* u = v.As<tsm1::UnsignedValue>()) {
    fmt::format_to(it, "{} {}u {}\n", key, u->value, t);
  } else if (auto* i = v.As<tsm1::IntegerValue>()) {
    fmt::format_to(it, "{} {}i {}\n", key, i->value, t);
  } else if (auto* f = v.As<tsm1::FloatValue>()) {
    fmt::format_to(it, "{} {} {}\n", key, format::AsFloat{f->value}, t);
  } else if (auto* b = v.As<tsm1::BooleanValue>()) {
    fmt::format_to(it, "{} {} {}\n", key, b->value ? "true" : "false", t);
  } else {
    fmt::format_to(it, "{} EMPTY\n", key);
  }
}

void AppendKeys(fmt::memory_buffer& out, const std::vector<std::string>& keys) {
  for (const std::string& k : keys) {
    out.append(k);
    out.push_back('\n');
  }
}

}  // namespace

void Command::printUsage() {
  *Stdout << "Dumps all entries from one or more TSM WAL files.\n\nUsage: vorn_inspect dumptsmwal path...";
}

Error Command::Run(const std::vector<std::string>& args) {
  flagset::FlagSet fs("dumptsmwal", flagset::ErrorHandling::ExitOnError);
  fs.SetOutput(Stdout);
  fs.Usage = [this] { printUsage(); };
  fs.BoolVar(&showDuplicates, "show-duplicates", false, "prints keys with out-of-order or duplicate values");
  VORN_RETURN_IF_ERROR(fs.Parse(args));
  if (fs.Args().empty()) {
    *Stdout << "path required\n\n";
    printUsage();
    return Error();
  }
  // The first file that fails stops the run, but a skipped name returns success and the next path
  // follows.
  for (const std::string& path : fs.Args()) VORN_RETURN_IF_ERROR(process(path));
  return Error();
}

Error Command::process(const std::string& path) {
  if (file::Ext(path) != ".wal") {
    plainlog::Printf("invalid wal filename, skipping {}", path);
    return Error();
  }
  auto file = tsm1::SegmentFile::Open(path, O_RDONLY);
  if (!file) return file.error();
  std::unique_ptr<tsm1::WALSegmentReader> reader = tsm1::NewWALSegmentReader(std::move(*file));
  tsm1::WALSegmentReader& r = *reader;

  // Both maps cover this one file.
  std::unordered_map<std::string, int64_t> lastTime;
  // The set lists each key once and in byte order, however often it repeats.
  std::set<std::string> duplicates;
  fmt::memory_buffer out;
  Error result;
  while (r.Next()) {
    auto entry = r.Read();
    if (!entry) {
      // Kept rather than returned, so that the entries already formatted are written and the
      // reader is closed.
      result = Errorf("cannot read entry: {}", entry.error().message());
      break;
    }
    if (auto* w = dynamic_cast<tsm1::WriteWALEntry*>(*entry)) {
      if (!showDuplicates) fmt::format_to(std::back_inserter(out), "[write] sz={}\n", w->MarshalSize());
      // Values is ordered by key bytes.
      for (const auto& [key, values] : w->Values) {
        for (const tsm1::Value& v : values) {
          const int64_t t = v.UnixNano();
          auto [it, fresh] = lastTime.try_emplace(key, t);
          if (!fresh) {
            // Equal times count as well: 10, 20, 20 marks the key at the third value.
            if (it->second >= t) duplicates.insert(key);
            // Stored even when t went back, so each value is compared with the one just before it,
            // not with the highest so far.
            it->second = t;
          }
          if (!showDuplicates) AppendValue(out, key, v);
        }
      }
    } else if (auto* dr = dynamic_cast<tsm1::DeleteRangeWALEntry*>(*entry)) {
      // Deletes are printed with or without -show-duplicates.
      fmt::format_to(std::back_inserter(out), "[delete-range] min={} max={} sz={}\n", dr->Min, dr->Max,
                     dr->MarshalSize());
      AppendKeys(out, dr->Keys);
    } else if (auto* d = dynamic_cast<tsm1::DeleteWALEntry*>(*entry)) {
      fmt::format_to(std::back_inserter(out), "[delete] sz={}\n", d->MarshalSize());
      AppendKeys(out, d->Keys);
    } else {
      result = Errorf("invalid wal entry: {}", *entry == nullptr ? "<nil>" : fmt::format("type {}", (*entry)->Type()));
      break;
    }
    // Writes out at 64 KiB to bound memory on long files. The check runs between entries, so one
    // large entry can exceed it.
    if (out.size() >= 1 << 16) {
      Stdout->write(out.data(), std::streamsize(out.size()));
      out.clear();
    }
  }
  // Left out after a read error, when only part of the file was compared.
  if (!result && showDuplicates) {
    for (const std::string& k : duplicates) {
      out.append(k);
      out.push_back('\n');
    }
  }
  Stdout->write(out.data(), std::streamsize(out.size()));
  Error closeErr = r.Close();
  // A read error takes precedence over a close error, which is reported only if the entries were
  // read without failure.
  return result ? result : closeErr;
}

}  // namespace vorn::dumptsmwal
