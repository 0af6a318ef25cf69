/*
 * The Windows side, built on the C runtime's _stat and _open, with new files made through a
 * descriptor wrapped in a stdio stream.
 */
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>

#include "cardlib/files.h"

namespace velkar::cardlib::files {

bool exists(const std::string& path) {
  struct _stat st {};
  return ::_stat(path.c_str(), &st) == 0;
}

Kind kind_of(const std::string& path, long long* size) {
  struct _stat st {};
  if (::_stat(path.c_str(), &st) != 0) return Kind::Missing;
  *size = static_cast<long long>(st.st_size);
  return (st.st_mode & _S_IFMT) == _S_IFREG ? Kind::Regular : Kind::Other;
}

std::FILE* create_private(const std::string& path, bool replace) {
  // _O_BINARY keeps line feeds as written, and _O_NOINHERIT keeps child processes from inheriting
  // the descriptor.
  const int flags =
      _O_WRONLY | _O_CREAT | _O_BINARY | _O_NOINHERIT | (replace ? _O_TRUNC : _O_EXCL);
  const int fd = _open(path.c_str(), flags, _S_IREAD | _S_IWRITE);
  if (fd < 0) return nullptr;
  std::FILE* f = _fdopen(fd, "wb");
  if (!f) {
    // _close may change errno, so the error of _fdopen is kept across it.
    const int error = errno;
    _close(fd);
    errno = error;
  }
  return f;
}

}  // namespace velkar::cardlib::files
