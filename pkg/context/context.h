// A request context: an immutable chain of values by key, handed down read
// and write calls. Adding a value makes a new context that shares its parent.
#pragma once

#include <memory>

namespace vorn::context {

// A key is the address of an object private to the package that defines it,
// so keys of different packages never collide.
using Key = const void*;

class Context {
 public:
  // The empty context: it carries no value and never ends.
  static Context Background() { return Context(); }

  // A context carrying value under key, in front of this one.
  Context WithValue(Key key, std::shared_ptr<const void> value) const {
    return Context(std::make_shared<const Node>(Node{key, std::move(value), node_}));
  }

  // The value stored under key nearest to this context, or null.
  const void* Value(Key key) const {
    for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
      if (n->key == key) return n->value.get();
    }
    return nullptr;
  }

 private:
  struct Node {
    Key key;
    std::shared_ptr<const void> value;
    std::shared_ptr<const Node> parent;
  };
  Context() = default;
  explicit Context(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

}  // namespace vorn::context
