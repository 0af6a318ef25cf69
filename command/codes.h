// The reader's command codes, one name each: the byte at request position 2.
// The rows of the command table use these names; the simulator keeps a list
// of its own, so that it stays an independent check of this one.
#pragma once

#include <cstdint>

namespace velkar::cmd::code {

// Card activation.
constexpr std::uint8_t kCard = 0x01;      // request, anticollision and select in one
constexpr std::uint8_t kRequest = 0x02;   // ask for cards in the field; answer word
constexpr std::uint8_t kAnticoll = 0x03;  // one card's serial number
constexpr std::uint8_t kSelect = 0x04;    // select a card by serial; answer byte
constexpr std::uint8_t kHalt = 0x06;      // put the selected card to sleep
// Keys and authentication.
constexpr std::uint8_t kLoadKey = 0x05;        // a key into the reader's store
constexpr std::uint8_t kAuthenticate = 0x09;   // with a stored key, by sector
constexpr std::uint8_t kChangeB3 = 0x0A;       // rewrite a sector trailer
constexpr std::uint8_t kAuthenticate2 = 0x0F;  // with a stored key of another sector
// Blocks.
constexpr std::uint8_t kRead = 0x07;        // one 16-byte block
constexpr std::uint8_t kWrite = 0x08;       // one 16-byte block
constexpr std::uint8_t kCheckWrite = 0x0B;  // take up, authenticate, write and verify
// Combined one-call operations: take up, authenticate, then act.
constexpr std::uint8_t kHlAuthenticate = 0x0C;
constexpr std::uint8_t kHlRead = 0x0D;
constexpr std::uint8_t kHlWrite = 0x0E;
constexpr std::uint8_t kHlInitval = 0x1C;
constexpr std::uint8_t kHlIncrement = 0x1D;
constexpr std::uint8_t kHlDecrement = 0x1E;
// Reader device.
constexpr std::uint8_t kGetStatus = 0x11;   // 14 status bytes
constexpr std::uint8_t kConfig = 0x12;      // two configuration bytes
constexpr std::uint8_t kProbe = 0x13;       // is a reader there (connection start)
constexpr std::uint8_t kBeep = 0x14;        // sound the buzzer
constexpr std::uint8_t kBaudSwitch = 0x15;  // change the line rate; not answered
constexpr std::uint8_t kDisplay = 0x31;     // show five characters
// Value blocks: the reader's transfer buffer between the card and the caller.
constexpr std::uint8_t kInitval = 0x16;    // format a value block
constexpr std::uint8_t kIncrement = 0x17;  // block's value plus amount, into the buffer
constexpr std::uint8_t kDecrement = 0x18;  // block's value minus amount, into the buffer
constexpr std::uint8_t kReadval = 0x19;    // a value block's value
constexpr std::uint8_t kRestore = 0x1A;    // a block's value into the buffer
constexpr std::uint8_t kTransfer = 0x1B;   // the buffer into a block
// 16-bit values and key changes. 0x20 serves two commands, told apart by
// the request's length byte: with two data bytes it is the second buzzer
// command, without data the 16-bit value read.
constexpr std::uint8_t kInitvalMl = 0x1F;
constexpr std::uint8_t kBeep1 = 0x20;
constexpr std::uint8_t kReadvalMl = 0x20;
constexpr std::uint8_t kDecrementTransfer = 0x21;
constexpr std::uint8_t kChangeMl = 0x22;

}  // namespace velkar::cmd::code
