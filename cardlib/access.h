// Access conditions of a sector: the three bits C1 C2 C3 of each block
// group, as stored in trailer bytes 6 to 8 next to their inverse, and what
// they allow in words.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace velkar::cardlib {

// C1C2C3 of groups 0 to 2 (data blocks) and 3 (the trailer), each 0 to 7
// with C1 as bit 2.
using AccessBits = std::array<int, 4>;

// The transport configuration: data blocks open to both keys, the trailer
// writable with key A (FF 07 80).
constexpr AccessBits kTransportAccess{0, 0, 0, 1};

// True when each access bit in bytes 6 to 8 of `trailer` sits next to its
// inverse. A trailer that breaks that rule locks its sector for good on a
// real card, so the tool never writes one.
bool access_bytes_valid(const std::uint8_t* trailer);

// The bits of a trailer whose access bytes are valid.
AccessBits decode_access(const std::uint8_t* trailer);

// Bytes 6 to 8 for `bits`, inverses included.
void encode_access(const AccessBits& bits, std::uint8_t* trailer);

// What a data block's condition allows, in the words `velkar trailer`
// reads back: "read=AB write=B increment=- decrement=-".
std::string data_words(int bits);
// What the trailer's condition allows:
// "key-a-write=B access-read=AB access-write=B key-b-read=- key-b-write=B".
std::string trailer_words(int bits);

// The condition that allows exactly what `words` says (every right named
// once, in any order, separated by spaces or commas). Throws UsageError
// naming `what` when a word is unknown, missing or no condition fits.
int parse_data_words(const std::string& words, const std::string& what);
int parse_trailer_words(const std::string& words, const std::string& what);

// What the trailer condition `trailer_bits` fixes for good, in words, or
// "" when some key may still change whatever it sets. Where nobody may
// write the access bits (access-write=-) the conditions of every block of
// the sector are final, and so is each key nobody may write; where a key
// may still write the access bits, it can always give the rights back.
std::string permanent_words(int trailer_bits);

// Whether key B can be read from the trailer under `trailer_bits` (and is
// then plain data, no key).
bool key_b_readable(int trailer_bits);

}  // namespace velkar::cardlib
