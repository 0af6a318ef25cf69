// Card activation: taking up the card in the field (request, anticollision,
// select, or all three as rf_card) and letting it go (halt).
#include "api/velkar.h"
#include "command/codes.h"
#include "command/command.h"

namespace {

using namespace velkar::cmd;

// rf_card and rf_request report a rejected answer at once: callers poll
// them in a loop while waiting for a card, so a failure pause would only
// slow the loop down. rf_card also stops at the first byte not written.
constexpr velkar::frame::Options kCardOptions{10, 0, RF_FAIL, true, 0};

constexpr Command kCard{
    code::kCard, kCardOptions, {In::U8}, {{0, Test::OneOf, 0, 1}}, {{Out::U32, kPayload}}};
constexpr Command kRequest{
    code::kRequest, kPauseOnly, {In::U8}, {{0, Test::OneOf, 0, 1}}, {{Out::U16, kPayload}}};
constexpr Command kAnticoll{
    code::kAnticoll, kPauseBoth, {In::U8}, {{0, Test::Equals, 0, 0}}, {{Out::U32, kPayload}}};
constexpr Command kSelect{code::kSelect, kPauseBoth, {In::U32}, {}, {{Out::U8, kPayload}}};
constexpr Command kHalt{code::kHalt, kPauseBoth, {}, {}, {}};

}  // namespace

extern "C" {

VELKAR_API int VELKAR_CALL rf_card(int handle, unsigned char mode, unsigned int* serial) {
  return execute(handle, kCard, {mode, serial});
}

VELKAR_API int VELKAR_CALL rf_request(int handle, unsigned char mode, unsigned short* answer_word) {
  return execute(handle, kRequest, {mode, answer_word});
}

VELKAR_API int VELKAR_CALL rf_anticoll(int handle, unsigned char reserved, unsigned int* serial) {
  return execute(handle, kAnticoll, {reserved, serial});
}

VELKAR_API int VELKAR_CALL rf_select(int handle, unsigned int serial, unsigned char* answer_byte) {
  return execute(handle, kSelect, {serial, answer_byte});
}

VELKAR_API int VELKAR_CALL rf_halt(int handle) { return execute(handle, kHalt, {}); }

}  // extern "C"
