// The tool's connection behind the card library's dump and restore.
#pragma once

#include <optional>
#include <vector>

#include "cardlib/link.h"
#include "cli/session.h"

namespace velkar::cli {

// The tool's connection as the card library's dump and restore use it:
// its key search (shown on stderr with --key-progress), its retries, and
// the user's interrupt.
class SessionLink : public cardlib::CardLink {
 public:
  explicit SessionLink(Session& s) : s_(s) {}
  const Geometry& geometry() const override { return s_.geometry(); }
  std::optional<cardlib::Authenticated> authenticate(int sector,
                                                     const std::vector<KeyCandidate>& keys,
                                                     const std::vector<cardlib::KeyType>& types,
                                                     bool again = true) override;
  int last_auth_code() const override { return s_.last_auth_code(); }
  int read_block(int block, std::uint8_t* data) override;
  cardlib::WriteResult write_block(int block, const std::uint8_t* data) override;
  bool interrupted() override;

 private:
  Session& s_;
};

}  // namespace velkar::cli
