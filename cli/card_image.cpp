/*
 * Moves raw card images between memory and disk, and checks a typed block number and a trailer's
 * access bytes. Reading takes a regular file of 1024 or 4096 bytes and returns it whole or throws.
 * refuse_existing lets a caller ask early about an output path; write_image still decides for
 * itself when it creates the file.
 */
#include "card_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "errors.h"

namespace velkar::cli {

// The upper bound comes from the card's geometry, so a block number that fits a larger card is
// refused on a smaller one.
int parse_block(const std::string& text, const Geometry& g) {
  return static_cast<int>(parse_integer(text, 0, g.blocks() - 1, "block"));
}

Bytes read_image(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw UsageError("image " + path + ": no such file");
  if (!S_ISREG(st.st_mode)) throw UsageError("image " + path + ": not a regular file");
  if (st.st_size != 1024 && st.st_size != 4096) {
    throw UsageError("image " + path + ": " + std::to_string(st.st_size) +
                     " bytes; a card image has 1024 or 4096");
  }
  std::ifstream in(path, std::ios::binary);
  Bytes image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The iterators read the buffer directly and leave the stream's state alone, so this catches a
  // failed open.
  if (!in.eof() && !in.good()) throw UsageError("image " + path + ": read error");
  if (image.size() != static_cast<std::size_t>(st.st_size)) {
    throw UsageError("image " + path + ": changed while being read");
  }
  return image;
}

void refuse_existing(const std::string& path, bool force) {
  struct stat st {};
  if (!force && ::stat(path.c_str(), &st) == 0) {
    throw UsageError(path + " exists; give --force to overwrite it");
  }
}

void write_image(const std::string& path, const Bytes& image, bool force) {
  // The image holds the sector keys that opened the card: readable by its
  // owner only.
  const int flags = O_WRONLY | O_CREAT | (force ? O_TRUNC : O_EXCL);
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  std::FILE* f = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
  if (!f) {
    if (fd >= 0) ::close(fd);
    if (errno == EEXIST) throw UsageError(path + " exists; give --force to overwrite it");
    throw Failure("cannot create " + path + ": " + std::strerror(errno));
  }
  const bool written = std::fwrite(image.data(), 1, image.size(), f) == image.size();
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed) throw Failure("writing " + path + " failed");
}

bool access_bytes_valid(const std::uint8_t* trailer) {
  // Each condition nibble is stored twice, once inverted. FF 07 80 gives c1 = 0, c2 = 0, c3 = 8,
  // and the inverses of F, F and 7 are 0, 0 and 8, so it passes; with 80 changed to 00, c3 is 0
  // against 8 and it fails.
  const unsigned b6 = trailer[6], b7 = trailer[7], b8 = trailer[8];
  const unsigned c1 = b7 >> 4, c2 = b8 & 0x0F, c3 = b8 >> 4;
  return (~b6 & 0x0F) == c1 && ((~b6 >> 4) & 0x0F) == c2 && (~b7 & 0x0F) == c3;
}

}  // namespace velkar::cli
