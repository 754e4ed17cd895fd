// Lexical operations on slash-separated paths: nothing here touches the
// file system. Every package takes the last element, the directory, the
// extension and joins of a path from here, so that all of them answer alike
// for trailing slashes, the empty path and the root.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/error.h"

namespace vorn::file {

// The last element of path. Trailing slashes are dropped first; the empty
// path gives ".", and a path of slashes only gives "/". "." and ".."
// elements are returned as they stand ("a/.." gives "..").
std::string_view Base(std::string_view path);

// All of path but its last element, cleaned: "a/b/c" gives "a/b", "a/b/"
// gives "a/b", "/a" gives "/", and a path without a slash gives ".".
std::string Dir(std::string_view path);

// The extension of the last element: from its last "." on ("a/b.tsm.tmp"
// gives ".tmp"); empty when that element holds no "." ("a.d/b" gives "").
std::string_view Ext(std::string_view path);

// The shortest path equal to `path` by purely lexical processing: repeated
// separators, "." elements and ".." elements after a name are removed; the
// empty path becomes ".".
std::string Clean(std::string_view path);

// dir and name joined by a separator, cleaned; an empty one of the two is
// left out, and two empty ones give the empty path.
std::string Join(std::string_view dir, std::string_view name);

// A path that names target when joined to base, by lexical processing of
// both (cleaned first; "." when they are equal). Fails with "Rel: can't
// make <target> relative to <base>" when one is absolute and the other is
// not, or when base climbs by ".." where target does not.
Result<std::string> Rel(std::string_view base, std::string_view target);

}  // namespace vorn::file
