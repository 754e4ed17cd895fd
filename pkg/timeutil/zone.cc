#include "pkg/timeutil/zone.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace vorn::timeutil {

struct ZoneRep {
  std::string name;
  cctz::time_zone tz;
};

namespace {

// Loaded zones by name, and fixed zones by (name, offset). Entries are never
// removed, so the handles that point at them never dangle; only names that
// the zone database knows and fixed zones that callers make get in.
struct Registry {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<ZoneRep>, std::less<>> named;
  std::map<std::pair<std::string, int>, std::unique_ptr<ZoneRep>> fixed;
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

const ZoneRep* utcRep() {
  static const ZoneRep* rep = new ZoneRep{"UTC", cctz::utc_time_zone()};
  return rep;
}

// A name that the zone database may be asked about: no path of its own and
// no way out of the database's directory.
bool safeZoneName(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.starts_with("file:")) return false;
  if (name.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

Zone::Zone() : rep_(utcRep()) {}

const std::string& Zone::name() const { return rep_->name; }
const cctz::time_zone& Zone::tz() const { return rep_->tz; }

int Zone::OffsetAt(int64_t unix_sec) const {
  const auto tp = std::chrono::time_point<std::chrono::system_clock, cctz::seconds>(cctz::seconds(unix_sec));
  return rep_->tz.lookup(tp).offset;
}

Zone UTC() { return Zone(utcRep()); }

Zone Local() {
  static const ZoneRep* rep = new ZoneRep{"Local", cctz::local_time_zone()};
  return Zone(rep);
}

Zone FixedZone(std::string_view name, int offset_sec) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  auto key = std::make_pair(std::string(name), offset_sec);
  auto it = r.fixed.find(key);
  if (it == r.fixed.end()) {
    auto rep = std::make_unique<ZoneRep>(ZoneRep{key.first, cctz::fixed_time_zone(cctz::seconds(offset_sec))});
    it = r.fixed.emplace(std::move(key), std::move(rep)).first;
  }
  return Zone(it->second.get());
}

Result<Zone> LoadZone(std::string_view name) {
  if (name.empty() || name == "UTC") return UTC();
  if (name == "Local") return Local();
  if (!safeZoneName(name)) return Failf("unknown time zone {}", name);
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.named.find(name);
  if (it != r.named.end()) return Zone(it->second.get());
  cctz::time_zone tz;
  if (!cctz::load_time_zone(std::string(name), &tz)) return Failf("unknown time zone {}", name);
  auto rep = std::make_unique<ZoneRep>(ZoneRep{std::string(name), tz});
  const ZoneRep* p = rep.get();
  r.named.emplace(std::string(name), std::move(rep));
  return Zone(p);
}

}  // namespace vorn::timeutil
