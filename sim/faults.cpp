/*
 * Turns fault rules into damaged answers. FaultPlan::pick chooses the fault for a command code,
 * from the explicit rules first and from the seeded random draw only when none matches. executes
 * and shape then work from that fault alone and keep no state. Rule counts and the generator
 * advance with the picks, so the order of requests decides which one is hit.
 */
#include "sim/faults.h"

namespace velkar::sim {

namespace {

struct Named {
  FaultKind kind;
  const char* name;
};

constexpr Named kNames[] = {
    {FaultKind::Noise, "noise"},       {FaultKind::BadCheck, "badcheck"},
    {FaultKind::ErrorStatus, "error"}, {FaultKind::Silence, "silence"},
    {FaultKind::SlowBytes, "slow"},    {FaultKind::Surplus, "surplus"},
    {FaultKind::LongLength, "long"},   {FaultKind::HangUp, "hangup"},
};

// Zero and negative both mean "not given", so a parameter of 0 can't be asked for explicitly.
int or_default(int param, int fallback) { return param > 0 ? param : fallback; }

}  // namespace

const char* fault_name(FaultKind kind) {
  for (const Named& n : kNames) {
    if (n.kind == kind) return n.name;
  }
  return "none";
}

bool parse_fault_kind(const std::string& name, FaultKind& kind) {
  // A rule that lets a request pass, to aim a later rule at a later request.
  if (name == "none") {
    kind = FaultKind::None;
    return true;
  }
  for (const Named& n : kNames) {
    if (name == n.name) {
      kind = n.kind;
      return true;
    }
  }
  return false;
}

// The other faults spoil only the answer: the card may already have changed when the caller sees a
// bad frame.
bool executes(FaultKind kind) {
  return kind != FaultKind::ErrorStatus && kind != FaultKind::Silence && kind != FaultKind::HangUp;
}

Shaped shape(const Bytes& reply, const Fault& fault, std::uint8_t code) {
  Shaped s;
  switch (fault.kind) {
    case FaultKind::None: s.bytes = reply; break;
    case FaultKind::Noise: {
      const int n = or_default(fault.param, 3);
      for (int i = 0; i < n; ++i) s.bytes.push_back(static_cast<std::uint8_t>(0x55 + i));
      s.bytes.insert(s.bytes.end(), reply.begin(), reply.end());
      break;
    }
    case FaultKind::BadCheck:
      s.bytes = reply;
      // XOR with a nonzero constant always changes the byte; the guard is there because back() on
      // an empty vector is undefined.
      if (!s.bytes.empty()) s.bytes.back() = static_cast<std::uint8_t>(s.bytes.back() ^ 0x5A);
      break;
    case FaultKind::ErrorStatus:
      s.bytes = make_frame({static_cast<std::uint8_t>(or_default(fault.param, kInjected)), code});
      break;
    case FaultKind::Silence: break;
    case FaultKind::SlowBytes:
      s.bytes = reply;
      s.byte_delay_ms = or_default(fault.param, 250);
      break;
    case FaultKind::Surplus: {
      // A stale frame that would pass validation if nobody purged it.
      static const std::uint8_t kStale[] = {kStart, 0x02, 0x00, 0x00, 0xA5};
      s.bytes = reply;
      const int n = or_default(fault.param, 5);
      for (int i = 0; i < n; ++i) s.bytes.push_back(kStale[i % 5]);
      break;
    }
    case FaultKind::LongLength: {
      const int length = or_default(fault.param, 60) & 0xFF;
      s.bytes = {kStart, static_cast<std::uint8_t>(length)};
      // One byte more than the length announces, the last in the check byte's place: 60 gives 61
      // zeros.
      for (int i = 0; i <= length; ++i) s.bytes.push_back(0x00);
      break;
    }
    case FaultKind::HangUp: s.hang_up = true; break;
  }
  return s;
}

void FaultPlan::add(int code, Fault fault, int times) {
  // A stored count of 0 would never be used up, since pick counts down only positive ones.
  if (times == 0) return;
  rules_.push_back({code, fault, times});
}

void FaultPlan::random(std::uint32_t seed, int percent, std::vector<FaultKind> kinds) {
  rng_.seed(seed);
  percent_ = percent < 0 ? 0 : percent > 100 ? 100 : percent;
  if (kinds.empty()) {
    kinds = {FaultKind::Noise,     FaultKind::BadCheck, FaultKind::ErrorStatus, FaultKind::Silence,
             FaultKind::SlowBytes, FaultKind::Surplus,  FaultKind::LongLength};
  }
  kinds_ = std::move(kinds);
}

void FaultPlan::clear() {
  rules_.clear();
  percent_ = 0;
  kinds_.clear();
}

Fault FaultPlan::pick(std::uint8_t code) {
  // The rule for this very code first, then one for every command.
  for (int pass = 0; pass < 2; ++pass) {
    for (auto it = rules_.begin(); it != rules_.end(); ++it) {
      if (pass == 0 ? it->code != code : it->code != kEveryCommand) continue;
      const Fault f = it->fault;
      // The fault is copied out first because erase invalidates the iterator. A negative count is
      // never decremented, so that rule stays.
      if (it->times > 0 && --it->times == 0) rules_.erase(it);
      return f;
    }
  }
  // Raw draws, not a library distribution: the same seed gives the same
  // faults with every standard library.
  if (percent_ > 0 && !kinds_.empty() && rng_() % 100 < static_cast<unsigned>(percent_)) {
    // Parameter 0 selects the kind's default. With 25 percent, remainders 0 to 24 hit, and only a
    // hit draws a second number.
    return {kinds_[rng_() % kinds_.size()], 0};
  }
  return {};
}

}  // namespace velkar::sim
