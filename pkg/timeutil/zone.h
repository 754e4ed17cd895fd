// Time zones, looked up by name in the system's zone database.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <cctz/time_zone.h>

#include "pkg/errors/error.h"

namespace vorn::timeutil {

struct ZoneRep;

// A time zone: its name and its rules. A Zone is a small handle that is
// cheap to copy; the zone it names is loaded once per process and never
// freed, so handles stay valid for the life of the program. A
// default-constructed Zone is UTC. Two handles are equal when they name the
// same loaded zone.
class Zone {
 public:
  Zone();

  // The name the zone was loaded by ("UTC", "Local", "America/New_York"),
  // or the name given to a fixed zone.
  const std::string& name() const;
  const cctz::time_zone& tz() const;

  // Seconds east of UTC in effect at the instant unix_sec.
  int OffsetAt(int64_t unix_sec) const;

  friend bool operator==(Zone a, Zone b) { return a.rep_ == b.rep_; }

 private:
  explicit Zone(const ZoneRep* rep) : rep_(rep) {}
  friend Zone UTC();
  friend Zone Local();
  friend Zone FixedZone(std::string_view name, int offset_sec);
  friend Result<Zone> LoadZone(std::string_view name);

  const ZoneRep* rep_;
};

Zone UTC();
// The machine's zone (from TZ or /etc/localtime), named "Local".
Zone Local();
// A zone that is always offset_sec seconds east of UTC, under the given
// name (which the zone database need not know).
Zone FixedZone(std::string_view name, int offset_sec);

// The zone of that name: "" and "UTC" give UTC, "Local" the machine's zone,
// anything else a zone of the database ("Europe/Paris"). The name is only
// ever a zone name, never a path: an absolute name, a "file:" prefix, a ".."
// segment or a NUL byte fails like an unknown zone, with
// "unknown time zone <name>".
Result<Zone> LoadZone(std::string_view name);

}  // namespace vorn::timeutil
