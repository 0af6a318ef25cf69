// What the card functions of velkar.h share: the image object behind the
// opaque handle, the message buffer, and the one place where the card
// library's exceptions become result codes (none may cross the C
// interface).
#pragma once

#include <exception>
#include <new>
#include <string>

#include "cardlib/errors.h"
#include "cardlib/image.h"
#include "velkar.h"

struct rf_image {
  velkar::cardlib::CardImage image;
  const char* format = "";  // the format it was read from, static text
};

namespace velkar::cardlib::c {

// `text` into `message` (RF_TEXT_SIZE bytes, may be null), cut at a
// character boundary when it does not fit.
void set_message(char* message, const std::string& text);

// `text` into `out` (RF_TEXT_SIZE bytes), cut as set_message cuts.
void copy_text(char* out, const std::string& text);

// Runs `body`, which returns a result; an exception becomes the result
// for its kind, with its words in `message`: a file that cannot be read
// or written RF_IMAGE_FILE, bad input RF_IMAGE_BAD, a refused operation
// its code (RF_FAIL when it has none), no memory RF_IMAGE_FILE (a code no
// count or size can be mistaken for).
template <typename Body>
int guarded(char* message, Body body) {
  set_message(message, "");
  try {
    return body();
  } catch (const FileUsageError& e) {
    set_message(message, e.what());
    return RF_IMAGE_FILE;
  } catch (const FileFailure& e) {
    set_message(message, e.what());
    return RF_IMAGE_FILE;
  } catch (const UsageError& e) {
    set_message(message, e.what());
    return RF_IMAGE_BAD;
  } catch (const Failure& e) {
    set_message(message, e.what());
    return e.code != 0 ? e.code : RF_FAIL;
  } catch (const std::bad_alloc&) {
    set_message(message, "out of memory");
    return RF_IMAGE_FILE;
  } catch (const std::exception& e) {
    set_message(message, e.what());
    return RF_FAIL;
  }
}

// The format a name given to a card function chooses for `path` (by its
// extension, and a .json file by its content, when the name is null or
// empty).
ImageFormat format_for(const char* name, const std::string& path);

// `length` bytes at `bytes` (null when `length` is 0) as a string.
std::string bytes_text(const unsigned char* bytes, int length);

}  // namespace velkar::cardlib::c
