/*
 * Feeds JSON texts to the two snapshot readers and compares the raw lists, failure messages and
 * standard-error output they give. ParseText is the common path for the stream reader: it wraps a
 * text in a stream, parses it with standard error captured and returns both outcomes as one
 * Parsed. Two small texts, kMeta and kMinimal, serve as the valid base that tests cut, extend or
 * edit. Larger texts come from SnapshotBuilder or from a snapshot written by node. The in-memory
 * loader is run on the builder's text and on incomplete texts, where it is more lenient than the
 * stream reader.
 */
#include "tamsel/src/worker/heap_snapshot/snapshot_parser.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "tamsel/src/worker/heap_snapshot/aggregate_snapshot_file.h"
#include "tamsel/src/worker/heap_snapshot/in_memory_snapshot_loader.h"
#include "tamsel/src/worker/heap_snapshot/test_snapshot_builder.h"

namespace tamsel {
namespace {

// Every section present and empty.
const std::string kMeta =
    R"({"node_fields":["type","name"],"node_types":[["hidden","object"],"string"],"edge_fields":["type"],)"
    R"("edge_types":[["element"]],"trace_function_info_fields":[],"trace_node_fields":[],"sample_fields":[],)"
    R"("location_fields":["line"]})";
// One node of two fields, so "nodes" holds two words. The string among the locations is accepted,
// whereas a string in "nodes" is a failure. kMeta must stay defined above, since globals of one
// file are initialized in order and this one copies its text.
const std::string kMinimal = R"({"snapshot":{"meta":)" + kMeta +
                             R"(,"node_count":1,"edge_count":0,"trace_function_count":0},"nodes":[1,2],"edges":[],)"
                             R"("samples":[],"strings":["abcdef"],"trace_function_infos":[],"trace_tree":[],)"
                             R"("locations":[3,"x"]})";

// Builds the expected text with the parser's own formatter, so the cases below state just the
// wording and the byte offset.
std::string SyntaxError(const std::string& text, size_t offset) { return ParseErrorMessage(text, offset); }

// Outcome of one parse: `err` holds what was printed on standard error, which is separate from the
// message in `result`.
struct Parsed {
  ParseResult result;
  std::string err;
};

// The defaults leave strings uncut (a limit of 0 means no limit) and read the text as plain JSON.
// A smaller `blockSize` moves the places where the input is split, not what is read.
Parsed ParseText(const std::string& text, uint32_t maxStringLength = 0, bool archive = false,
                 size_t blockSize = BufferedInputStream::kDefaultBufferSize) {
  // Inside this namespace a plain `testing::` finds the builder helpers in tamsel::testing, so
  // gtest's own functions need the leading `::`.
  std::istringstream in(text);
  ::testing::internal::CaptureStderr();
  // `err` starts empty because the captured text can be fetched only after the parse has ended.
  // The capture must be closed before the next call, as gtest allows one at a time.
  Parsed p{ParseSnapshotStream(in, maxStringLength, archive, "", blockSize), ""};
  p.err = ::testing::internal::GetCapturedStderr();
  return p;
}

TEST(SnapshotParserTest, MinimalSnapshotFillsEveryList) {
  Parsed p = ParseText(kMinimal);
  // This has to be an ASSERT: the snapshot is dereferenced below, and a failed parse must leave
  // the test first.
  ASSERT_FALSE(p.result.failed) << p.result.message;
  EXPECT_EQ(p.err, "");
  const RawHeapSnapshot& raw = *p.result.snapshot;
  EXPECT_EQ(raw.nodes, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(raw.nodeCount, 1u);
  EXPECT_EQ(raw.nodeFields, (std::vector<std::string>{"type", "name"}));
  // The nested array of "node_types" goes to enumValues, and the plain strings beside it go to
  // fieldTypes.
  EXPECT_EQ(raw.metaNodeTypes.enumValues, (std::vector<std::string>{"hidden", "object"}));
  EXPECT_EQ(raw.metaNodeTypes.fieldTypes, (std::vector<std::string>{"string"}));
  EXPECT_EQ(raw.metaEdgeTypes.enumValues, (std::vector<std::string>{"element"}));
  EXPECT_EQ(raw.strings, (std::vector<std::string>{"abcdef"}));
}

// With a limit of 3 the table entry "abcdef" becomes "abc", while the field names "type" and
// "name", also longer than 3, stay whole.
TEST(SnapshotParserTest, StringLimitCutsTableEntriesOnly) {
  Parsed p = ParseText(kMinimal, 3);
  ASSERT_FALSE(p.result.failed);
  EXPECT_EQ(p.result.snapshot->strings, (std::vector<std::string>{"abc"}));
  EXPECT_EQ(p.result.snapshot->nodeFields, (std::vector<std::string>{"type", "name"}));
}

// Each row gives a text, the message of its failure and the exact standard-error output. An empty
// `err` is a check too: it demands that nothing was printed.
TEST(SnapshotParserTest, RejectsWithMessageAndDiagnostic) {
  const std::string unknownKey = "Snapshot JSON parser: encountered unknown key";
  struct Case {
    std::string text;
    std::string message;
    std::string err;
  };
  std::string withoutSamples = kMinimal;
  // 13 is the length of the searched text including its comma, so the remaining JSON stays well
  // formed and the absent section is the sole cause of failure.
  withoutSamples.replace(withoutSamples.find(R"("samples":[],)"), 13, "");
  // Offsets count bytes from the start: two leading blanks put the empty-document error at 2, and
  // a cut after 40 bytes ends inside the string "type", so the error is at 40. Keys match exactly,
  // hence "Nodes" and "nodes " are unknown. Numbers are named by the narrowest kind that holds
  // them: 4294967295 would still fit 32 bits, 4294967296 is reported as uint64 and -1 as int.
  const Case cases[] = {
      {"", SyntaxError("The document is empty.", 0), ""},
      {"  \x1f\x8b\x08", SyntaxError("The document is empty.", 2), ""},
      {"{}", "Supplied snapshot is missing snapshot node", ""},
      {"[]", "Unknown array", "Unknown array root\n"},
      {R"({"foo":1})", unknownKey, "Unknown key [foo]\n"},
      {R"({"Nodes":[]})", unknownKey, "Unknown key [Nodes]\n"},
      {R"({"nodes ":[]})", unknownKey, "Unknown key [nodes ]\n"},
      {R"({"node_count":1})", "Snapshot JSON parser: encountered node_count outside snapshot", ""},
      {R"({"nodes":[-1]})", unknownKey, "Don't know how to handle: int for key: nodes\n"},
      {R"({"nodes":[1.5]})", unknownKey, "Don't know how to handle: double for key: nodes\n"},
      {R"({"nodes":[true]})", unknownKey, "Don't know how to handle: bool for key: nodes\n"},
      {R"({"nodes":[false]})", unknownKey, "Don't know how to handle: bool for key: nodes\n"},
      {R"({"nodes":[null]})", unknownKey, "Don't know how to handle: null for key: nodes\n"},
      {R"({"nodes":[4294967296]})", unknownKey, "Don't know how to handle: uint64 for key: nodes\n"},
      {R"({"nodes":[-4294967296]})", unknownKey, "Don't know how to handle: int64 for key: nodes\n"},
      {R"({"trace_tree":[1]})", "Snapshot JSON parser: encountered unexpected Uint property",
       "Snapshot Property: trace_tree should have no Uint.\n"},
      {R"({"location_fields":[1]})", "Snapshot JSON parser: encountered unexpected Uint property",
       "Snapshot Property: location_fields should have no Uint.\n"},
      {R"({"nodes":[[[1]]]})", "Snapshot JSON parser: encountered double nested array in meta", ""},
      {R"({"nodes":["a"]})", "Snapshot Property: nodes should have no String.\n", ""},
      {R"({"strings":"a"})", "Snapshot JSON parser: encountered string outside of an array", ""},
      {R"({"snapshot":{"snapshot":{}}})", "Snapshot JSON parser: encountered nested snapshot", ""},
      {R"({"meta":{}})", "Snapshot JSON parser: encountered meta outside snapshot", ""},
      {R"({"nodes":{}})", "Snapsthot JSON parser: cannot exit past the root object", ""},
      {kMinimal + " x", SyntaxError("The document root must not be followed by other values.", kMinimal.size() + 1),
       ""},
      {kMinimal.substr(0, 40), SyntaxError("Missing a closing quotation mark in string.", 40), ""},
      {withoutSamples, "Supplied snapshot is missing samples", ""},
  };
  // EXPECT instead of ASSERT lets the remaining rows run after a mismatch, and the trace names the
  // text that caused it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Parsed p = ParseText(c.text);
    EXPECT_TRUE(p.result.failed);
    EXPECT_EQ(p.result.message, c.message);
    EXPECT_EQ(p.err, c.err);
  }
}

TEST(SnapshotParserTest, NulByteEndsTheInput) {
  // The explicit length of 9 keeps the leading NUL and the 8 characters after it; without it the
  // string would end at the NUL and be empty.
  Parsed p = ParseText(kMinimal + std::string("\0{garbage", 9));
  EXPECT_FALSE(p.result.failed) << p.result.message;
}

// Runs of array numbers are taken from the stream's block without the JSON
// reader; with blocks of one byte they never are, which leaves the reader to
// read everything. Texts with every kind of token in place of a number, and
// cut at every length, read alike at every block size: the same lists, the
// same failure with the same offset, the same diagnostics.
TEST(SnapshotParserTest, NumberRunsReadAsTheJsonReaderReadsThem) {
  testing::SnapshotBuilder b = testing::RootedBuilder();
  // The largest 32-bit value gives the text a ten-digit number that must still be accepted.
  b.AddNode("object", "A", 4294967295u);
  b.AddNode("object", "B", 100000);
  b.AddEdge(0, "shortcut", "a", 2);
  b.AddEdge(2, "property", "b", 3);
  b.samples = {1000, 3, 20, 7};
  std::string base = b.Json();
  // Replaces the 14 characters of the empty list by numbers with a blank, newline, tab and
  // carriage return around the commas, the four whitespace characters JSON allows.
  base.replace(base.find(R"("locations":[])"), 14, "\"locations\":[0 ,\n1\t,\r22,333 ]");
  // The NUL token is written as two adjacent literals because "\07" would be one octal escape. The
  // empty token removes the number, and "7]" and "7}" close the list too early or with the wrong
  // bracket.
  const std::vector<std::string> tokens = {
      "-0", "-1", "0.5", "1e2", "1E2", "01", "00", "0", "4294967295", "4294967296", "99999999999999999999", "\t7",
      " 7 ", "7\r", std::string("\0" "7", 2), "true", "null", "\"s\"", "[]", "{}", "[[1]]", "1,", "", ",,", "7]",
      "7}", "-", "1.", "+1", "12345678901", "1 2", "7,8 ,\n9"};
  std::vector<std::string> texts;
  // `k` advances only at the first digit of a number, since the tests before it short-circuit.
  // Numbers 0, 3, 6 and so on are therefore replaced, which keeps the count of texts down.
  for (size_t at = 0, k = 0; at < base.size(); ++at) {
    // std::isdigit is undefined for negative values, which a plain char may have, hence the cast.
    auto digit = [&](size_t i) { return std::isdigit(static_cast<unsigned char>(base[i])) != 0; };
    if (!digit(at) || (at > 0 && digit(at - 1)) || k++ % 3 != 0) continue;
    size_t end = at;
    while (end < base.size() && digit(end)) ++end;
    // The whole run of digits from `at` to `end` gives way to the token, so "100000" becomes "-0"
    // and not "-000000".
    for (const std::string& token : tokens) texts.push_back(base.substr(0, at) + token + base.substr(end));
  }
  // The bounds are inclusive: the first cut is the empty text and the last is the uncut base.
  for (size_t cut = 0; cut <= base.size(); ++cut) texts.push_back(base.substr(0, cut));
  size_t whole = 0;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // Blocks of one byte give the reference result that the other sizes are held against.
    Parsed want = ParseText(text, 0, false, 1);
    whole += !want.result.failed;
    // The small sizes let blocks end inside numbers and between a number and its comma; the
    // largest holds the whole text in one block.
    for (size_t blockSize : {size_t{2}, size_t{3}, size_t{5}, size_t{8}, size_t{64}, size_t{1} << 18}) {
      Parsed got = ParseText(text, 0, false, blockSize);
      ASSERT_EQ(got.result.failed, want.result.failed) << blockSize << ": " << got.result.message;
      ASSERT_EQ(got.result.message, want.result.message) << blockSize;
      ASSERT_EQ(got.err, want.err) << blockSize;
      // A failed parse has no snapshot to compare, so the contents are looked at only after
      // success.
      if (!want.result.failed) {
        ASSERT_TRUE(SameContents(*got.result.snapshot, *want.result.snapshot)) << blockSize;
      }
    }
  }
  // Guards the comparison itself: if nearly all texts failed, equal failures would say little
  // about the lists.
  EXPECT_GT(whole, 20u);  // some replacements keep the text whole
}

TEST(SnapshotParserTest, SectionsAreCheckedInOrder) {
  // All sections missing but the root: the snapshot object is reported first;
  // only meta missing: meta is reported before the arrays.
  EXPECT_EQ(ParseText(R"({"nodes":[]})").result.message, "Supplied snapshot is missing snapshot node");
  EXPECT_EQ(ParseText(R"({"snapshot":{},"nodes":[]})").result.message, "Supplied snapshot is missing meta node");
  // An empty meta object passes the meta check. Of the arrays, "edges" is then reported first
  // although "nodes" is absent too.
  EXPECT_EQ(ParseText(R"({"snapshot":{"meta":{}}})").result.message, "Supplied snapshot is missing edges");
}

TEST(InMemorySnapshotLoaderTest, SameRawSnapshotAsStreamReader) {
  testing::SnapshotBuilder b = testing::RootedBuilder();
  // The long name makes one string of 5000 characters, which both readers must keep whole.
  b.AddNode("object", std::string(5000, 'n'), 10);
  b.AddEdge(0, "shortcut", "global", 2);
  b.samples = {1000, 3};
  std::string json = b.Json();
  Parsed streamed = ParseText(json);
  ASSERT_FALSE(streamed.result.failed);
  // The loader gets a pointer to writable characters, so it works on a copy. That buffer must stay
  // alive while LoadFromText runs.
  std::string text = json;
  auto* loader = new InMemorySnapshotLoader(text.data());
  ParseResult loaded = loader->LoadFromText();
  ASSERT_FALSE(loaded.failed) << loaded.message;
  EXPECT_TRUE(SameContents(*streamed.result.snapshot, *loaded.snapshot));
  // Index 2 is the long name: RootedBuilder has already entered "" and "(GC roots)" as 0 and 1.
  EXPECT_EQ(loaded.snapshot->strings[2].size(), 5000u);
}

TEST(InMemorySnapshotLoaderTest, MissingSectionsLoadEmptyAndWrongKindsFail) {
  // The stream reader refuses a text without "edges" or "samples"; this loader accepts it and
  // leaves those lists empty.
  std::string text = R"({"snapshot":{"meta":{"node_types":[]}},"nodes":[1]})";
  auto* loader = new InMemorySnapshotLoader(text.data());
  ParseResult loaded = loader->LoadFromText();
  ASSERT_FALSE(loaded.failed) << loaded.message;
  EXPECT_TRUE(loaded.snapshot->samples.empty());
  EXPECT_TRUE(loaded.snapshot->metaNodeTypes.enumValues.empty());
  EXPECT_TRUE(loaded.snapshot->metaNodeTypes.fieldTypes.empty());

  // A string among numbers, a number among strings, a count given as a string, and a text that
  // ends before its value.
  const char* bad[] = {R"({"nodes":[1,"x"]})", R"({"strings":[1]})", R"({"snapshot":{"node_count":"1"}})",
                       R"({"nodes":)"};
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    std::string t = b;
    std::unique_ptr<InMemorySnapshotLoader> l(new InMemorySnapshotLoader(t.data()));
    ParseResult r = l->LoadFromText();
    EXPECT_TRUE(r.failed);
    EXPECT_FALSE(r.message.empty());
  }
}

// A snapshot written by node parses; its array lengths are those that
// JSON.parse finds, and plain, `gzip -c` and zlib.gzipSync input give equal
// raw snapshots.
TEST(NodeSnapshotTest, PlainAndGzipReadAlike) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  std::string dir = ::testing::TempDir() + "/tamsel_parser_" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  std::string plain = dir + "/a.heapsnapshot";
  if (!testing::WriteNodeSnapshot(plain)) GTEST_SKIP() << "node is not available";
  ASSERT_EQ(std::system(("gzip -c " + plain + " > " + dir + "/a.gz").c_str()), 0);
  // Node compresses the file a second time and writes the three lengths found by JSON.parse, so
  // the expected sizes come from a reader independent of this one.
  ASSERT_EQ(std::system(("node -e \"const fs=require('fs'),z=require('zlib');fs.writeFileSync('" + dir +
                         "/b.gz',z.gzipSync(fs.readFileSync('" + plain + "')));const j=JSON.parse(fs.readFileSync('" +
                         plain + "'));fs.writeFileSync('" + dir +
                         "/len',[j.nodes.length,j.edges.length,j.strings.length].join(' '))\"")
                            .c_str()),
            0);
  std::string text = testing::ReadFile(plain);
  Parsed p = ParseText(text);
  ASSERT_FALSE(p.result.failed) << p.result.message;
  const RawHeapSnapshot& raw = *p.result.snapshot;
  std::istringstream lengths(testing::ReadFile(dir + "/len"));
  size_t nodes = 0, edges = 0, strings = 0;
  lengths >> nodes >> edges >> strings;
  EXPECT_EQ(raw.nodes.size(), nodes);
  EXPECT_EQ(raw.edges.size(), edges);
  EXPECT_EQ(raw.strings.size(), strings);
  // Each node takes one word per field: 10 nodes of 7 fields make 70 words.
  EXPECT_EQ(raw.nodes.size(), static_cast<size_t>(raw.nodeCount) * raw.nodeFields.size());
  for (const char* gz : {"/a.gz", "/b.gz"}) {
    // The third argument turns on archive reading; both compressed files must then equal the plain
    // parse.
    Parsed g = ParseText(testing::ReadFile(dir + gz), 0, true);
    ASSERT_FALSE(g.result.failed) << g.result.message;
    EXPECT_TRUE(SameContents(raw, *g.result.snapshot)) << gz;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tamsel
