// The card's layout (1 KiB: 16 sectors of 4 blocks; 4 KiB: 32 sectors of 4
// and 8 of 16), card image files, and the sanity check on trailer access
// bytes.
#pragma once

#include <cstdint>
#include <string>

#include "text.h"

namespace velkar::cli {

constexpr int kBlockSize = 16;

struct Geometry {
  bool four_k = false;

  int blocks() const { return four_k ? 256 : 64; }
  int sectors() const { return four_k ? 40 : 16; }
  std::size_t image_size() const { return static_cast<std::size_t>(blocks()) * kBlockSize; }
  int sector_of(int block) const { return block < 128 ? block / 4 : 32 + (block - 128) / 16; }
  int first_block(int sector) const { return sector < 32 ? sector * 4 : 128 + (sector - 32) * 16; }
  int blocks_in(int sector) const { return sector < 32 ? 4 : 16; }
  int trailer_of(int sector) const { return first_block(sector) + blocks_in(sector) - 1; }
  bool is_trailer(int block) const { return block == trailer_of(sector_of(block)); }
};

// Checks a block number given on the command line against the card's size.
int parse_block(const std::string& text, const Geometry& g);

// Reads a card image of 1024 or 4096 bytes; throws UsageError when the file
// is missing, unreadable or of another size.
Bytes read_image(const std::string& path);

// Throws UsageError when `path` exists and `force` is not set, so that the
// check runs before any card work.
void refuse_existing(const std::string& path, bool force);

// Writes `image` to `path`. Without `force` the file is created only if it
// does not exist (checked atomically); throws Failure when writing fails.
void write_image(const std::string& path, const Bytes& image, bool force);

// True when the access bytes of a trailer (bytes 6 to 8) hold each access
// bit next to its inverse. A trailer whose access bytes break that rule
// locks its sector for good on a real card, so the tool never writes one.
bool access_bytes_valid(const std::uint8_t* trailer);

}  // namespace velkar::cli
