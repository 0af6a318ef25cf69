// Writing an image back onto a card, sector by sector: which blocks go,
// which key may write each under the card's conditions as they are now,
// and the safety rules (no trailer with a key that is not known, none of
// zeros unless asked, block 0 compared and kept unless asked).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cardlib/link.h"

namespace velkar::cardlib {

struct RestoreOptions {
  bool all = false;        // also the trailers (and block 0 compared)
  bool zero_keys = false;  // with all: write image keys of zeros
  bool block0 = false;     // write block 0
  bool dry_run = false;    // compare only
  // The caller's words for the flags that messages name: the C flags by
  // default, a program's own options when it has them.
  std::string zero_keys_flag = "RF_RESTORE_ZERO_KEYS";
  std::string block0_flag = "RF_RESTORE_BLOCK0";
};

// One thing a restore did or found, as it happens.
struct RestoreEvent {
  enum Kind { Written, Same, Unchanged, Failed, Skipped, KeptKey, Would, Note, Checked, Stopped };
  Kind kind;
  int block = -1;
  int sector = -1;
  KeyType type = KeyType::A;       // KeptKey: which key
  int code = 0;                    // Failed: the result code
  std::string text;                // why, what, or a dry run's parts joined by ", "
  std::vector<std::string> parts;  // Would: the parts that differ
};

// What a restore has done so far. `tell`, when set, hears of every event
// as it happens, so that a long restore shows failures at once.
struct RestoreLog {
  std::vector<RestoreEvent> events;
  std::vector<int> written, same_blocks;
  int unchanged = 0;  // block 0 compared equal, not written
  int failures = 0;
  int skipped = 0;
  int first_code = 0;
  std::string stopped;
  int stopped_at = -1;
  std::function<void(const RestoreEvent&)> tell;

  void add(RestoreEvent e);
  void fail(int block, const std::string& why, int code);
  void skip(int block, const std::string& why);
  void keep_card_key(int sector, KeyType type);
  void stop(const std::string& why, int at);
  void same(int block);
  void wrote(int block);
  void block0_same();
  // What a dry run would change in `block`: "data", or a trailer's parts.
  void would(int block, const std::vector<std::string>& parts);
  void note(int block, const std::string& what);
  void checked(int block, const std::string& what);
};

// A key of six zero bytes: what a dump that did not know a key often left
// in its place (raw and .eml images cannot say "unknown").
bool zero_key(const std::optional<Key>& key);

// Refuses (UsageError) an image whose block 0 or a trailer must not be
// written, when `all` would write them.
void refuse_unfit_image(const CardImage& image, bool all);

// Restores one sector of `image` with `keys`. False when the restore
// stopped (the reader went silent, or the caller's interrupt).
bool restore_sector(CardLink& s, const RestoreOptions& o, const CardImage& image, int sector,
                    const std::vector<KeyCandidate>& keys, RestoreLog& log);

}  // namespace velkar::cardlib
