// Folder trees: removing a tree, copying a file. (Creating a path with its
// parents is make_dirs in core/fs.hpp.)
#pragma once

#include <string>

namespace kelvane::core {

// Removes the folder at `path` with everything in it, as far as it can.
// Never follows a symbolic link (a link at `path` itself is left alone, a
// link inside is removed as a name), works from descriptors so that a tree
// changed underneath cannot redirect it, holds one or two descriptors
// whatever the depth, and never throws. Returns true when nothing is left.
bool remove_tree(const std::string& path) noexcept;

// Copies the bytes of `source` into a new file `destination` (an existing
// file of that name is replaced, never written through), in the kernel
// where it can. Throws OsError naming the path that failed.
void copy_file(const std::string& source, const std::string& destination);

}  // namespace kelvane::core
