#include "core/app_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/fs.hpp"
#include "core/os_error.hpp"
#include "core/sha256.hpp"

namespace kelvane::core {

std::vector<std::pair<std::string, std::string>> list_app_files(const std::string& folder) {
  std::vector<std::pair<std::string, std::string>> out;
  // (full path, path relative to `folder`) of the folders still to list.
  std::vector<std::pair<std::string, std::string>> pending{{join_path(folder, "lib"), "lib"}};
  while (!pending.empty()) {
    auto [dir_path, rel] = std::move(pending.back());
    pending.pop_back();
    UniqueFd dir_fd(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd) continue;
    int list_fd = ::fcntl(dir_fd.get(), F_DUPFD_CLOEXEC, 0);
    DIR* dir = list_fd >= 0 ? ::fdopendir(list_fd) : nullptr;
    if (!dir) {
      if (list_fd >= 0) ::close(list_fd);
      continue;
    }
    std::vector<std::pair<std::string, unsigned char>> entries;
    while (dirent* d = ::readdir(dir)) {
      std::string n = d->d_name;
      if (n != "." && n != "..") entries.emplace_back(std::move(n), d->d_type);
    }
    ::closedir(dir);
    for (auto& [name, type] : entries) {
      std::string child_rel = rel + "/" + name;
      std::string child_path = join_path(dir_path, name);
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(dir_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw_errno(child_path);
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
      if (type == DT_DIR) {
        pending.emplace_back(std::move(child_path), std::move(child_rel));
      } else if (type == DT_LNK) {
        out.emplace_back(std::move(child_rel), kSymlinkValue);
      } else {
        // O_NONBLOCK: a FIFO placed under lib reads as what it holds now
        // instead of hanging the check.
        UniqueFd fd(::openat(dir_fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd) throw_errno(child_path);
        out.emplace_back(std::move(child_rel), sha256_fd_hex(fd.get(), child_path));
      }
    }
  }
  return out;
}

}  // namespace kelvane::core
