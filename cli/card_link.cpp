// The tool's connection behind the card library's dump and restore.
#include "cli/card_link.h"

#include "cli/image_commands.h"
#include "cli/progress.h"

namespace velkar::cli {

// Joins runs of consecutive numbers: 0, 1, 2, 5, 7, 8 becomes "0-2, 5, 7-8". The list is taken in
// the order given, so only an ascending one yields the shortest text.
std::string ranges(const std::vector<int>& numbers) {
  std::string out;
  for (std::size_t i = 0; i < numbers.size();) {
    std::size_t j = i;
    while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1) ++j;
    out += (out.empty() ? "" : ", ") + std::to_string(numbers[i]);
    if (j > i) out += "-" + std::to_string(numbers[j]);
    i = j + 1;
  }
  return out.empty() ? "none" : out;
}

std::optional<cardlib::Authenticated> SessionLink::authenticate(
    int sector, const std::vector<KeyCandidate>& keys, const std::vector<cardlib::KeyType>& types,
    bool again) {
  return s_.authenticate(sector, keys, types, again);
}

int SessionLink::read_block(int block, std::uint8_t* data) {
  // The cli:: prefix is needed: inside the class the plain name finds this member and hides the
  // free function that takes a Session.
  return cli::read_block(s_, block, data);
}

cardlib::WriteResult SessionLink::write_block(int block, const std::uint8_t* data) {
  return cli::write_block(s_, block, data);
}

bool SessionLink::interrupted() { return InterruptGuard::interrupted(); }

}  // namespace velkar::cli
