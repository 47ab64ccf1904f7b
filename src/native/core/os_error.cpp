/*
 * Builds OsError from an errno value and one or two paths, and passes the first path to
 * std::system_error as its message.
 */
#include "core/os_error.hpp"

#include <cerrno>

namespace kelvane::core {

OsError::OsError(int err, std::string path, std::string path2)
    : std::system_error(err, std::generic_category(), path),
      path_(std::move(path)),
      path2_(std::move(path2)) {}

void throw_errno(const std::string& path, const std::string& path2) {
  throw OsError(errno, path, path2);
}

}  // namespace kelvane::core
