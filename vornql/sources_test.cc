/*
 * Checks the binary form of a source list against protoc as an independent reader and writer, so
 * that an error made alike in both directions of the C++ code still shows. One test fixes the
 * exact bytes of a single measurement, the next sends lists through MarshalBinary and
 * UnmarshalBinary and also reads bytes that protoc encoded, and the last feeds input that must
 * fail. The tests need a protoc that the shell can find and the schema below VORN_SOURCE_DIR.
 */
#include "vornql/sources.h"

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "pkg/format/format.h"
#include "vornql/select.h"

namespace vorn::vornql {
namespace {

std::shared_ptr<Measurement> meas(std::string db, std::string rp, std::string name) {
  auto m = std::make_shared<Measurement>();
  m->Database = std::move(db);
  m->RetentionPolicy = std::move(rp);
  m->Name = std::move(name);
  return m;
}

// Runs protoc on the schema with `input` on standard input; returns its
// standard output.
std::string protoc(const std::string& mode, const std::string& input) {
  // CTest runs the tests of this file as processes side by side: each
  // process writes its own input file.
  const std::string in = testing::TempDir() + "/protoc_in." + std::to_string(::getpid());
  // The stream is a temporary, destroyed at the end of this statement, so the input is flushed and
  // closed before protoc opens it.
  std::ofstream(in, std::ios::binary) << input;
  // The mode is "decode" (bytes to text) or "encode" (text to bytes). The input redirection is
  // carried out by the shell that popen starts.
  const std::string cmd = "protoc --" + mode + "=vornql.Measurements -I " VORN_SOURCE_DIR
                          " " VORN_SOURCE_DIR "/vornql/internal/internal.proto < " + in;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  std::string out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  // pclose waits for the command and gives its exit status. A failure is recorded with the command
  // line, but the output read so far is still returned.
  EXPECT_EQ(pclose(p), 0) << cmd;
  return out;
}

TEST(Sources, BinaryFormOfOneMeasurement) {
  Sources s{meas("db", "rp", "cpu")};
  auto b = s.MarshalBinary();
  ASSERT_TRUE(b.has_value()) << b.error().message();
  // Read by the wire format: 0a 0f opens one item of 15 bytes; 0a 02, 12 02 and 1a 03 introduce
  // "db", "rp" and "cpu" with their lengths; 28 00 is IsTarget, written even when false. The
  // absent regex leaves no bytes.
  EXPECT_EQ(format::FormatHex(*b), "0a0f0a026462120272701a03637075" "2800");
  EXPECT_EQ(protoc("decode", *b),
            "Items {\n  Database: \"db\"\n  RetentionPolicy: \"rp\"\n  Name: \"cpu\"\n  IsTarget: false\n}\n");

  Sources back;
  ASSERT_FALSE(back.UnmarshalBinary(*b));
  EXPECT_EQ(back.String(), "db.rp.cpu");
}

TEST(Sources, RoundTripsAndBytesFromProtoc) {
  Sources empty;
  EXPECT_EQ(*empty.MarshalBinary(), "");
  // Starts with an item so that the empty input is seen to replace the list, not to append to it.
  Sources back{meas("", "", "stale")};
  ASSERT_FALSE(back.UnmarshalBinary(""));
  EXPECT_TRUE(back.empty());

  auto byPattern = meas("", "", "");
  byPattern->Regex = std::make_shared<RegexLiteral>(*CompileRegex("^cpu"));
  auto target = meas("db", "", "out");
  target->IsTarget = true;
  Sources s{byPattern, target};
  ASSERT_FALSE(back.UnmarshalBinary(*s.MarshalBinary()));
  ASSERT_EQ(back.size(), 2u);
  const auto* m0 = As<Measurement>(back[0].get());
  // Joining the three texts checks in one step that each of them is empty.
  EXPECT_EQ(m0->Database + m0->RetentionPolicy + m0->Name, "");
  ASSERT_TRUE(m0->Regex && m0->Regex->Val);
  EXPECT_EQ(m0->Regex->Val->pattern(), "^cpu");
  const auto* m1 = As<Measurement>(back[1].get());
  EXPECT_TRUE(m1->IsTarget);
  EXPECT_EQ(m1->Regex, nullptr);
  EXPECT_EQ(back.String(), "/^cpu/, db..out");

  // Written by protoc from text: absent fields read as empty and false.
  const std::string bytes = protoc("encode", "Items { Name: \"mem\" } Items { Regex: \"a/b\" IsTarget: true }");
  ASSERT_FALSE(back.UnmarshalBinary(bytes));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_FALSE(As<Measurement>(back[0].get())->IsTarget);
  EXPECT_TRUE(As<Measurement>(back[1].get())->IsTarget);
  EXPECT_EQ(back.String(), "mem, /a\\/b/");
}

TEST(Sources, BadInputLeavesTheListAlone) {
  Sources s{meas("", "", "keep")};
  // The first item is valid and only the second has a bad pattern, so a reader that stored items
  // as it went would already have replaced "keep".
  const std::string lone = protoc("encode", "Items { Name: \"a\" } Items { Regex: \"(\" }");
  Error err = s.UnmarshalBinary(lone);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "invalid binary measurement regex: value=\"(\", err=missing ): (");
  EXPECT_EQ(s.String(), "keep");

  // The outer length says 5 bytes but only 2 follow. The explicit size 4 is the count that the
  // message reports.
  err = s.UnmarshalBinary(std::string("\x0a\x05\x0a\x02", 4));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "invalid binary sources: not a well-formed list of 4 bytes");
  EXPECT_EQ(s.String(), "keep");

  // Sub-queries and absent items have no binary form.
  Sources sub{meas("", "", "a"), std::make_shared<SubQuery>(std::make_shared<SelectStatement>())};
  // The valid measurement in front does not help: one sub-query fails the whole list. An empty
  // SELECT prints as "SELECT ", hence the space before the bracket in the message.
  auto b = sub.MarshalBinary();
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().message(), "cannot serialize source (SELECT ): only measurements have a binary form");
  EXPECT_FALSE(Sources{nullptr}.MarshalBinary().has_value());
}

}  // namespace
}  // namespace vorn::vornql
