// The card functions of velkar.h for images, access conditions and key
// files: thin C over the card library, every exception caught here.
#include <algorithm>
#include <cstring>
#include <string>

#include "cardlib/access.h"
#include "cardlib/c_common.h"
#include "cardlib/codec.h"
#include "cardlib/keys.h"

namespace velkar::cardlib::c {

void copy_text(char* out, const std::string& text) {
  std::size_t n = std::min(text.size(), static_cast<std::size_t>(RF_TEXT_SIZE - 1));
  // Never half a UTF-8 character: back up over continuation bytes.
  if (n < text.size())
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

void set_message(char* message, const std::string& text) {
  if (message != nullptr) copy_text(message, text);
}

std::string bytes_text(const unsigned char* bytes, int length) {
  if (length <= 0) return {};
  return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
}

ImageFormat format_for(const char* name, const std::string& path) {
  return image_format(path, name != nullptr ? name : "");
}

namespace {

bool valid_block(const rf_image* image, int block) {
  return image != nullptr && block >= 0 && block < image->image.g.blocks();
}

bool valid_key(const rf_image* image, int sector, int key_type) {
  return image != nullptr && sector >= 0 && sector < image->image.g.sectors() &&
         (key_type == RF_KEY_A || key_type == RF_KEY_B);
}

// The text of an image in `format` with `fill` (-1 for none) where the
// format cannot mark what the image does not know.
std::string encoded(const rf_image* image, const char* format, int fill, const std::string& name) {
  const ImageFormat f = format_for(format, name);
  if (!writable(f))
    throw UsageError(name + ": " + format_name(f) + " images are read, not written");
  const CardImage& img = image->image;
  if (!marks_unknown(f) && !img.complete()) {
    if (fill < 0) {
      std::string text;
      for (const auto& gap : img.gaps()) text += "; " + gap;
      throw Failure(std::string("a ") + format_name(f) + " image cannot mark unknown bytes, and " +
                        "this one has them" + text,
                    RF_IMAGE_GAPS);
    }
    return encode_image(filled_image(img, static_cast<std::uint8_t>(fill)), f);
  }
  try {
    return encode_image(img, f);
  } catch (const Failure& e) {
    // What a format that marks gaps still cannot hold: too little known
    // (an MCT file needs a sector, and for 4 KiB one past the 16th).
    if (fill < 0) throw Failure(e.what(), RF_IMAGE_GAPS);
    return encode_image(filled_image(img, static_cast<std::uint8_t>(fill)), f);
  }
}

const char* stored_name(ImageFormat f) {
  // format_name gives static text; AnyJson is resolved before it is kept.
  return format_name(f);
}

int decode_into(const std::string& text, const char* format, const std::string& name,
                rf_image** image) {
  ImageFormat found = format_for(format, name);
  CardImage img = decode_image(text, found, name, &found);
  auto* out = new rf_image{std::move(img), stored_name(found)};
  *image = out;
  return RF_OK;
}

}  // namespace
}  // namespace velkar::cardlib::c

using namespace velkar::cardlib;

extern "C" {

VELKAR_API rf_image* VELKAR_CALL rf_image_new(int size_kib) {
  if (size_kib != 1 && size_kib != 4) return nullptr;
  Geometry g;
  g.four_k = size_kib == 4;
  try {
    return new rf_image{CardImage(g), ""};
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

VELKAR_API void VELKAR_CALL rf_image_free(rf_image* image) { delete image; }

VELKAR_API int VELKAR_CALL rf_image_load(const char* path, const char* format, rf_image** image,
                                         char* message) {
  if (image != nullptr) *image = nullptr;
  if (path == nullptr || image == nullptr) {
    c::set_message(message, "no path or no place for the image");
    return RF_PARAM_ERROR;
  }
  return c::guarded(message, [&] {
    const ImageFormat f = c::format_for(format, path);
    ImageFormat found = f;
    CardImage img = load_image(path, f, &found);
    *image = new rf_image{std::move(img), c::stored_name(found)};
    return RF_OK;
  });
}

VELKAR_API int VELKAR_CALL rf_image_decode(const unsigned char* bytes, int length,
                                           const char* format, const char* name, rf_image** image,
                                           char* message) {
  if (image != nullptr) *image = nullptr;
  if (image == nullptr || length < 0 || (bytes == nullptr && length > 0)) {
    c::set_message(message, "bad arguments");
    return RF_PARAM_ERROR;
  }
  return c::guarded(message, [&] {
    const std::string text = c::bytes_text(bytes, length);
    return c::decode_into(text, format, name != nullptr ? name : "", image);
  });
}

VELKAR_API int VELKAR_CALL rf_image_save(const rf_image* image, const char* path,
                                         const char* format, int fill, int flags, char* message) {
  if (image == nullptr || path == nullptr || fill < -1 || fill > 255 ||
      (flags & ~RF_SAVE_FORCE) != 0) {
    c::set_message(message, "bad arguments");
    return RF_PARAM_ERROR;
  }
  return c::guarded(message, [&] {
    const bool force = (flags & RF_SAVE_FORCE) != 0;
    const std::string text = c::encoded(image, format, fill, path);
    write_private_file(path, text, force, "RF_SAVE_FORCE");
    return RF_OK;
  });
}

VELKAR_API int VELKAR_CALL rf_image_encode(const rf_image* image, const char* format, int fill,
                                           unsigned char* buffer, int capacity, char* message) {
  if (image == nullptr || capacity < 0 || (buffer == nullptr && capacity > 0) || fill < -1 ||
      fill > 255) {
    c::set_message(message, "bad arguments");
    return RF_PARAM_ERROR;
  }
  return c::guarded(message, [&] {
    const std::string text = c::encoded(image, format != nullptr ? format : "json", fill, "image");
    if (text.size() > 0x7FFFFFFF) throw Failure("image too large");
    if (capacity > 0)
      std::memcpy(buffer, text.data(), std::min(text.size(), static_cast<std::size_t>(capacity)));
    return static_cast<int>(text.size());
  });
}

VELKAR_API int VELKAR_CALL rf_image_geometry(const rf_image* image, int* blocks, int* sectors) {
  if (image == nullptr) return RF_PARAM_ERROR;
  const Geometry& g = image->image.g;
  if (blocks != nullptr) *blocks = g.blocks();
  if (sectors != nullptr) *sectors = g.sectors();
  return g.four_k ? 4 : 1;
}

VELKAR_API int VELKAR_CALL rf_image_block(const rf_image* image, int block, unsigned char* data) {
  if (!c::valid_block(image, block) || data == nullptr) return RF_PARAM_ERROR;
  std::memcpy(data, image->image.block(block), kBlockSize);
  return image->image.known[static_cast<std::size_t>(block)] ? 1 : 0;
}

VELKAR_API int VELKAR_CALL rf_image_set_block(rf_image* image, int block,
                                              const unsigned char* data) {
  if (!c::valid_block(image, block)) return RF_PARAM_ERROR;
  CardImage& img = image->image;
  const Geometry& g = img.g;
  std::uint8_t* p = img.block(block);
  img.known[static_cast<std::size_t>(block)] = data != nullptr;
  if (data != nullptr) {
    std::memcpy(p, data, kBlockSize);
  } else {
    std::fill(p, p + kBlockSize, std::uint8_t{0});
  }
  if (g.is_trailer(block)) {
    const int sector = g.sector_of(block);
    for (const bool b : {false, true}) {
      std::optional<Key> key;
      if (data != nullptr) {
        key.emplace();
        std::copy(data + (b ? 10 : 0), data + (b ? 16 : 6), key->begin());
      }
      img.set_key(sector, b, key);
    }
  }
  return RF_OK;
}

VELKAR_API int VELKAR_CALL rf_image_key(const rf_image* image, int sector, int key_type,
                                        unsigned char* key) {
  if (!c::valid_key(image, sector, key_type) || key == nullptr) return RF_PARAM_ERROR;
  const auto& k = (key_type == RF_KEY_B ? image->image.key_b
                                        : image->image.key_a)[static_cast<std::size_t>(sector)];
  std::memset(key, 0, 6);
  if (k) std::copy(k->begin(), k->end(), key);
  return k ? 1 : 0;
}

VELKAR_API int VELKAR_CALL rf_image_set_key(rf_image* image, int sector, int key_type,
                                            const unsigned char* key) {
  if (!c::valid_key(image, sector, key_type)) return RF_PARAM_ERROR;
  std::optional<Key> k;
  if (key != nullptr) {
    k.emplace();
    std::copy(key, key + 6, k->begin());
  }
  image->image.set_key(sector, key_type == RF_KEY_B, k);
  return RF_OK;
}

VELKAR_API int VELKAR_CALL rf_image_complete(const rf_image* image) {
  if (image == nullptr) return RF_PARAM_ERROR;
  return image->image.complete() ? 1 : 0;
}

VELKAR_API int VELKAR_CALL rf_image_gap(const rf_image* image, int index, char* text) {
  if (image == nullptr) return RF_PARAM_ERROR;
  try {
    const auto gaps = image->image.gaps();
    if (text != nullptr && index >= 0 && static_cast<std::size_t>(index) < gaps.size())
      c::copy_text(text, gaps[static_cast<std::size_t>(index)]);
    return static_cast<int>(gaps.size());
  } catch (const std::bad_alloc&) {
    return RF_FAIL;
  }
}

VELKAR_API int VELKAR_CALL rf_image_card(const rf_image* image, unsigned int* serial,
                                         unsigned short* answer_word, unsigned char* answer_byte) {
  if (image == nullptr) return RF_PARAM_ERROR;
  const auto card = codec::card_of(image->image);
  if (!card) return 0;
  if (serial != nullptr) *serial = card->serial;
  if (answer_word != nullptr) *answer_word = card->answer_word;
  if (answer_byte != nullptr) *answer_byte = card->answer_byte;
  return 1;
}

VELKAR_API const char* VELKAR_CALL rf_image_format(const rf_image* image) {
  return image != nullptr ? image->format : nullptr;
}

VELKAR_API int VELKAR_CALL rf_access_decode(const unsigned char* access, int* bits) {
  if (access == nullptr || bits == nullptr) return RF_PARAM_ERROR;
  std::uint8_t trailer[kBlockSize] = {};
  std::copy(access, access + 3, trailer + 6);
  if (!access_bytes_valid(trailer)) return RF_IMAGE_BAD;
  const AccessBits b = decode_access(trailer);
  std::copy(b.begin(), b.end(), bits);
  return RF_OK;
}

VELKAR_API int VELKAR_CALL rf_access_encode(const int* bits, unsigned char* access) {
  if (bits == nullptr || access == nullptr) return RF_PARAM_ERROR;
  AccessBits b{};
  for (std::size_t i = 0; i < 4; ++i) {
    if (bits[i] < 0 || bits[i] > 7) return RF_PARAM_ERROR;
    b[i] = bits[i];
  }
  std::uint8_t trailer[kBlockSize] = {};
  encode_access(b, trailer);
  std::copy(trailer + 6, trailer + 9, access);
  return RF_OK;
}

VELKAR_API int VELKAR_CALL rf_access_words(int bits, int trailer, char* text) {
  if (text == nullptr || bits < 0 || bits > 7 || trailer < 0 || trailer > 2) return RF_PARAM_ERROR;
  try {
    c::copy_text(text, trailer == 0   ? data_words(bits)
                       : trailer == 1 ? trailer_words(bits)
                                      : permanent_words(bits));
  } catch (const std::bad_alloc&) {
    return RF_FAIL;
  }
  return RF_OK;
}

VELKAR_API int VELKAR_CALL rf_access_parse(const char* words, int trailer, int* bits,
                                           char* message) {
  if (words == nullptr || bits == nullptr || trailer < 0 || trailer > 1) {
    c::set_message(message, "bad arguments");
    return RF_PARAM_ERROR;
  }
  return c::guarded(message, [&] {
    *bits = trailer == 0 ? parse_data_words(words, "access words")
                         : parse_trailer_words(words, "trailer access words");
    return RF_OK;
  });
}

}  // extern "C"

namespace {

int keys_out(const KeyFile& f, rf_key* keys, int capacity, rf_note_hook note, void* context) {
  for (const auto& w : f.warnings)
    if (note != nullptr) note(context, w.c_str());
  const std::size_t n = std::min(f.keys.size(), static_cast<std::size_t>(capacity));
  for (std::size_t i = 0; i < n; ++i) {
    std::copy(f.keys[i].key.begin(), f.keys[i].key.end(), keys[i].key);
    keys[i].sector = f.keys[i].sector;
  }
  if (f.keys.size() > 0x7FFFFFFF) throw Failure("too many keys");
  return static_cast<int>(f.keys.size());
}

}  // namespace

extern "C" {

VELKAR_API int VELKAR_CALL rf_keys_parse(const unsigned char* bytes, int length, const char* name,
                                         rf_key* keys, int capacity, rf_note_hook note,
                                         void* context, char* message) {
  if (length < 0 || capacity < 0 || (bytes == nullptr && length > 0) ||
      (keys == nullptr && capacity > 0)) {
    c::set_message(message, "bad arguments");
    return RF_PARAM_ERROR;
  }
  return c::guarded(message, [&] {
    const std::string text = c::bytes_text(bytes, length);
    const std::string n = name != nullptr ? name : "";
    const KeyFile f =
        binary_key_file(n, text) ? parse_binary_keys(text, n) : parse_key_text(text, n);
    return keys_out(f, keys, capacity, note, context);
  });
}

VELKAR_API int VELKAR_CALL rf_keys_load(const char* path, rf_key* keys, int capacity,
                                        rf_note_hook note, void* context, char* message) {
  if (path == nullptr || capacity < 0 || (keys == nullptr && capacity > 0)) {
    c::set_message(message, "bad arguments");
    return RF_PARAM_ERROR;
  }
  return c::guarded(message,
                    [&] { return keys_out(load_key_file(path), keys, capacity, note, context); });
}

}  // extern "C"
