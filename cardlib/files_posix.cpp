/*
 * Answers questions about a path with stat, which follows symbolic links, and creates new files
 * through a descriptor wrapped in a stdio stream.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "cardlib/files.h"

namespace velkar::cardlib::files {

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Kind kind_of(const std::string& path, long long* size) {
  struct stat st {};
  // A stat that fails for another reason, such as a denied directory, also gives Missing; *size is
  // then untouched.
  if (::stat(path.c_str(), &st) != 0) return Kind::Missing;
  *size = static_cast<long long>(st.st_size);
  return S_ISREG(st.st_mode) ? Kind::Regular : Kind::Other;
}

std::FILE* create_private(const std::string& path, bool replace) {
  const int flags = O_WRONLY | O_CREAT | (replace ? O_TRUNC : O_EXCL);
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "wb");
  if (!f) {
    // close may overwrite errno, which the caller reads.
    const int error = errno;
    ::close(fd);
    errno = error;
  }
  return f;
}

}  // namespace velkar::cardlib::files
