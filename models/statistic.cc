/*
 * Serialises a monitoring record to compact JSON by streaming it through a RapidJSON writer. Both
 * maps are ordered, so members come out sorted by key and equal records give equal text.
 */
#include "models/statistic.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace vorn::models {

std::string Statistic::MarshalJSON() const {
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  // The explicit length keeps NUL bytes inside a string. Inside an object the writer takes strings
  // alternately as member name and value, so this serves for both.
  auto str = [&w](const std::string& s) { w.String(s.data(), rapidjson::SizeType(s.size())); };
  w.StartObject();
  w.Key("name");
  str(Name);
  w.Key("tags");
  w.StartObject();
  for (const auto& [k, v] : Tags) {
    str(k);
    str(v);
  }
  w.EndObject();
  w.Key("values");
  w.StartObject();
  for (const auto& [k, v] : Values) {
    str(k);
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          // Signed and unsigned stay apart so that a uint64_t above the int64_t maximum isn't
          // printed as negative.
          if constexpr (std::is_same_v<T, int64_t>) {
            w.Int64(x);
          } else if constexpr (std::is_same_v<T, uint64_t>) {
            w.Uint64(x);
          } else if constexpr (std::is_same_v<T, double>) {
            w.Double(x);
          } else if constexpr (std::is_same_v<T, bool>) {
            w.Bool(x);
          } else {
            str(x);
          }
        },
        v);
  }
  w.EndObject();
  w.EndObject();
  return std::string(sb.GetString(), sb.GetSize());
}

}  // namespace vorn::models
