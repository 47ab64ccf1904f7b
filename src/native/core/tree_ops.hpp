// Folder trees: removing a tree, copying a file. (Creating a path with its
// parents is make_dirs in core/fs.hpp.)
#pragma once

#include <string>

namespace kelvane::core {

// The first thing remove_tree could not remove: its errno and the path of
// the entry concerned (at or below the tree's path).
struct TreeFailure {
  int err = 0;
  std::string path;
};

// Removes the folder at `path` with everything in it, as far as it can.
// Never follows a symbolic link (a link at `path` itself is left alone, a
// link inside is removed as a name), works from descriptors so that a tree
// changed underneath cannot redirect it, holds one or two descriptors
// whatever the depth, and never throws. Returns true when nothing is left;
// otherwise, when `failure` is given, notes there the first failure met
// (err stays 0 when the walk stopped without one: a folder moved away
// meanwhile).
bool remove_tree(const std::string& path, TreeFailure* failure = nullptr) noexcept;

// Removes whatever is at `path`: a folder with everything in it (as
// remove_tree), any other entry by its name (a link goes, what it points at
// stays). Nothing there is fine. Throws OsError naming the first entry that
// could not be removed when anything is left.
void remove_entry(const std::string& path);

// Copies the bytes of `source` into a new file `destination` (an existing
// file of that name is replaced, never written through), in the kernel
// where it can. Throws OsError naming the path that failed.
void copy_file(const std::string& source, const std::string& destination);

}  // namespace kelvane::core
