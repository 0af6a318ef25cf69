// Events on their way to the broker, kept on disk until the broker has
// acknowledged them, so that neither a broker that is away nor a crash of
// the tool loses one.
//
// The folder holds three files:
//   events.log  the events, appended one record each and synced before the
//               event counts as taken: a 4-byte magic "VKE1", the payload's
//               length (4 bytes) and the sequence number (8 bytes), both
//               little-endian, the payload, and a CRC-32 of everything
//               before it in the record (4 bytes). A record cut short by a
//               crash, or one whose check fails, ends the log: it and
//               whatever follows it are cut off when the spool is opened,
//               so the next record is appended after the last whole one.
//   state       "acked N" (the highest sequence number the broker has
//               acknowledged, with all before it) and "dropped C F L" (C
//               events refused while the spool was full and not yet
//               reported, all numbered from F to L; numbers in that range
//               that were not dropped were sent), replaced whole through a synced
//               temporary file, so it is always the old or the new.
//   lock        held (flock) while a tool uses the folder: two tools
//               appending to one log would interleave their records.
// Sequence numbers go on from the highest found in either file, so they
// survive restarts.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velkar::cli {

class Spool {
 public:
  struct Record {
    std::uint64_t seq;
    std::string payload;
  };
  struct Dropped {
    std::uint64_t count = 0, first = 0, last = 0;
  };

  // Opens (creating it and the folder when needed) the spool in `dir`,
  // holding at most `max_events` unacknowledged events. Throws Failure
  // when the folder cannot be used or another tool holds it.
  Spool(const std::string& dir, std::size_t max_events);
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Numbers the next event, makes its payload from the number and writes
  // it durably. Returns its number, or nullopt when the spool was full and
  // the event was counted as dropped (it still used a number, so that a
  // consumer sees the gap). Throws Failure when the disk refuses it.
  std::optional<std::uint64_t> append(const std::function<std::string(std::uint64_t)>& payload);

  // Up to `n` unacknowledged records with numbers above `after`, in order.
  std::vector<Record> pending_after(std::uint64_t after, std::size_t n) const;
  // The broker acknowledged event `seq`: it leaves the spool once every
  // event before it has been acknowledged too. What is acknowledged is
  // written to disk by sync_acks (until then a crash only means the
  // events are sent again).
  void acknowledge(std::uint64_t seq);
  // Writes the acknowledged number when it changed; empties the log when
  // nothing is left in it, and rewrites it without the acknowledged
  // records when those are most of a large file.
  void sync_acks();

  Dropped dropped() const;
  // The drop report covering `reported.count` events was acknowledged.
  void clear_dropped(const Dropped& reported);

  std::size_t size() const;
  std::uint64_t acked() const;
  std::uint64_t last_seq() const;
  // Bytes of a damaged or cut-short tail removed when the spool was opened.
  std::uint64_t cut_bytes() const { return cut_bytes_; }

 private:
  void recover();
  void write_state_locked();
  void rewrite_log_locked();

  std::string dir_;
  std::size_t max_events_;
  int lock_fd_ = -1;
  int log_fd_ = -1;
  mutable std::mutex mutex_;
  std::deque<Record> pending_;               // appended, not yet acknowledged in full
  std::vector<std::uint64_t> out_of_order_;  // acknowledged ahead of the front
  std::uint64_t acked_ = 0;                  // every number up to this one is acknowledged
  std::uint64_t acked_on_disk_ = 0;          // what the state file says
  std::uint64_t next_seq_ = 1;
  std::uint64_t log_bytes_ = 0;
  std::uint64_t cut_bytes_ = 0;
  Dropped dropped_;
};

}  // namespace velkar::cli
