// Test helper: builds heap-snapshot JSON text from nodes and edges given by
// ordinal, type name and name, with the meta data node writes by default and
// every meta list replaceable to provoke the checks of `initialize`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "tamsel/src/worker/heap_snapshot/aggregate_snapshot_file.h"
#include "tamsel/src/worker/heap_snapshot/heap_snapshot.h"

namespace tamsel::testing {

inline const std::vector<std::string> kNodeTypes = {
    "hidden",  "array",  "string",    "object",              "code",          "closure", "regexp", "number",
    "native",  "synthetic", "concatenated string", "sliced string", "symbol",  "bigint", "object shape"};
inline const std::vector<std::string> kEdgeTypes = {"context", "element", "property", "internal",
                                                    "hidden",  "shortcut", "weak"};

// The words of a list, in order.
inline std::vector<uint32_t> WordsOf(const WordColumns& words) {
  std::vector<uint32_t> out;
  out.reserve(words.size());
  for (size_t w = 0; w < words.size(); ++w) out.push_back(words[w]);
  return out;
}

// The number of node fields the builder writes unless told otherwise.
inline constexpr uint32_t kBuilderNodeFields = 7;

inline std::string JsonList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ",";
    out += "\"" + items[i] + "\"";
  }
  return out + "]";
}

class SnapshotBuilder {
 public:
  struct Node {
    uint32_t type, name, id, selfSize;
  };
  struct Edge {
    uint32_t from, type, nameOrIndex, to;
  };

  std::vector<std::string> nodeFields = {"type", "name", "id", "self_size", "edge_count", "trace_node_id",
                                         "detachedness"};
  std::vector<std::string> nodeTypes = kNodeTypes;
  std::vector<std::string> edgeFields = {"type", "name_or_index", "to_node"};
  std::vector<std::string> edgeTypes = kEdgeTypes;
  std::vector<uint32_t> samples;
  // Replaces the generated words when set.
  std::unique_ptr<std::vector<uint32_t>> nodeWords;
  std::unique_ptr<std::vector<uint32_t>> edgeWords;

  uint32_t String(const std::string& text) {
    for (size_t i = 0; i < strings_.size(); ++i) {
      if (strings_[i] == text) return static_cast<uint32_t>(i);
    }
    strings_.push_back(text);
    return static_cast<uint32_t>(strings_.size() - 1);
  }
  // A string-table entry of its own, even when the text is already there.
  uint32_t NewString(const std::string& text) {
    strings_.push_back(text);
    return static_cast<uint32_t>(strings_.size() - 1);
  }

  // Answers the new node's ordinal; ids are 2 * ordinal + 1 unless given.
  uint32_t AddNode(const std::string& type, const std::string& name, uint32_t selfSize, int64_t id = -1) {
    return AddNodeNamed(type, String(name), selfSize, id);
  }
  uint32_t AddNodeNamed(const std::string& type, uint32_t nameIndex, uint32_t selfSize, int64_t id = -1) {
    uint32_t ordinal = static_cast<uint32_t>(nodes_.size());
    nodes_.push_back(Node{TypeNumber(kNodeTypes, type), nameIndex,
                          id < 0 ? 2 * ordinal + 1 : static_cast<uint32_t>(id), selfSize});
    return ordinal;
  }
  // Element and hidden edges take `name` as a decimal index.
  void AddEdge(uint32_t from, const std::string& type, const std::string& name, uint32_t to) {
    uint32_t t = TypeNumber(kEdgeTypes, type);
    uint32_t n = (type == "element" || type == "hidden") ? static_cast<uint32_t>(std::stoul(name)) : String(name);
    edges_.push_back(Edge{from, t, n, to});
  }

  std::string Json() const {
    size_t nf = nodeFields.size();
    std::vector<uint32_t> nodeList;
    std::vector<uint32_t> edgeList;
    for (size_t o = 0; o < nodes_.size(); ++o) {
      uint32_t count = 0;
      for (const Edge& e : edges_) {
        if (e.from == o) {
          ++count;
          edgeList.insert(edgeList.end(), {e.type, e.nameOrIndex, e.to * static_cast<uint32_t>(nf)});
        }
      }
      const Node& n = nodes_[o];
      nodeList.insert(nodeList.end(), {n.type, n.name, n.id, n.selfSize, count, 0});
      for (size_t i = 6; i < nf; ++i) nodeList.push_back(0);
    }
    std::ostringstream out;
    out << "{\"snapshot\":{\"meta\":{\"node_fields\":" << JsonList(nodeFields) << ",\"node_types\":["
        << JsonList(nodeTypes) << ",\"string\",\"number\",\"number\",\"number\",\"number\",\"number\"],"
        << "\"edge_fields\":" << JsonList(edgeFields) << ",\"edge_types\":[" << JsonList(edgeTypes)
        << ",\"string_or_number\",\"node\"],\"trace_function_info_fields\":[\"function_id\"],"
        << "\"trace_node_fields\":[\"id\"],\"sample_fields\":[\"timestamp_us\",\"last_assigned_id\"],"
        << "\"location_fields\":[\"object_index\",\"script_id\",\"line\",\"column\"]},"
        << "\"node_count\":" << nodes_.size() << ",\"edge_count\":" << edges_.size()
        << ",\"trace_function_count\":0},\n\"nodes\":" << Words(nodeWords ? *nodeWords : nodeList)
        << ",\n\"edges\":" << Words(edgeWords ? *edgeWords : edgeList) << ",\"trace_function_infos\":[],"
        << "\"trace_tree\":[],\"samples\":" << Words(samples) << ",\"locations\":[],\"strings\":[";
    for (size_t i = 0; i < strings_.size(); ++i) {
      if (i) out << ",";
      out << "\"" << Escaped(strings_[i]) << "\"";
    }
    out << "]}";
    return out.str();
  }

  const std::vector<Node>& nodes() const { return nodes_; }
  const std::vector<Edge>& edges() const { return edges_; }

 private:
  static uint32_t TypeNumber(const std::vector<std::string>& names, const std::string& type) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == type) return static_cast<uint32_t>(i);
    }
    return 0;
  }
  static std::string Words(const std::vector<uint32_t>& words) {
    std::string out = "[";
    for (size_t i = 0; i < words.size(); ++i) {
      if (i) out += ",";
      out += std::to_string(words[i]);
    }
    return out + "]";
  }
  static std::string Escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
      if (c == '"' || c == '\\') out += '\\';
      if (c == '\n') {
        out += "\\n";
        continue;
      }
      out += c;
    }
    return out;
  }

  std::vector<std::string> strings_;
  std::vector<Node> nodes_;
  std::vector<Edge> edges_;
};

// A parsed and initialized model; the raw snapshot stays alive beside it.
struct LoadedModel {
  ParseResult parsed;
  bool verbose = false;
  std::unique_ptr<JsHeapSnapshot> model;
  Status status;
};

inline std::unique_ptr<LoadedModel> LoadModel(const std::string& json, bool verbose = false) {
  auto loaded = std::make_unique<LoadedModel>();
  loaded->verbose = verbose;
  std::istringstream in(json);
  loaded->parsed = ParseSnapshotStream(in, 0, false);
  if (loaded->parsed.failed) {
    loaded->status = MakeFailure(loaded->parsed.message);
    return loaded;
  }
  loaded->model = std::make_unique<JsHeapSnapshot>(*loaded->parsed.snapshot, loaded->verbose);
  loaded->status = loaded->model->initialize();
  return loaded;
}

// A graph with the root (ordinal 0, synthetic) and "(GC roots)" below it,
// which is where node puts them.
inline SnapshotBuilder RootedBuilder(uint32_t* gcRoots = nullptr) {
  SnapshotBuilder b;
  b.AddNode("synthetic", "", 0);
  uint32_t gc = b.AddNode("synthetic", "(GC roots)", 0);
  b.AddEdge(0, "element", "1", gc);
  if (gcRoots) *gcRoots = gc;
  return b;
}

// Writes a heap snapshot of a fresh node process into `path`; false when
// node is not available.
inline bool WriteNodeSnapshot(const std::string& path) {
  std::string command = "node -e \"require('v8').writeHeapSnapshot('" + path + "')\" >/dev/null 2>&1";
  return std::system(command.c_str()) == 0 && std::ifstream(path).good();
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Two snapshots written by one node process, so that nodes keep their ids:
// in `before` 50 instances of TamselGone are alive; in `after` they are
// dropped and 100 instances of TamselProbe are alive.
struct BeforeAfterModels {
  std::unique_ptr<LoadedModel> before;
  std::unique_ptr<LoadedModel> after;
};

// Written and loaded once per test process; null when node is not available.
inline const BeforeAfterModels* NodeBeforeAfterModels() {
  static const std::unique_ptr<BeforeAfterModels> models = []() -> std::unique_ptr<BeforeAfterModels> {
    std::string dir = ::testing::TempDir() + "/tamsel_before_after_" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/write.js")
        << "const v8 = require('v8');\n"
           "class TamselGone { constructor(i) { this.i = i; } }\n"
           "class TamselProbe { constructor(i) { this.i = i; } }\n"
           "globalThis.gone = [];\n"
           "for (let i = 0; i < 50; i++) gone.push(new TamselGone(i));\n"
           "globalThis.kept = [];\n"
           "v8.writeHeapSnapshot(process.argv[2] + '/before.heapsnapshot');\n"
           "globalThis.gone = null;\n"
           "for (let i = 0; i < 100; i++) kept.push(new TamselProbe(i));\n"
           "global.gc();\n"
           "v8.writeHeapSnapshot(process.argv[2] + '/after.heapsnapshot');\n";
    std::string command = "node --expose-gc " + dir + "/write.js " + dir + " >/dev/null 2>&1";
    bool written = std::system(command.c_str()) == 0 && std::ifstream(dir + "/after.heapsnapshot").good();
    std::unique_ptr<BeforeAfterModels> loaded;
    if (written) {
      loaded = std::make_unique<BeforeAfterModels>();
      // Real snapshots draw diagnostic lines on standard error.
      ::testing::internal::CaptureStderr();
      loaded->before = LoadModel(ReadFile(dir + "/before.heapsnapshot"));
      loaded->after = LoadModel(ReadFile(dir + "/after.heapsnapshot"));
      ::testing::internal::GetCapturedStderr();
    }
    std::filesystem::remove_all(dir);
    return loaded;
  }();
  return models.get();
}

}  // namespace tamsel::testing
