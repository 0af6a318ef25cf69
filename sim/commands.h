// The reader's command codes, as the simulated reader knows them: body
// position 0 of a request. The simulator keeps its own list, apart from the
// library's, so that it checks the library instead of repeating it.
#pragma once

#include <cstdint>

namespace velkar::sim {

// --- Taking up a card, keys and authentication ------------------------------

// Request, anticollision and select in one; answers the serial number.
constexpr std::uint8_t kCmdCard = 0x01;
// Wakes the card (idle ones, or halted ones too): it becomes ready.
constexpr std::uint8_t kCmdRequest = 0x02;
// A ready or active card gives its serial number and check byte.
constexpr std::uint8_t kCmdAnticoll = 0x03;
// Selects the card with the given serial number: it becomes active.
constexpr std::uint8_t kCmdSelect = 0x04;
// Stores a key in the reader's key store, per key type and sector.
constexpr std::uint8_t kCmdLoadKey = 0x05;
// Halts a ready or active card.
constexpr std::uint8_t kCmdHalt = 0x06;
// Authenticates a sector with the key stored for that sector.
constexpr std::uint8_t kCmdAuthentication = 0x09;
// Rewrites a sector trailer: key A, the access conditions and key B.
constexpr std::uint8_t kCmdChangeB3 = 0x0A;
// Takes up a card by serial number and authenticates a sector from the store.
constexpr std::uint8_t kCmdHlAuthentication = 0x0C;
// Authenticates a sector with the key stored for another sector.
constexpr std::uint8_t kCmdAuthentication2 = 0x0F;
// Takes up a card, authenticates with the old key given, writes a new key.
constexpr std::uint8_t kCmdChangeMl = 0x22;

// --- Blocks ------------------------------------------------------------------

// Reads a 16-byte block.
constexpr std::uint8_t kCmdRead = 0x07;
// Writes a 16-byte block.
constexpr std::uint8_t kCmdWrite = 0x08;
// Takes up a card, authenticates, writes a block and compares it.
constexpr std::uint8_t kCmdCheckWrite = 0x0B;
// Takes up a card, authenticates and reads a block.
constexpr std::uint8_t kCmdHlRead = 0x0D;
// Takes up a card, authenticates and writes a block.
constexpr std::uint8_t kCmdHlWrite = 0x0E;

// --- Value blocks --------------------------------------------------------------

// Sets a block up as a value block.
constexpr std::uint8_t kCmdInitVal = 0x16;
// A value block plus an amount, into the transfer buffer.
constexpr std::uint8_t kCmdIncrement = 0x17;
// A value block minus an amount, into the transfer buffer.
constexpr std::uint8_t kCmdDecrement = 0x18;
// Reads a value block's value.
constexpr std::uint8_t kCmdReadVal = 0x19;
// A value block's value, unchanged, into the transfer buffer.
constexpr std::uint8_t kCmdRestore = 0x1A;
// Writes the transfer buffer into a block.
constexpr std::uint8_t kCmdTransfer = 0x1B;
// Takes up a card, authenticates and sets a block up as a value block.
constexpr std::uint8_t kCmdHlInitVal = 0x1C;
// Takes up a card, authenticates, increments a value block and transfers it.
constexpr std::uint8_t kCmdHlIncrement = 0x1D;
// Takes up a card, authenticates, decrements a value block and transfers it.
constexpr std::uint8_t kCmdHlDecrement = 0x1E;
// Sets the 16-bit purse (value block 1) up with a value.
constexpr std::uint8_t kCmdInitValMl = 0x1F;
// Reads the 16-bit purse. Shares its code with kCmdBeep1: the length byte
// tells them apart.
constexpr std::uint8_t kCmdReadValMl = 0x20;
constexpr std::uint8_t kLenReadValMl = 1;
// Takes an amount from the 16-bit purse and writes it back.
constexpr std::uint8_t kCmdDecrementTransfer = 0x21;

// --- The reader itself ---------------------------------------------------------

// The reader's 14 status bytes.
constexpr std::uint8_t kCmdGetStatus = 0x11;
// Switches the antenna field on or off.
constexpr std::uint8_t kCmdConfig = 0x12;
// Answers ok: tells that a reader listens on the line.
constexpr std::uint8_t kCmdProbe = 0x13;
// Sounds the buzzer for a number of milliseconds.
constexpr std::uint8_t kCmdBeep = 0x14;
// Switches the line to 9600 or 19200 baud after the answer.
constexpr std::uint8_t kCmdBaudSwitch = 0x15;
// Sounds the second buzzer a number of short beeps. Shares its code with
// kCmdReadValMl: the length byte tells them apart.
constexpr std::uint8_t kCmdBeep1 = 0x20;
constexpr std::uint8_t kLenBeep1 = 3;
static_assert(kCmdBeep1 == kCmdReadValMl && kLenBeep1 != kLenReadValMl);
// Shows five characters on the display.
constexpr std::uint8_t kCmdDispMsg = 0x31;

}  // namespace velkar::sim
