// Take up a card, authenticate its sector and read one block, in C++.
//
//   read_block_cpp DEVICE [BLOCK]
//
// The reader connection is an RAII object that calls rf_exit, and every
// result that is not RF_OK becomes an exception carrying the code.
#include <array>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>

#include <velkar.h>

namespace {

constexpr unsigned char kKeyA = 0;
constexpr unsigned char kRequestAll = 1;

struct ReaderError : std::runtime_error {
  ReaderError(const std::string& what, int result)
      : std::runtime_error(what + " failed (result " + std::to_string(result) + ")"),
        code(result) {}
  int code;
};

void check(const char* what, int code) {
  if (code != RF_OK) throw ReaderError(what, code);
}

class Reader {
 public:
  Reader(const std::string& device, int baud) : handle_(rf_init_device(device.c_str(), baud)) {
    if (handle_ < 0) throw ReaderError("rf_init_device", handle_);
  }
  ~Reader() { rf_exit(handle_); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  unsigned int card() {
    unsigned int serial = 0;
    check("rf_card", rf_card(handle_, kRequestAll, &serial));
    return serial;
  }
  void authenticate(unsigned char sector, const std::array<unsigned char, 6>& key) {
    check("rf_load_key", rf_load_key(handle_, kKeyA, sector, key.data()));
    check("rf_authentication", rf_authentication(handle_, kKeyA, sector));
  }
  std::array<unsigned char, 16> read(unsigned char block) {
    std::array<unsigned char, 16> data{};
    check("rf_read", rf_read(handle_, block, data.data()));
    return data;
  }

 private:
  int handle_;
};

}  // namespace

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
    Reader reader(argv[1], 19200);
    const unsigned int serial = reader.card();
    const auto b = static_cast<unsigned char>(block);
    reader.authenticate(static_cast<unsigned char>(b / 4), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    const auto data = reader.read(b);
    std::printf("card %08X block %u:", serial, static_cast<unsigned>(b));
    for (unsigned char byte : data) std::printf(" %02X", byte);
    std::printf("\n");
  } catch (const ReaderError& e) {
    std::cerr << "read_block_cpp: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
