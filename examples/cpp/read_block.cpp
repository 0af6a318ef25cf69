// Take up a card, authenticate its sector and read one block, in C++.
//
//   read_block_cpp DEVICE [BLOCK]
//
// velkar.hpp wraps the C interface: velkar::Reader owns the connection and
// calls rf_exit when it goes out of scope, and every result that is not
// RF_OK becomes a velkar::Error carrying the code.
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>
#include <velkar.hpp>

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: read_block_cpp DEVICE [BLOCK]\n";
    return 2;
  }
  unsigned long block = 4;
  if (argc == 3) {
    try {
      std::size_t used = 0;
      block = std::stoul(argv[2], &used, 0);
      if (argv[2][used] != '\0' || block > 255) throw std::out_of_range("block");
    } catch (const std::exception&) {
      std::cerr << "read_block_cpp: bad block number " << argv[2] << "\n";
      return 2;
    }
  }
  try {
    auto reader = velkar::Reader::init(argv[1], 19200);
    const unsigned int serial = reader.card(velkar::request_all);
    const auto b = static_cast<unsigned char>(block);
    const auto sector = static_cast<unsigned char>(b / 4);
    reader.load_key(velkar::key_a, sector, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    reader.authentication(velkar::key_a, sector);
    const velkar::BlockData data = reader.read(b);
    std::printf("card %08X block %u:", serial, static_cast<unsigned>(b));
    for (unsigned char byte : data) std::printf(" %02X", byte);
    std::printf("\n");
  } catch (const velkar::Error& e) {
    std::cerr << "read_block_cpp: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
