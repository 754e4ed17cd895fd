#include "tsdb/registry.h"

#include <map>
#include <string_view>
#include <utility>

#include "pkg/errors/panic.h"

namespace vorn::tsdb {
namespace {

// Constructors by name, in name order.
template <typename Fn>
class Registry {
 public:
  // kind names what is registered in the message of a duplicate: "index".
  explicit Registry(std::string_view kind) : kind_(kind) {}
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  void Register(const std::string& name, Fn fn) {
    if (!funcs_.emplace(name, std::move(fn)).second) Panic(kind_ + " already registered: " + name);
  }

  // The registered names, sorted bytewise.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    names.reserve(funcs_.size());
    for (const auto& [name, fn] : funcs_) names.push_back(name);
    return names;
  }

 private:
  std::string kind_;
  std::map<std::string, Fn> funcs_;
};

// Function-local statics: a kind registering itself from a static
// initialiser of another library finds its registry made already.
Registry<NewIndexFunc>& newIndexFuncs() {
  static Registry<NewIndexFunc> r("index");
  return r;
}

Registry<NewEngineFunc>& newEngineFuncs() {
  static Registry<NewEngineFunc> r("engine");
  return r;
}

}  // namespace

void RegisterIndex(const std::string& name, NewIndexFunc fn) { newIndexFuncs().Register(name, std::move(fn)); }

void RegisterEngine(const std::string& name, NewEngineFunc fn) { newEngineFuncs().Register(name, std::move(fn)); }

std::vector<std::string> RegisteredIndexes() { return newIndexFuncs().Names(); }

std::vector<std::string> RegisteredEngines() { return newEngineFuncs().Names(); }

NewInmemIndexFunc& NewInmemIndex() {
  static NewInmemIndexFunc fn;
  return fn;
}

}  // namespace vorn::tsdb
