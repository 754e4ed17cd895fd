#include "models/points.h"
#include "pkg/format/format.h"

#include <algorithm>

#include <utf8proc.h>

namespace vorn::models {

namespace {

bool IsMeasurementCode(char c) { return c == ',' || c == ' '; }
bool IsTagCode(char c) { return c == ',' || c == ' ' || c == '='; }

// Drops the backslash of every backslash pair whose second byte is a code
// byte; other backslashes stay. Without a backslash the result is a view.
template <typename IsCode>
Slice Unescape(std::string_view in, IsCode is_code) {
  if (in.find('\\') == std::string_view::npos) return Slice(in);
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\\' && i + 1 < in.size() && is_code(in[i + 1])) ++i;
    out.push_back(in[i]);
  }
  return Slice::Own(std::move(out));
}

Slice UnescapeMeasurement(std::string_view in) { return Unescape(in, IsMeasurementCode); }
Slice UnescapeTag(std::string_view in) { return Unescape(in, IsTagCode); }

template <typename IsCode>
size_t EscapedSize(std::string_view in, IsCode is_code) {
  size_t n = in.size();
  for (char c : in) n += is_code(c) ? 1 : 0;
  return n;
}

template <typename IsCode>
void AppendEscaped(std::string* dst, std::string_view in, IsCode is_code) {
  for (char c : in) {
    if (is_code(c)) dst->push_back('\\');
    dst->push_back(c);
  }
}

// Result of scanning the measurement name at the front of a key.
struct NameScan {
  std::string_view name;  // raw (still escaped) name bytes
  bool has_tags = false;  // a comma ended the name
};

NameScan ScanMeasurement(std::string_view key) {
  NameScan s;
  if (key.empty() || key[0] == ',') return s;
  // The first byte is only tested for being a comma; a blank there is part
  // of the name.
  for (size_t i = 1; i < key.size(); ++i) {
    if (key[i - 1] == '\\') continue;
    if (key[i] == ',') {
      s.name = key.substr(0, i);
      s.has_tags = true;
      return s;
    }
    if (key[i] == ' ') {
      s.name = key.substr(0, i);
      return s;
    }
  }
  s.name = key;
  return s;
}

// Position of the first `c` at or after `from` that is not preceded by a
// backslash, or the key's length.
size_t FindUnescaped(std::string_view key, char c, size_t from) {
  for (size_t i = from; i < key.size(); ++i) {
    if (key[i] == c && (i == 0 || key[i - 1] != '\\')) return i;
  }
  return key.size();
}

Tags ParseTagsInto(std::string_view key, Tags buf) {
  buf.clear();
  if (key.empty()) return buf;
  const size_t n = size_t(std::count(key.begin(), key.end(), ','));
  buf.reserve(n);
  const size_t first = FindUnescaped(key, ',', 0);
  if (first == 0 || first == key.size()) return buf;
  const bool escaped = key.find('\\') != std::string_view::npos;
  size_t i = first + 1;
  while (i < key.size()) {
    const size_t eq = FindUnescaped(key, '=', i);
    std::string_view k = key.substr(i, eq - i);
    size_t end = key.size();
    std::string_view v;
    if (eq < key.size()) {
      end = FindUnescaped(key, ',', eq + 1);
      v = key.substr(eq + 1, end - eq - 1);
    }
    if (!v.empty()) {
      if (escaped) {
        buf.push_back(Tag{UnescapeTag(k), UnescapeTag(v)});
      } else {
        buf.push_back(Tag{k, v});
      }
    }
    i = end + 1;
  }
  return buf;
}


}  // namespace

std::pair<Slice, Tags> ParseKeyBytesWithTags(std::string_view key, Tags buf) {
  NameScan s = ScanMeasurement(key);
  Slice name = UnescapeMeasurement(s.name);
  if (!s.has_tags) {
    buf.clear();
    return {std::move(name), std::move(buf)};
  }
  return {std::move(name), ParseTagsInto(key, std::move(buf))};
}

std::pair<Slice, Tags> ParseKeyBytes(std::string_view key) { return ParseKeyBytesWithTags(key, Tags()); }

std::pair<std::string, Tags> ParseKey(std::string_view key) {
  auto [name, tags] = ParseKeyBytes(key);
  return {name.str(), std::move(tags)};
}

Slice ParseName(std::string_view key) { return UnescapeMeasurement(ScanMeasurement(key).name); }

std::string_view RawName(std::string_view key) { return ScanMeasurement(key).name; }

Tags ParseTags(std::string_view key) { return ParseTagsInto(key, Tags()); }

std::string AppendMakeKey(std::string dst, std::string_view name, const Tags& tags) {
  Slice raw = UnescapeMeasurement(name);
  dst.reserve(dst.size() + EscapedSize(raw.view(), IsMeasurementCode));
  AppendEscaped(&dst, raw.view(), IsMeasurementCode);
  return tags.AppendHashKey(std::move(dst));
}

std::string MakeKey(std::string_view name, const Tags& tags) { return AppendMakeKey(std::string(), name, tags); }

Slice EscapeMeasurement(std::string_view name) {
  if (std::none_of(name.begin(), name.end(), IsMeasurementCode)) return Slice(name);
  std::string out;
  out.reserve(EscapedSize(name, IsMeasurementCode));
  AppendEscaped(&out, name, IsMeasurementCode);
  return Slice::Own(std::move(out));
}

std::string EscapeStringField(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  AppendEscapedStringField(&out, in);
  return out;
}

void AppendEscapedStringField(std::string* dst, std::string_view in) {
  // Runs without a quote or backslash are appended whole; each of those
  // two starts the next run behind its backslash.
  const char* run = in.data();
  const char* end = run + in.size();
  for (const char* p = run; p != end; ++p) {
    if (*p == '"' || *p == '\\') {
      dst->append(run, p);
      dst->push_back('\\');
      run = p;
    }
  }
  dst->append(run, end);
}

size_t EscapedTagSize(std::string_view in) { return EscapedSize(in, IsTagCode); }
void AppendEscapedTag(std::string* dst, std::string_view in) { AppendEscaped(dst, in, IsTagCode); }

bool ValidKeyToken(std::string_view s) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  size_t i = 0;
  while (i < s.size()) {
    // ASCII: the printable characters are the blank through "~".
    if (uint8_t(s[i]) < 0x80) {
      if (s[i] < 0x20 || s[i] == 0x7f) return false;
      ++i;
      continue;
    }
    utf8proc_int32_t c = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p + i, utf8proc_ssize_t(s.size() - i), &c);
    if (n <= 0) return false;
    if (c == 0xFFFD || !format::IsPrint(uint32_t(c))) return false;
    i += size_t(n);
  }
  return true;
}

bool ValidKeyTokens(std::string_view name, const Tags& tags) {
  if (!ValidKeyToken(name)) return false;
  for (const Tag& t : tags) {
    if (!ValidKeyToken(t.Key) || !ValidKeyToken(t.Value)) return false;
  }
  return true;
}

}  // namespace vorn::models
