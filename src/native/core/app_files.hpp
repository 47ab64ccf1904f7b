// The files of an unpacked app version, as a manifest lists them.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kelvane::core {

// The value listed for a symbolic link, which is never followed or hashed.
inline constexpr const char* kSymlinkValue = "symlink";

// Walks `folder`/lib top-down without entering linked folders and returns,
// in no particular order, every entry that is not a plain folder: its path
// relative to `folder` ("lib/..."), with "symlink" for a symbolic link and
// the SHA-256 of the content otherwise. A folder that cannot be listed
// (lib missing included) is skipped; a file that cannot be read throws
// OsError.
std::vector<std::pair<std::string, std::string>> list_app_files(const std::string& folder);

}  // namespace kelvane::core
