// Operating-system failures of the native core, carried with errno and the
// path(s) involved so that the Python face can raise the proper OSError
// subclass with the same errno and file names.
#pragma once

#include <string>
#include <system_error>

namespace kelvane::core {

class OsError : public std::system_error {
 public:
  OsError(int err, std::string path, std::string path2 = {});

  int error_number() const noexcept { return code().value(); }
  const std::string& path() const noexcept { return path_; }
  const std::string& path2() const noexcept { return path2_; }

 private:
  std::string path_;
  std::string path2_;
};

// Throws OsError for the current errno.
[[noreturn]] void throw_errno(const std::string& path, const std::string& path2 = {});

}  // namespace kelvane::core
