// Query text: every token of the scanner (a regex read after each regex
// operator, as the parser does), the token buffer's take-backs, the parser's
// readers of names, numbers, durations and strings, and the same bytes as a
// JSON document of bound parameters.
#include <cstdint>
#include <string>

#include "vornql/params.h"
#include "vornql/parser.h"

namespace {

using namespace vorn::vornql;

void scanAll(const std::string& text) {
  Scanner s(std::make_unique<TextRuneReader>(text));
  bool regexNext = false;
  for (size_t i = 0; i <= text.size() + 1; ++i) {
    Lexeme l = regexNext ? s.ScanRegex() : s.Scan();
    if (l.tok == Token::EOF_) break;
    regexNext = IsRegexOp(l.tok);
  }
}

void takeBacks(const std::string& text) {
  bufScanner s(Scanner(std::make_unique<TextRuneReader>(text)));
  for (size_t i = 0; i <= text.size() + 1; ++i) {
    const int back = int(i % 4);
    for (int j = 0; j < 3; ++j) s.Scan();
    for (int j = 0; j < back; ++j) s.Unscan();
    if (s.Scan().tok == Token::EOF_) break;
  }
}

void readers(const std::string& text, const Params& params) {
  Parser p = NewParser(text);
  p.SetParams(params);
  for (size_t i = 0; i <= text.size() + 1; ++i) {
    bool ok = false;
    switch (i % 6) {
      case 0: ok = p.parseSegmentedIdents().has_value(); break;
      case 1: ok = p.ParseInt(-10, 10).has_value(); break;
      case 2: ok = p.ParseUInt64().has_value(); break;
      case 3: ok = p.ParseDuration().has_value(); break;
      case 4: ok = p.parseStringList().has_value(); break;
      case 5: ok = p.ParseIdentList().has_value(); break;
    }
    if (!ok && p.ScanIgnoreWhitespace().tok == Token::EOF_) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  scanAll(text);
  takeBacks(text);
  Params params;
  if (auto decoded = DecodeParams(text)) {
    params = std::move(*decoded);
    for (const auto& [name, v] : params) (void)BindValue(v)->Value();
  }
  readers(text, params);
  return 0;
}
