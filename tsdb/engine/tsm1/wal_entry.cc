#include "tsdb/engine/tsm1/wal_entry.h"

#include <algorithm>

#include <bit>
#include <cstring>

#include "pkg/binaryutil/binaryutil.h"
#include "pkg/format/format.h"

namespace vorn::tsm1 {

namespace {

using binaryutil::PutUint16BE;
using binaryutil::PutUint32BE;
using binaryutil::PutUint64BE;
using binaryutil::Uint16BE;
using binaryutil::Uint32BE;
using binaryutil::Uint64BE;

// The WAL value kind and the name of the plain value's type, per variant.
template <typename V>
struct WalKind;
template <>
struct WalKind<FloatValue> {
  static constexpr uint8_t code = float64EntryType;
  static constexpr const char* plain = "float64";
};
template <>
struct WalKind<IntegerValue> {
  static constexpr uint8_t code = integerEntryType;
  static constexpr const char* plain = "int64";
};
template <>
struct WalKind<BooleanValue> {
  static constexpr uint8_t code = booleanEntryType;
  static constexpr const char* plain = "bool";
};
template <>
struct WalKind<StringValue> {
  static constexpr uint8_t code = stringEntryType;
  static constexpr const char* plain = "string";
};
template <>
struct WalKind<UnsignedValue> {
  static constexpr uint8_t code = unsignedEntryType;
  static constexpr const char* plain = "uint64";
};

// Calls f with a default value of the variant that `v` holds; false when it
// holds none.
template <typename F>
bool WithKind(const Value& v, F&& f) {
  if (v.As<FloatValue>()) return f(FloatValue{}), true;
  if (v.As<IntegerValue>()) return f(IntegerValue{}), true;
  if (v.As<BooleanValue>()) return f(BooleanValue{}), true;
  if (v.As<StringValue>()) return f(StringValue{}), true;
  if (v.As<UnsignedValue>()) return f(UnsignedValue{}), true;
  return false;
}

template <typename V>
uint64_t RawBits(const V& v) {
  if constexpr (std::is_same_v<V, FloatValue>) {
    return std::bit_cast<uint64_t>(v.value);
  } else {
    return uint64_t(v.value);
  }
}

// The value of kind V that an element of a list holds: a Value of that
// kind, or the typed value itself.
template <typename V>
const V& AsKind(const Value& v) {
  return *v.As<V>();
}
template <typename V>
const V& AsKind(const V& v) {
  return v;
}

// Writes the times and values of a list whose values are all of kind V.
template <typename V, typename List>
uint8_t* PutValues(uint8_t* p, const List& list) {
  for (const auto& any : list) {
    const V& v = AsKind<V>(any);
    PutUint64BE(p, uint64_t(v.unixnano));
    p += 8;
    if constexpr (std::is_same_v<V, BooleanValue>) {
      *p++ = v.value ? 1 : 0;
    } else if constexpr (std::is_same_v<V, StringValue>) {
      PutUint32BE(p, uint32_t(v.value.size()));
      std::memcpy(p + 4, v.value.data(), v.value.size());
      p += 4 + v.value.size();
    } else {
      PutUint64BE(p, RawBits(v));
      p += 8;
    }
  }
  return p;
}

// Checks that every value of `list` is of kind V.
template <typename V>
Error CheckKinds(const Values& list) {
  for (const Value& v : list) {
    if (v.As<V>()) continue;
    if (v.empty()) return Errorf("unsupported value found in {} slice: {}", WalKind<V>::plain, v.TypeName());
    return Errorf("incorrect value found in {} slice: {}", WalKind<V>::plain, v.TypeName());
  }
  return Error();
}

// Decodes N values of kind V at b[i...]; the caller has checked that N
// fixed-size values fit, strings are checked one by one.
template <typename V>
Error ReadValues(std::string_view b, size_t& pos, uint32_t n, Values* out) {
  const auto* p = reinterpret_cast<const uint8_t*>(b.data());
  // A local position: the stores into the values could otherwise alias the
  // caller's and force it to be reloaded for every value.
  size_t i = pos;
  // Reads the value at i into v; false where a string runs past the end.
  auto read = [&](V& v) {
    if constexpr (std::is_same_v<V, StringValue>) {
      if (i + 12 > b.size()) return false;
      v.unixnano = int64_t(Uint64BE(p + i));
      size_t len = Uint32BE(p + i + 8);
      i += 12;
      if (len > b.size() - i) return false;
      v.value.assign(b.data() + i, len);
      i += len;
    } else {
      v.unixnano = int64_t(Uint64BE(p + i));
      if constexpr (std::is_same_v<V, BooleanValue>) {
        v.value = p[i + 8] == 1;
        i += 9;
      } else {
        uint64_t bits = Uint64BE(p + i + 8);
        if constexpr (std::is_same_v<V, FloatValue>) {
          v.value = std::bit_cast<double>(bits);
        } else {
          v.value = typename V::value_type(bits);
        }
        i += 16;
      }
    }
    return true;
  };
  auto corrupt = [&] {
    pos = i;
    return ErrWALCorrupt;
  };
  // Values already in *out (a list being reused) are overwritten in place
  // where they hold the same kind, keeping a string's storage; the rest are
  // added. The list's storage is reserved first and taken once, so that the
  // loop does not reload the list's bounds after every store.
  const size_t had = std::min<size_t>(out->size(), n);
  out->reserve(n);
  Value* reused = out->data();
  size_t k = 0;
  for (; k < had; ++k) {
    if (V* v = reused[k].template As<V>()) {
      if (!read(*v)) return corrupt();
      continue;
    }
    V fresh;
    if (!read(fresh)) return corrupt();
    reused[k] = std::move(fresh);
  }
  out->resize(had);
  for (; k < n; ++k) {
    V fresh;
    if (!read(fresh)) return corrupt();
    out->emplace_back(std::move(fresh));
  }
  pos = i;
  return Error();
}

}  // namespace

Result<std::string> WALEntry::MarshalBinary() {
  std::string out;
  if (Error err = Encode(&out)) return Fail(err);
  return out;
}

// ---- Write entry -------------------------------------------------------

namespace {

// The payload bytes of a list of kind V (times and values; no key).
template <typename V, typename List>
int64_t ValuesSize(const List& list) {
  int64_t total = 8 * int64_t(list.size());
  if constexpr (std::is_same_v<V, BooleanValue>) {
    total += int64_t(list.size());
  } else if constexpr (std::is_same_v<V, StringValue>) {
    for (const auto& v : list) total += 4 + int64_t(AsKind<V>(v).value.size());
  } else {
    total += 8 * int64_t(list.size());
  }
  return total;
}

// The payload bytes of one list, 0 for one that does not encode.
int64_t ListSize(const Values& list) {
  int64_t total = 0;
  const bool known = WithKind(list.front(), [&](auto v) {
    using V = decltype(v);
    // A string list must hold strings alone; the other kinds are checked
    // when the entry is encoded.
    if constexpr (std::is_same_v<V, StringValue>) {
      for (const Value& x : list) {
        if (!x.As<StringValue>()) return;
      }
    }
    total = ValuesSize<V>(list);
  });
  return known ? total : 0;
}
template <typename V>
int64_t ListSize(const std::vector<V>& list) {
  return ValuesSize<V>(list);
}

// Checks that a list encodes: its values all of its first value's kind.
Error CheckList(const Values& list) {
  Error err;
  bool known = WithKind(list.front(), [&](auto v) { err = CheckKinds<decltype(v)>(list); });
  if (!known) return Errorf("unsupported value type: {}", list.front().TypeName());
  return err;
}
template <typename V>
Error CheckList(const std::vector<V>&) {
  return Error();
}

// Writes one key and its checked list of kind V.
template <typename V, typename List>
uint8_t* PutKeyAndValues(uint8_t* p, std::string_view key, const List& list) {
  *p = WalKind<V>::code;
  PutUint16BE(p + 1, uint16_t(key.size()));
  std::memcpy(p + 3, key.data(), key.size());
  PutUint32BE(p + 3 + key.size(), uint32_t(list.size()));
  return PutValues<V>(p + 7 + key.size(), list);
}
uint8_t* PutList(uint8_t* p, std::string_view key, const Values& list) {
  WithKind(list.front(), [&](auto v) { p = PutKeyAndValues<decltype(v)>(p, key, list); });
  return p;
}
template <typename V>
uint8_t* PutList(uint8_t* p, std::string_view key, const std::vector<V>& list) {
  return PutKeyAndValues<V>(p, key, list);
}

}  // namespace

int64_t WriteEntrySize(std::span<const KeyValues> values) {
  int64_t total = 0;
  for (const KeyValues& kv : values) {
    const int64_t n = std::visit(
        [](const auto* list) -> int64_t { return list->empty() ? 0 : ListSize(*list); }, kv.values);
    if (n == 0) return 0;
    total += 7 + int64_t(kv.key.size()) + n;
  }
  return total;
}

Error EncodeWriteEntry(std::span<const KeyValues> values, std::string* dst) {
  dst->clear();
  // Every list is checked before anything is written, so the size computed
  // below is exact for what follows.
  for (const KeyValues& kv : values) {
    const std::string_view key = kv.key;
    if (Len(kv.values) == 0) return Errorf("empty value list for key {}", format::AsQuoted{key});
    // A longer key would not fit its 16-bit length and would make the whole
    // entry unreadable.
    if (key.size() > kMaxWriteKeySize) {
      return Errorf("key of {} bytes is longer than the {} bytes a WAL write entry holds", key.size(),
                    kMaxWriteKeySize);
    }
    VORN_RETURN_IF_ERROR(std::visit([](const auto* list) { return CheckList(*list); }, kv.values));
  }
  const size_t n = size_t(WriteEntrySize(values));
  // Every byte is written below, so none is cleared first.
  dst->resize_and_overwrite(n, [n](char*, size_t) { return n; });
  auto* p = reinterpret_cast<uint8_t*>(dst->data());
  for (const KeyValues& kv : values) {
    p = std::visit([&](const auto* list) { return PutList(p, kv.key, *list); }, kv.values);
  }
  return Error();
}

int64_t WriteWALEntry::MarshalSize() {
  if (sz > 0 || Values.empty()) return sz;
  sz = WriteEntrySize(KeyValuesOf(Values));
  return sz;
}

Error WriteWALEntry::Encode(std::string* dst) { return EncodeWriteEntry(KeyValuesOf(Values), dst); }

namespace {

// Walks a write payload: for each key in order, with the key's value kind
// checked and its fixed-size values checked to fit, at(kind, key, n, i)
// reads or passes the key's n values at b[i...], moving i past them; an
// error ends the walk.
template <typename At>
Error walkWrites(std::string_view b, At at) {
  const auto* p = reinterpret_cast<const uint8_t*>(b.data());
  const size_t len = b.size();
  size_t i = 0;
  while (i < len) {
    uint8_t kind = p[i];
    if (i + 3 > len) return ErrWALCorrupt;
    size_t klen = Uint16BE(p + i + 1);
    if (i + 3 + klen > len) return ErrWALCorrupt;
    const std::string_view key(b.data() + i + 3, klen);
    if (i + 7 + klen > len) return ErrWALCorrupt;
    uint32_t n = Uint32BE(p + i + 3 + klen);
    i += 7 + klen;
    if (n == 0 || n > len) return ErrWALCorrupt;

    switch (kind) {
      case float64EntryType:
      case integerEntryType:
      case unsignedEntryType:
      case booleanEntryType:
        if (i + (kind == booleanEntryType ? 9 : 16) * uint64_t(n) > len) return ErrWALCorrupt;
        break;
      case stringEntryType:
        break;
      default:
        return Errorf("unsupported value type: 0x{:x}", kind);
    }
    if (Error err = at(kind, key, n, i)) return err;
  }
  return Error();
}

// Parses a write payload: for each key in order, list(key) gives the list
// to fill (its old values are replaced) and done(key, list) is called once
// it is filled.
template <typename List, typename Done>
Error parseWrites(std::string_view b, List list, Done done) {
  return walkWrites(b, [&](uint8_t kind, std::string_view key, uint32_t n, size_t& i) -> Error {
    tsm1::Values& out = list(key);
    Error err;
    switch (kind) {
      case float64EntryType: err = ReadValues<FloatValue>(b, i, n, &out); break;
      case integerEntryType: err = ReadValues<IntegerValue>(b, i, n, &out); break;
      case unsignedEntryType: err = ReadValues<UnsignedValue>(b, i, n, &out); break;
      case booleanEntryType: err = ReadValues<BooleanValue>(b, i, n, &out); break;
      default: err = ReadValues<StringValue>(b, i, n, &out); break;
    }
    if (err) return err;
    done(key, out);
    return Error();
  });
}

}  // namespace

Error WriteWALEntry::UnmarshalBinary(std::string_view b) {
  tsm1::Values list;
  return parseWrites(
      b,
      [&](std::string_view) -> tsm1::Values& {
        list = tsm1::Values();
        return list;
      },
      [&](std::string_view key, tsm1::Values& l) { Values.insert_or_assign(std::string(key), std::move(l)); });
}

Error WriteWALEntry::DecodeCounts(std::string_view b) {
  Values.clear();
  Counts.clear();
  const auto* p = reinterpret_cast<const uint8_t*>(b.data());
  Error err = walkWrites(b, [&](uint8_t kind, std::string_view key, uint32_t n, size_t& i) -> Error {
    KeyCount c{key, kind, n, 0};
    switch (kind) {
      case float64EntryType: c.bytes = n * uint64_t(FloatValue().Size()); i += 16 * size_t(n); break;
      case integerEntryType: c.bytes = n * uint64_t(IntegerValue().Size()); i += 16 * size_t(n); break;
      case unsignedEntryType: c.bytes = n * uint64_t(UnsignedValue().Size()); i += 16 * size_t(n); break;
      case booleanEntryType: c.bytes = n * uint64_t(BooleanValue().Size()); i += 9 * size_t(n); break;
      default:
        // As ReadValues checks each string: its time and length, then its
        // bytes, must fit.
        for (uint32_t k = 0; k < n; ++k) {
          if (i + 12 > b.size()) return ErrWALCorrupt;
          const size_t len = Uint32BE(p + i + 8);
          i += 12;
          if (len > b.size() - i) return ErrWALCorrupt;
          i += len;
          c.bytes += StringValue::StringSize(len);
        }
        break;
    }
    Counts.push_back(std::move(c));
    return Error();
  });
  // As in Values: a key met twice keeps its last list, and keys go in byte
  // order (a written payload has them so already).
  auto byKey = [](const KeyCount& a, const KeyCount& b) { return a.key < b.key; };
  if (!std::is_sorted(Counts.begin(), Counts.end(), byKey)) std::stable_sort(Counts.begin(), Counts.end(), byKey);
  size_t out = 0;
  for (size_t k = 0; k < Counts.size(); ++k) {
    if (k + 1 < Counts.size() && Counts[k + 1].key == Counts[k].key) continue;
    if (out != k) Counts[out] = std::move(Counts[k]);
    ++out;
  }
  Counts.resize(out);
  return err;
}

Error WriteWALEntry::DecodeReusing(std::string_view b) {
  sz = 0;
  // The previous keys in order: a payload lists its keys sorted, so the
  // next key, when the previous entry had it too, is found by stepping on.
  std::map<std::string, tsm1::Values> old = std::move(Values);
  Values.clear();
  auto next = old.begin();
  decltype(old)::node_type node;
  return parseWrites(
      b,
      [&](std::string_view key) -> tsm1::Values& {
        while (next != old.end() && std::string_view(next->first) < key) ++next;
        if (next != old.end() && next->first == key) {
          // Its list keeps its values, to be overwritten in place.
          node = old.extract(next++);
        } else {
          node = decltype(old)::node_type();
        }
        if (node.empty()) {
          // A key new to this reader: a node of its own.
          std::map<std::string, tsm1::Values> one;
          one.emplace(std::string(key), tsm1::Values());
          node = one.extract(one.begin());
        }
        return node.mapped();
      },
      [&](std::string_view, tsm1::Values&) {
        // A key met twice keeps its last list.
        auto at = Values.insert(Values.end(), std::move(node));
        if (!node.empty()) at->second = std::move(node.mapped());
      });
}

// ---- Delete entry ------------------------------------------------------

int64_t DeleteWALEntry::MarshalSize() {
  if (sz > 0 || Keys.empty()) return sz;
  int64_t total = 0;
  for (const std::string& k : Keys) total += int64_t(k.size()) + 1;
  sz = total;
  return sz;
}

Error DeleteWALEntry::Encode(std::string* dst) {
  dst->clear();
  if (Keys.empty()) return Error();
  dst->reserve(size_t(MarshalSize()));
  for (const std::string& k : Keys) {
    dst->append(k);
    dst->push_back('\n');
  }
  dst->pop_back();
  return Error();
}

Error DeleteWALEntry::UnmarshalBinary(std::string_view b) {
  if (b.empty()) return Error();
  Keys.clear();
  for (;;) {
    size_t nl = b.find('\n');
    Keys.emplace_back(b.substr(0, nl));
    if (nl == std::string_view::npos) break;
    b.remove_prefix(nl + 1);
  }
  return Error();
}

// ---- Delete-range entry ------------------------------------------------

int64_t DeleteRangeWALEntry::MarshalSize() {
  if (sz > 0) return sz;
  int64_t total = 16;
  for (const std::string& k : Keys) total += 4 + int64_t(k.size());
  sz = total;
  return sz;
}

Error DeleteRangeWALEntry::Encode(std::string* dst) {
  dst->resize(size_t(MarshalSize()));
  auto* p = reinterpret_cast<uint8_t*>(dst->data());
  PutUint64BE(p, uint64_t(Min));
  PutUint64BE(p + 8, uint64_t(Max));
  p += 16;
  for (const std::string& k : Keys) {
    PutUint32BE(p, uint32_t(k.size()));
    std::memcpy(p + 4, k.data(), k.size());
    p += 4 + k.size();
  }
  return Error();
}

Error DeleteRangeWALEntry::UnmarshalBinary(std::string_view b) {
  if (b.size() < 16) return ErrWALCorrupt;
  const auto* p = reinterpret_cast<const uint8_t*>(b.data());
  Min = int64_t(Uint64BE(p));
  Max = int64_t(Uint64BE(p + 8));
  size_t i = 16;
  while (i < b.size()) {
    if (b.size() - i < 4) return ErrWALCorrupt;
    size_t klen = Uint32BE(p + i);
    i += 4;
    if (klen > b.size() - i) return ErrWALCorrupt;
    Keys.emplace_back(b.data() + i, klen);
    i += klen;
  }
  return Error();
}

}  // namespace vorn::tsm1
