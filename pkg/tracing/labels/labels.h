// Key/value text pairs that annotate a tracing span. A list of them is kept
// sorted by key with one label per key.
//
// Nothing here takes a lock; the span that holds a list guards it. Every
// operation that changes a list builds new storage for the result, so a copy
// of a list taken earlier stays as it was.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::tracing::labels {

struct Label {
  std::string Key;
  std::string Value;

  bool operator==(const Label&) const = default;
};

// A list of labels, by convention sorted by key with one label per key.
using Labels = std::vector<Label>;

// The labels of the pairs key, value, key, value, ... sorted by key with one
// label per key. An odd count of strings is a programming error and stops the
// program.
Labels New(std::span<const std::string_view> args);
Labels New(std::initializer_list<std::string_view> args);

// Replaces *receiver with the merge of itself and other, both sorted by key;
// on equal keys the label of other wins. The result is new storage.
void Merge(Labels& receiver, const Labels& other);

}  // namespace vorn::tracing::labels
