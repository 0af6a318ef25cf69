#include "cardlib/access.h"

#include <sstream>
#include <vector>

#include "cardlib/errors.h"

namespace velkar::cardlib {

namespace {

// Who may do each thing, per condition (index C1C2C3): "A", "B", "AB" or
// "-" (nobody). The rules the cards of this family follow.
struct DataRow {
  const char* read;
  const char* write;
  const char* increment;
  const char* decrement;
};
constexpr DataRow kData[8] = {
    {"AB", "AB", "AB", "AB"},  // 000
    {"AB", "-", "-", "AB"},    // 001
    {"AB", "-", "-", "-"},     // 010
    {"B", "B", "-", "-"},      // 011
    {"AB", "B", "-", "-"},     // 100
    {"B", "-", "-", "-"},      // 101
    {"AB", "B", "B", "AB"},    // 110
    {"-", "-", "-", "-"},      // 111
};

struct TrailerRow {
  const char* key_a_write;
  const char* access_read;
  const char* access_write;
  const char* key_b_read;
  const char* key_b_write;
};
constexpr TrailerRow kTrailer[8] = {
    {"A", "A", "-", "A", "A"},   // 000
    {"A", "A", "A", "A", "A"},   // 001
    {"-", "A", "-", "A", "-"},   // 010
    {"B", "AB", "B", "-", "B"},  // 011
    {"B", "AB", "-", "-", "B"},  // 100
    {"-", "AB", "B", "-", "-"},  // 101
    {"-", "AB", "-", "-", "-"},  // 110
    {"-", "AB", "-", "-", "-"},  // 111
};

constexpr const char* kDataNames[4] = {"read", "write", "increment", "decrement"};
constexpr const char* kTrailerNames[5] = {"key-a-write", "access-read", "access-write",
                                          "key-b-read", "key-b-write"};

std::string join(const char* const* names, const char* const* who, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += std::string(i ? " " : "") + names[i] + "=" + who[i];
  return out;
}

// Normalizes who may do a thing: "AB", "BA", "A B" are all "AB"; "-",
// "none" and "nobody" are "-".
std::string normal_who(const std::string& text) {
  if (text == "-" || text == "none" || text == "nobody") return "-";
  bool a = false, b = false;
  for (const char c : text) {
    if (c == 'A' || c == 'a') {
      a = true;
    } else if (c == 'B' || c == 'b') {
      b = true;
    } else {
      return "";
    }
  }
  if (!a && !b) return "";
  return std::string(a ? "A" : "") + (b ? "B" : "");
}

// Parses "name=who" words against `names`, then finds the row that matches.
template <typename Row, int N>
int parse_words(const std::string& words, const std::string& what, const char* const (&names)[N],
                const Row (&rows)[8], const char* const* (*fields)(const Row&, const char**)) {
  std::string text = words;
  for (char& c : text)
    if (c == ',') c = ' ';
  std::istringstream in(text);
  std::string word;
  std::string given[N];
  while (in >> word) {
    const auto eq = word.find('=');
    const std::string name = word.substr(0, eq);
    int index = -1;
    for (int i = 0; i < N; ++i)
      if (name == names[i] || (N == 4 && ((i == 2 && name == "inc") || (i == 3 && name == "dec"))))
        index = i;
    if (eq == std::string::npos || index < 0) {
      std::string known;
      for (int i = 0; i < N; ++i) known += std::string(i ? ", " : "") + names[i];
      throw UsageError(what + ": '" + word + "' is not one of " + known +
                       " with =A, =B, =AB or =-");
    }
    if (!given[index].empty()) throw UsageError(what + ": " + names[index] + " is given twice");
    const std::string who = normal_who(word.substr(eq + 1));
    if (who.empty()) {
      throw UsageError(what + ": " + names[index] + " must be A, B, AB or -, not '" +
                       word.substr(eq + 1) + "'");
    }
    given[index] = who;
  }
  for (int i = 0; i < N; ++i) {
    if (given[i].empty())
      throw UsageError(what + ": say who may " + names[i] + " (" + names[i] + "=...)");
  }
  for (int bits = 0; bits < 8; ++bits) {
    const char* buf[N];
    fields(rows[bits], buf);
    bool same = true;
    for (int i = 0; i < N; ++i) same = same && given[i] == buf[i];
    if (same) return bits;
  }
  std::string asked;
  for (int i = 0; i < N; ++i) asked += std::string(i ? " " : "") + names[i] + "=" + given[i];
  throw UsageError(what + ": no access condition allows exactly " + asked +
                   " (see the table in velkar(1))");
}

const char* const* data_fields(const DataRow& r, const char** out) {
  out[0] = r.read;
  out[1] = r.write;
  out[2] = r.increment;
  out[3] = r.decrement;
  return out;
}

const char* const* trailer_fields(const TrailerRow& r, const char** out) {
  out[0] = r.key_a_write;
  out[1] = r.access_read;
  out[2] = r.access_write;
  out[3] = r.key_b_read;
  out[4] = r.key_b_write;
  return out;
}

}  // namespace

bool access_bytes_valid(const std::uint8_t* trailer) {
  const unsigned b6 = trailer[6], b7 = trailer[7], b8 = trailer[8];
  const unsigned c1 = b7 >> 4, c2 = b8 & 0x0F, c3 = b8 >> 4;
  return (~b6 & 0x0F) == c1 && ((~b6 >> 4) & 0x0F) == c2 && (~b7 & 0x0F) == c3;
}

AccessBits decode_access(const std::uint8_t* trailer) {
  const unsigned c1 = trailer[7] >> 4, c2 = trailer[8] & 0x0F, c3 = trailer[8] >> 4;
  AccessBits bits{};
  for (int g = 0; g < 4; ++g) {
    bits[static_cast<std::size_t>(g)] =
        static_cast<int>(((c1 >> g) & 1) << 2 | ((c2 >> g) & 1) << 1 | ((c3 >> g) & 1));
  }
  return bits;
}

void encode_access(const AccessBits& bits, std::uint8_t* trailer) {
  unsigned c1 = 0, c2 = 0, c3 = 0;
  for (int g = 0; g < 4; ++g) {
    const auto b = static_cast<unsigned>(bits[static_cast<std::size_t>(g)]);
    c1 |= ((b >> 2) & 1) << g;
    c2 |= ((b >> 1) & 1) << g;
    c3 |= (b & 1) << g;
  }
  trailer[6] = static_cast<std::uint8_t>((~c2 & 0x0F) << 4 | (~c1 & 0x0F));
  trailer[7] = static_cast<std::uint8_t>(c1 << 4 | (~c3 & 0x0F));
  trailer[8] = static_cast<std::uint8_t>(c3 << 4 | c2);
}

std::string data_words(int bits) {
  const char* who[4];
  data_fields(kData[bits & 7], who);
  return join(kDataNames, who, 4);
}

std::string trailer_words(int bits) {
  const char* who[5];
  trailer_fields(kTrailer[bits & 7], who);
  return join(kTrailerNames, who, 5);
}

int parse_data_words(const std::string& words, const std::string& what) {
  return parse_words(words, what, kDataNames, kData, data_fields);
}

int parse_trailer_words(const std::string& words, const std::string& what) {
  return parse_words(words, what, kTrailerNames, kTrailer, trailer_fields);
}

std::string permanent_words(int trailer_bits) {
  const TrailerRow& r = kTrailer[trailer_bits & 7];
  if (std::string(r.access_write) != "-") return "";
  std::string words = "the access conditions of every block of the sector (access-write=-)";
  // Every condition lets the same keys write key A and key B.
  if (std::string(r.key_a_write) == "-") words += ", key A and key B (key-a-write=- key-b-write=-)";
  return words;
}

bool key_b_readable(int trailer_bits) {
  return std::string(kTrailer[trailer_bits & 7].key_b_read) != "-";
}

}  // namespace velkar::cardlib
