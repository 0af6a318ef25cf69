// What the fuzzers below share: a check that stops the run (the engine
// saves the input), and a reader that takes the fuzz input apart into the
// choices a target makes, giving zeros once the input is used up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// Says which check failed, for the finding's report.
#define REQUIRE(c)                                                               \
  do {                                                                           \
    if (!(c)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #c); \
      std::abort();                                                              \
    }                                                                            \
  } while (0)

namespace velkar::fuzz {

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool empty() const { return at_ == size_; }
  std::size_t left() const { return size_ - at_; }

  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }

  // A number from 0 to `n` - 1 (`n` at most 256).
  unsigned below(unsigned n) { return n == 0 ? 0 : byte() % n; }

  // The rest of the input, as text.
  std::string rest() {
    std::string out(reinterpret_cast<const char*>(data_) + at_, size_ - at_);
    at_ = size_;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

}  // namespace velkar::fuzz
