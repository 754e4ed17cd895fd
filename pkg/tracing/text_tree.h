// A tree of labelled entries rendered as indented text:
//   .
//   ├── a
//   │   └── b
//   └── c
// The root's text is the first line; each entry follows on a line of its
// own, depth first, after one column piece per enclosing entry (four blanks
// below an entry that is the last of its siblings, otherwise "│", two
// no-break spaces and a blank) and the edge "├── " or, for the last of its
// siblings, "└── ". Every line ends with a newline.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vorn::tracing {

class TextTree {
 public:
  using Entry = size_t;
  static constexpr Entry kRoot = 0;

  explicit TextTree(std::string rootText);

  // Adds an entry with text as the last child of parent.
  Entry Add(Entry parent, std::string text);

  std::string String() const;

 private:
  struct Node {
    std::string text;
    std::vector<Entry> children;
  };
  std::vector<Node> nodes_;
};

}  // namespace vorn::tracing
