// Seeds of the sources target: source lists in their serialized form, with
// names, patterns and an INTO target.
#include <string>

#include "fuzz/seeds.h"
#include "vornql/parser.h"
#include "vornql/sources.h"

namespace vorn::fuzz {

VORN_SEEDS(SourceLists) {
  using namespace vorn::vornql;
  auto parse = [](std::string_view text) {
    Parser p = NewParser(text);
    return Must(p.parseSources(false), std::string("seed sources ") + std::string(text));
  };
  Save("sources", "names", Must(parse("db.rp.cpu, db..mem, rp.disk, \"my m\"").MarshalBinary(), "sources"));
  Save("sources", "patterns", Must(parse("/^cpu/, rp./a\\/b/, db.rp./x/").MarshalBinary(), "sources"));
  Sources target = parse("db.rp.out");
  As<Measurement>(target[0].get())->IsTarget = true;
  Save("sources", "target", Must(target.MarshalBinary(), "sources"));
}

}  // namespace vorn::fuzz
