/* The card functions of velkar.h as a C program calls them.
 *
 *   card_api_check FIXTURES TMPDIR [DEVICE]
 *
 * Without DEVICE: images, access bits and key files against the fixtures
 * of tests/cli/fixtures (one card, described in make_fixtures.py there).
 * With DEVICE (a simulator holding that card, at 9600 baud): dump and
 * restore through the card functions. Prints one line per failed check;
 * exit status 0 when every check passed. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <velkar.h>

/* Runs velkar's card functions either on files and memory images or through a reader, as main
   chooses by the argument count. The expected bytes come from fixture_card; images are loaded or
   dumped, encoded as raw and compared with them. CHECK adds to the shared failure count and lets
   the run go on, so code after a failed check guards its own pointers, and main turns the count
   into the exit status. The card part is one long sequence: each restore or dump relies on what
   the steps before it left on the card and in the image. */
static int failures = 0;

/* The do/while makes the macro one statement, so it needs its semicolon and fits an unbraced if.
   The condition runs exactly once and often holds the call under test, so it must not be dropped
   as a mere assertion. The message arguments are evaluated only on failure, and the first of them
   must be a format string. */
#define CHECK(cond, ...)                  \
  do {                                    \
    if (!(cond)) {                        \
      ++failures;                         \
      printf("FAIL line %d: ", __LINE__); \
      printf(__VA_ARGS__);                \
      printf("\n");                       \
    }                                     \
  } while (0)

/* The first six bytes of every trailer that fixture_card builds, and the one key with which the
   card checks open every sector. */
static const unsigned char kKeyA[6] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};

/* The fixtures' card: serial DE AD BE EF; data block b byte i is
 * (7b + i) mod 256; every trailer A0A1A2A3A4A5 FF078069 B0B1B2B3B4<s>. */
static void fixture_card(int four_k, unsigned char* out) {
  /* The fifth byte is the XOR of the four serial bytes: DE^AD = 73, BE^EF = 51, 73^51 = 22.
     Whoever changes the serial must change it too, as the strict serial check further down does. */
  static const unsigned char b0_1k[16] = {0xDE, 0xAD, 0xBE, 0xEF, 0x22, 0x08, 0x04, 0x00,
                                          0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69};
  /* `out` must have room for 16 bytes per block: 4096 for the large card, 1024 for the small one. */
  const int blocks = four_k ? 256 : 64;
  int b, i;
  for (b = 0; b < blocks; ++b) {
    unsigned char* p = out + 16 * b;
    /* Sectors have 4 blocks up to block 127 and 16 blocks from there on. Block 7 gives 7 % 4 = 3,
       a trailer; block 143 gives (143 - 128) % 16 = 15, the trailer of sector 32; block 255 is the
       trailer of sector 39. */
    const int trailer = b < 128 ? b % 4 == 3 : (b - 128) % 16 == 15;
    const int sector = b < 128 ? b / 4 : 32 + (b - 128) / 16;
    if (b == 0) {
      memcpy(p, b0_1k, 16);
      /* The two card sizes differ in block 0 only in these two bytes; the serial and its check
         byte stay the same. */
      if (four_k) {
        p[5] = 0x18;
        p[6] = 0x02;
      }
    } else if (trailer) {
      static const unsigned char t[15] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xFF, 0x07,
                                          0x80, 0x69, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4};
      memcpy(p, t, 15);
      /* The sector number makes each trailer unique, so a trailer put in the wrong sector shows up
         in a comparison. */
      p[15] = (unsigned char)sector;
    } else {
      /* As 7 is odd, 7b mod 256 differs for every b from 0 to 255, so no two patterned blocks
         start alike and a misplaced one is noticed. Block 4 starts with 28 = 0x1C, which gaps()
         looks for. */
      for (i = 0; i < 16; ++i) p[i] = (unsigned char)((7 * b + i) & 0xFF);
    }
  }
}

/* Returns the whole file in a buffer the caller frees, or NULL when opening, allocating or reading
   fails. *size is left untouched if the file does not open, so callers set it beforehand. */
static unsigned char* read_file(const char* path, long* size) {
  /* Binary mode, because the contents are compared byte for byte and line ends must not be
     translated. */
  FILE* f = fopen(path, "rb");
  unsigned char* data;
  if (f == NULL) return NULL;
  fseek(f, 0, SEEK_END);
  *size = ftell(f);
  fseek(f, 0, SEEK_SET);
  /* The extra byte keeps the request above zero for an empty file, where malloc(0) could return
     NULL and look like a failure. */
  data = (unsigned char*)malloc((size_t)*size + 1);
  if (data != NULL && fread(data, 1, (size_t)*size, f) != (size_t)*size) {
    free(data);
    data = NULL;
  }
  fclose(f);
  return data;
}

/* Shared by every call of join: a path is valid only until the next call, so one statement must
   not hold two of them. A caller that needs a path for longer has to copy it. */
static char path_buf[1024];
static const char* join(const char* dir, const char* name) {
  snprintf(path_buf, sizeof path_buf, "%s/%s", dir, name);
  return path_buf;
}

/* The image's bytes in `format`, a zero after them, in a buffer the caller frees; NULL with
 * *result set when the encoding fails. */
static unsigned char* encode(const rf_image* image, const char* format, int fill, int* result) {
  char message[RF_TEXT_SIZE];
  unsigned char* out;
  /* A NULL buffer of size 0 asks only for the length. A negative return is the error code, which
     the caller finds in *result. */
  const int size = rf_image_encode(image, format, fill, NULL, 0, message);
  *result = size;
  if (size < 0) return NULL;
  out = (unsigned char*)malloc((size_t)size + 1);
  /* The length told without a buffer must equal the length written with one. */
  CHECK(rf_image_encode(image, format, fill, out, size, message) == size, "encode twice");
  out[size] = 0; /* the text formats are searched as strings */
  return out;
}

/* Each whole-card fixture loads (its format told by its name and
 * content) as the card; the formats velkar writes give the fixture back
 * byte for byte. */
static void formats(const char* fixtures) {
  /* A NULL `format` leaves the choice to the loader, and `read_as` is the name it must settle on.
     The last row loads the same .mct file with its format given outright. `same_file` marks the
     rows whose encoding must match the fixture exactly; for the others only the decoded card is
     compared. */
  static const struct {
    const char *file, *read_as, *format;
    int four_k, same_file;
  } cases[] = {
      {"card-1k.nfc", "flipper", NULL, 0, 1},       {"card-4k.nfc", "flipper", NULL, 1, 1},
      {"card-1k.mct", "mct", NULL, 0, 1},           {"card-1k.eml", "eml", NULL, 0, 0},
      {"card-1k-pm3.json", "pm3", NULL, 0, 0},      {"card-1k-pm3-mfcard.json", "pm3", NULL, 0, 0},
      {"card-1k-mct.json", "mct-json", NULL, 0, 0}, {"card-1k.mct", "mct", "mct", 0, 1},
  };
  /* Static to keep 4 KiB off the stack. It is refilled for each row, and after a small card only
     the first 1024 bytes are meaningful. */
  static unsigned char card[4096];
  size_t n;
  for (n = 0; n < sizeof cases / sizeof cases[0]; ++n) {
    rf_image* image = NULL;
    char message[RF_TEXT_SIZE];
    int blocks = 0, sectors = 0, result;
    unsigned char* raw;
    const int rc = rf_image_load(join(fixtures, cases[n].file), cases[n].format, &image, message);
    CHECK(rc == RF_OK && image != NULL, "%s: load gave %d: %s", cases[n].file, rc, message);
    /* Everything below needs an image; a failed load has been counted already. */
    if (image == NULL) continue;
    CHECK(strcmp(rf_image_format(image), cases[n].read_as) == 0, "%s read as %s", cases[n].file,
          rf_image_format(image));
    /* The return value is the size, 1 or 4. For the large card 32 sectors of 4 blocks and 8 of 16
       make 40 sectors and 256 blocks. */
    CHECK(rf_image_geometry(image, &blocks, &sectors) == (cases[n].four_k ? 4 : 1) &&
              blocks == (cases[n].four_k ? 256 : 64) && sectors == (cases[n].four_k ? 40 : 16),
          "%s: geometry", cases[n].file);
    CHECK(rf_image_complete(image) == 1 && rf_image_gap(image, 0, NULL) == 0, "%s complete",
          cases[n].file);
    fixture_card(cases[n].four_k, card);
    raw = encode(image, "raw", -1, &result);
    /* The order matters: the length is proved equal to the card's before memcmp uses it, and a
       failed encoding stops at the NULL test. */
    CHECK(raw != NULL && result == blocks * 16 && memcmp(raw, card, (size_t)result) == 0,
          "%s as raw is not the card (%d)", cases[n].file, result);
    free(raw);
    if (cases[n].same_file) {
      long size = 0;
      /* The path from join is used up inside this call, so nothing depends on path_buf afterwards. */
      unsigned char* want = read_file(join(fixtures, cases[n].file), &size);
      unsigned char* again = encode(image, cases[n].read_as, -1, &result);
      CHECK(
          want != NULL && again != NULL && result == size && memcmp(want, again, (size_t)size) == 0,
          "%s written again differs", cases[n].file);
      free(want);
      free(again);
    }
    rf_image_free(image);
  }
}

/* Raw into each format that velkar writes and back: the same bytes. */
static void raw_round_trips(void) {
  /* mct-json is absent because it can be read but not written; errors() checks that writing it is
     refused. */
  static const char* names[] = {"raw", "eml", "json", "flipper", "mct", "pm3"};
  static unsigned char card[4096];
  int four_k;
  size_t n;
  for (four_k = 0; four_k <= 1; ++four_k) {
    const int size = four_k ? 4096 : 1024;
    rf_image* image = NULL;
    char message[RF_TEXT_SIZE];
    fixture_card(four_k, card);
    CHECK(rf_image_decode(card, size, "raw", NULL, &image, message) == RF_OK, "raw: %s", message);
    /* The image test in the loop condition skips all formats when the raw decoding failed. */
    for (n = 0; image != NULL && n < sizeof names / sizeof names[0]; ++n) {
      int result;
      rf_image* back = NULL;
      unsigned char* text = encode(image, names[n], -1, &result);
      unsigned char* raw;
      CHECK(text != NULL, "%s: encode gave %d", names[n], result);
      if (text == NULL) continue;
      /* The name "x" has no extension, so the decoder has to go by the format given. */
      CHECK(rf_image_decode(text, result, names[n], "x", &back, message) == RF_OK, "%s back: %s",
            names[n], message);
      /* When decoding failed, `raw` is NULL and the check below fails without touching `result`,
         which then still holds the length of the text. */
      raw = back != NULL ? encode(back, "raw", -1, &result) : NULL;
      CHECK(raw != NULL && result == size && memcmp(raw, card, (size_t)size) == 0,
            "%s: not the same bytes back", names[n]);
      free(raw);
      free(text);
      rf_image_free(back);
    }
    rf_image_free(image);
  }
}

/* What a partial image does not know stays unknown, and a format that
 * cannot mark it takes it only with a fill byte. */
static void gaps(const char* fixtures) {
  rf_image* image = NULL;
  char message[RF_TEXT_SIZE], gap[RF_TEXT_SIZE];
  unsigned char block[16], key[6];
  int result, count;
  unsigned char* text;
  CHECK(rf_image_load(join(fixtures, "partial-1k.nfc"), NULL, &image, message) == RF_OK, "%s",
        message);
  if (image == NULL) return;
  CHECK(rf_image_complete(image) == 0, "partial is complete");
  /* The return value is the number of all gaps, whichever index is asked for; the index picks the
     gap whose text is copied. With 3 gaps, index 0 is the first and index 2 the last. */
  count = rf_image_gap(image, 0, gap);
  CHECK(count == 3 && strcmp(gap, "sector 1: 1 block not read") == 0, "gaps %d, first '%s'", count,
        gap);
  CHECK(rf_image_gap(image, 2, gap) == 3 && strcmp(gap, "sector 3: access bytes unknown") == 0,
        "last gap '%s'", gap);
  /* 1 means the key is known, 0 that it is not: sector 2 has its key A but lacks key B. */
  CHECK(rf_image_key(image, 2, RF_KEY_A, key) == 1 && memcmp(key, kKeyA, 6) == 0 &&
            rf_image_key(image, 2, RF_KEY_B, key) == 0,
        "sector 2's keys");
  /* A block that is not fully known returns 0 but still delivers the bytes that are. Here the
     access bytes are missing, while key A's first byte A0 and the last byte of key B, sector
     number 3, come through. */
  CHECK(rf_image_block(image, 15, block) == 0 && block[0] == 0xA0 && block[15] == 0x03,
        "trailer 15: known, or its keys lost");
  CHECK(rf_image_block(image, 5, block) == 0 && rf_image_block(image, 4, block) == 1,
        "blocks 4 and 5");
  /* A fill of -1 means no fill byte, so a format without a mark for unknown bytes must refuse, and
     the message names the first gap. */
  CHECK(rf_image_encode(image, "raw", -1, NULL, 0, message) == RF_IMAGE_GAPS &&
            strstr(message, "sector 1: 1 block not read") != NULL,
        "raw of a partial image: '%s'", message);
  CHECK(rf_image_encode(image, "pm3", -1, NULL, 0, message) == RF_IMAGE_GAPS, "pm3 partial");
  /* The directory does not exist, yet the answer is RF_IMAGE_GAPS and not RF_IMAGE_FILE: gaps are
     reported ahead of any trouble with the file. */
  CHECK(rf_image_save(image, join("/nonexistent-dir", "x.bin"), NULL, -1, 0, message) ==
            RF_IMAGE_GAPS,
        "save raw of partial");
  text = encode(image, "raw", 0xFF, &result);
  /* Unknown bytes become FF: block 5, the key B of block 11 (from offset 10) and the access bytes
     of block 15 (from offset 6). Known ones stay: block 4 starts with 0x1C, block 15 with A0. */
  CHECK(text != NULL && result == 1024 && text[5 * 16] == 0xFF && text[4 * 16] == 0x1C &&
            text[11 * 16 + 10] == 0xFF && text[15 * 16 + 6] == 0xFF && text[15 * 16] == 0xA0,
        "filled raw");
  free(text);
  /* Formats that mark unknown bytes keep them, and ignore the fill. */
  text = encode(image, "flipper", 0xFF, &result);
  CHECK(text != NULL &&
            strstr((char*)text, "Block 11: A0 A1 A2 A3 A4 A5 FF 07 80 69 ?? ?? ?? ?? ?? ??") !=
                NULL &&
            strstr((char*)text, "Block 5: ?? ??") != NULL,
        "flipper keeps the unknown bytes");
  free(text);
  rf_image_free(image);
}

/* Malformed input names the file and the line or field; a key is never
 * shown, neither from a key file nor from an image. */
static const char* g_last_note;
/* Counts the calls of note. While it is 0, g_last_note may still be NULL, so look at the count
   before the text. */
static int g_notes;
static char g_note[RF_TEXT_SIZE];
/* Copies the text, so the checks can read it after the parser has returned without relying on how
   long the parser's own string lives. */
static void VELKAR_CALL note(void* context, const char* text) {
  (void)context;
  ++g_notes;
  snprintf(g_note, sizeof g_note, "%s", text);
  g_last_note = g_note;
}

static void errors(const char* tmp) {
  /* With a NULL `format` the extension in `name` decides how `text` is read. `says` is a part of
     the message that must appear, such as the file name with its line. */
  static const struct {
    const char *text, *name, *format;
    int result;
    const char* says;
  } images[] = {
      {"Filetype: Flipper NFC device\nVersion: 4\nBlock 0: zz\n", "f.nfc", NULL, RF_IMAGE_BAD,
       "f.nfc"},
      {"+Sector: 0\n123\n", "d.mct", NULL, RF_IMAGE_BAD, "d.mct line 2"},
      {"0011\n", "x.eml", NULL, RF_IMAGE_BAD, "x.eml line 1"},
      {"{\"blocks\": 3}", "v.json", NULL, RF_IMAGE_BAD, "v.json"},
      {"abc", "noext", NULL, RF_IMAGE_BAD, "noext: the extension names no image format"},
      {"abc", "a.bin", "tiff", RF_IMAGE_BAD, "'tiff' is not one of"},
  };
  /* `result` is the number of keys when positive, otherwise an error code. Comment lines and blank
     lines yield no key, so the second text gives 1. The last text is 12 bytes long, while a .bin
     needs 16 sectors of 12 bytes, 192. An empty `says` matches any message. */
  static const struct {
    const char *text, *name;
    int result;
    const char* says;
  } keyfiles[] = {
      {"FFFFFFFFFFFF\nA0A1A2A3A4Z5\n", "k.dic", RF_IMAGE_BAD, "k.dic line 2"},
      {"# only a comment\n\nA0A1A2A3A4A5 # key\n", "k.dic", 1, ""},
      {"A0A1A2A3A4A5\tMAD\n", "k.dic", 1, ""},
      {"0123456789AB", "k.bin", RF_IMAGE_BAD, "192 bytes for 16 sectors"},
  };
  size_t n;
  char message[RF_TEXT_SIZE];
  rf_key keys[4];
  rf_image* image = NULL;
  for (n = 0; n < sizeof images / sizeof images[0]; ++n) {
    const int rc =
        rf_image_decode((const unsigned char*)images[n].text, (int)strlen(images[n].text),
                        images[n].format, images[n].name, &image, message);
    /* One variable serves all rows, so a failed decoding has to leave it NULL for the next row as
       well. */
    CHECK(rc == images[n].result && image == NULL, "%s: result %d", images[n].name, rc);
    CHECK(strstr(message, images[n].says) != NULL, "%s: message '%s' lacks '%s'", images[n].name,
          message, images[n].says);
  }
  for (n = 0; n < sizeof keyfiles / sizeof keyfiles[0]; ++n) {
    const int rc =
        rf_keys_parse((const unsigned char*)keyfiles[n].text, (int)strlen(keyfiles[n].text),
                      keyfiles[n].name, keys, 4, note, NULL, message);
    CHECK(rc == keyfiles[n].result, "key file %zu: result %d (%s)", n, rc, message);
    CHECK(strstr(message, keyfiles[n].says) != NULL, "key file %zu: '%s'", n, message);
    /* These are the beginnings of all the keys used in the table; a new row with another key needs
       its own pattern here. */
    CHECK(strstr(message, "A0A1") == NULL && strstr(message, "0123") == NULL &&
              strstr(message, "FFFF") == NULL,
          "key file %zu: the message shows a key: %s", n, message);
  }
  /* A key followed by more on its line: a note that names the line and
   * never its text. */
  g_notes = 0;
  /* The length 17 is 12 digits, a tab, three letters and the newline. The count is reset just
     before because the table above has already caused notes. A key without a sector gets -1, the
     value the card checks use for a key meant for every sector. */
  CHECK(rf_keys_parse((const unsigned char*)"A0A1A2A3A4A5\tMAD\n", 17, "k.dic", keys, 4, note, NULL,
                      message) == 1 &&
            memcmp(keys[0].key, kKeyA, 6) == 0 && keys[0].sector == -1,
        "key with a comment");
  /* The count is tested first, so strstr never gets a NULL note; the message argument takes the
     same care. */
  CHECK(g_notes == 1 && strstr(g_last_note, "k.dic line 1") != NULL &&
            strstr(g_last_note, "A0A1") == NULL && strstr(g_last_note, "MAD") == NULL,
        "note '%s'", g_notes ? g_last_note : "");
  /* Files: a missing one, and one that exists without RF_SAVE_FORCE. */
  CHECK(rf_image_load(join(tmp, "missing.nfc"), NULL, &image, message) == RF_IMAGE_FILE &&
            strstr(message, "missing.nfc") != NULL,
        "missing file: '%s'", message);
  CHECK(rf_keys_load(join(tmp, "missing.dic"), keys, 4, NULL, NULL, message) == RF_IMAGE_FILE,
        "missing key file");
  /* Sizes are 1 and 4; 2 yields NULL. The new image goes on to serve the save checks and the range
     checks below. */
  image = rf_image_new(1);
  CHECK(image != NULL && rf_image_new(2) == NULL, "rf_image_new");
  /* An earlier run may have left the file behind, and then the first save without force would
     fail. The result is ignored because the file may just as well be absent. */
  remove(join(tmp, "new.json"));
  /* A new image is nearly all gaps, yet saving it with fill -1 succeeds: json can mark unknown
     bytes, unlike raw and pm3. */
  CHECK(rf_image_save(image, join(tmp, "new.json"), NULL, -1, 0, message) == RF_OK, "save: %s",
        message);
  CHECK(rf_image_save(image, join(tmp, "new.json"), NULL, -1, 0, message) == RF_IMAGE_FILE &&
            strstr(message, "exists") != NULL,
        "save over a file: '%s'", message);
  CHECK(rf_image_save(image, join(tmp, "new.json"), NULL, -1, RF_SAVE_FORCE, message) == RF_OK,
        "save with force: %s", message);
  CHECK(rf_image_save(image, join(tmp, "x.json"), "mct-json", -1, 0, message) == RF_IMAGE_BAD,
        "mct-json is written");
  /* Arguments out of range. */
  {
    /* Starts as a non-NULL copy, so finding NULL afterwards proves that the call clears its output
       even when it rejects the arguments. `image` still owns the object and is freed below. */
    rf_image* none = image;
    CHECK(rf_image_load(NULL, NULL, &none, message) == RF_PARAM_ERROR && none == NULL, "NULL path");
  }
  /* `message` only serves as a large enough output buffer here. Each value is the first one past
     its range: blocks end at 63, sectors at 15, fill bytes at 255. */
  CHECK(rf_image_block(image, 64, (unsigned char*)message) == RF_PARAM_ERROR, "block 64");
  CHECK(rf_image_key(image, 16, RF_KEY_A, (unsigned char*)message) == RF_PARAM_ERROR, "sector 16");
  CHECK(rf_image_key(image, 0, 1, (unsigned char*)message) == RF_PARAM_ERROR, "key type 1");
  CHECK(rf_image_encode(image, "raw", 256, NULL, 0, message) == RF_PARAM_ERROR, "fill 256");
  CHECK(rf_image_geometry(NULL, NULL, NULL) == RF_PARAM_ERROR && rf_image_format(NULL) == NULL,
        "NULL image");
  rf_image_free(image);
  rf_image_free(NULL);
}

/* Setting a trailer sets its keys; an unknown key leaves the trailer's
 * other bytes known. */
static void blocks_and_keys(void) {
  rf_image* image = rf_image_new(4);
  unsigned char t[16], back[16], key[6];
  unsigned int serial = 0;
  int i;
  /* Bytes 10 to 1F, all different, so key B, at offset 10, must come back as 1A to 1F. The access
     bytes 16 17 18 do not agree with their inverses: setting a block stores them without judging
     them. */
  for (i = 0; i < 16; ++i) t[i] = (unsigned char)(0x10 + i);
  CHECK(rf_image_set_block(image, 255, t) == RF_OK, "set trailer 255");
  CHECK(rf_image_key(image, 39, RF_KEY_B, key) == 1 && memcmp(key, t + 10, 6) == 0, "key B 39");
  CHECK(rf_image_set_key(image, 39, RF_KEY_A, NULL) == RF_OK, "unset key A");
  /* An unset key reads as zeros and the trailer still counts as known, unlike the trailer in
     gaps() whose access bytes are missing. */
  CHECK(rf_image_block(image, 255, back) == 1 && back[0] == 0 && back[6] == t[6], "trailer back");
  /* One gap for each of the 40 sectors, so 39 is the last valid index. Sector 39 is among them
     because only its trailer was set. */
  CHECK(rf_image_gap(image, 39, NULL) == 40, "gaps of a nearly empty 4 KiB image");
  CHECK(rf_image_card(image, &serial, NULL, NULL) == 0, "no card answers");
  rf_image_free(image);
}

static void access_bits(void) {
  int bits[4], back[4], n, i;
  unsigned char access[3];
  char text[RF_TEXT_SIZE], message[RF_TEXT_SIZE];
  /* The three bytes hold each condition bit twice, once inverted. FF 07 80 gives C1 = 0, C2 = 0
     and C3 = 8, so only the fourth group, the trailer, has a condition: 001 = 1. In `broken` the
     last digit says C2 = 1 while the F in FF says C2 = 0. */
  static const unsigned char transport[3] = {0xFF, 0x07, 0x80};
  static const unsigned char broken[3] = {0xFF, 0x07, 0x81};
  CHECK(rf_access_decode(transport, bits) == RF_OK && bits[0] == 0 && bits[1] == 0 &&
            bits[2] == 0 && bits[3] == 1,
        "transport bits");
  CHECK(rf_access_decode(broken, bits) == RF_IMAGE_BAD, "broken inverse accepted");
  /* Every combination of the four groups encodes and decodes to itself. */
  for (n = 0; n < 4096; ++n) {
    /* Three bits of n per group, lowest first: n = 1234 is binary 010 011 010 010 and gives 2, 2,
       3, 2. Four groups of 8 conditions make the 4096 rounds. */
    for (i = 0; i < 4; ++i) bits[i] = (n >> (3 * i)) & 7;
    CHECK(rf_access_encode(bits, access) == RF_OK && rf_access_decode(access, back) == RF_OK &&
              memcmp(bits, back, sizeof bits) == 0,
          "bits %d", n);
  }
  /* Conditions run from 0 to 7. The other three groups still hold the valid 7 of the last round,
     so only this one can be the reason for the refusal. */
  bits[2] = 8;
  CHECK(rf_access_encode(bits, access) == RF_PARAM_ERROR, "bits 8");
  CHECK(rf_access_words(0, 0, text) == RF_OK &&
            strcmp(text, "read=AB write=AB increment=AB decrement=AB") == 0,
        "words of 0: '%s'", text);
  CHECK(rf_access_words(1, 1, text) == RF_OK &&
            strcmp(text, "key-a-write=A access-read=A access-write=A key-b-read=A key-b-write=A") ==
                0,
        "trailer words of 1: '%s'", text);
  /* Words back to a condition that allows the same (two trailer
   * conditions of the card allow the same rights). */
  for (n = 0; n < 8; ++n) {
    for (i = 0; i < 2; ++i) {
      int parsed = -1;
      char again[RF_TEXT_SIZE];
      /* The texts are compared and not the numbers, since `parsed` may be the other condition with
         the same rights. `i` is 0 for a data block and 1 for a trailer. */
      CHECK(rf_access_words(n, i, text) == RF_OK &&
                rf_access_parse(text, i, &parsed, message) == RF_OK &&
                rf_access_words(parsed, i, again) == RF_OK && strcmp(again, text) == 0,
            "words %d (trailer %d) back: %s", n, i, message);
    }
  }
  /* All four rights of a data block must be named; this text leaves out write, increment and
     decrement. `n` is merely a place for the result. */
  CHECK(rf_access_parse("read=AB", 0, &n, message) == RF_IMAGE_BAD && message[0] != '\0',
        "missing words accepted");
  CHECK(rf_access_words(3, 2, text) == RF_OK, "permanent words");
}

/* ---- Through a card on the simulator ---------------------------------- */

static int g_sectors_seen, g_stop_after;
static int VELKAR_CALL on_sector(void* context, const rf_dump_sector* s, const rf_image* image) {
  (void)context;
  (void)image;
  ++g_sectors_seen;
  /* One key A opens every sector; its trailer shows key B. */
  CHECK(s->opened_type == RF_KEY_A && s->opened_key == 0 && s->key_a == 0 &&
            s->key_b == RF_KEY_FROM_TRAILER && s->unread[0] == 0,
        "sector %d as dumped", s->sector);
  /* Nonzero asks the dump to stop. With g_stop_after = 2, sectors 0, 1 and 2 are reported and the
     third call returns 1. */
  return g_stop_after >= 0 && s->sector >= g_stop_after;
}

/* Counts per event kind, and per block the number of times it was written. on_event checks the
   index before it counts, so values outside the arrays are left out. */
static int g_events[16], g_event_blocks[64];
static char g_kept_text[RF_TEXT_SIZE + 32];
static int VELKAR_CALL on_event(void* context, const rf_restore_event* e) {
  (void)context;
  if (e->kind > 0 && e->kind < 16) ++g_events[e->kind];
  if (e->kind == RF_RESTORE_WRITTEN && e->block >= 0 && e->block < 64) ++g_event_blocks[e->block];
  /* Kept as "sector keytype text", so that "1 0 " at the start means key A of sector 1. Only the
     latest such event survives. */
  if (e->kind == RF_RESTORE_KEPT_KEY)
    snprintf(g_kept_text, sizeof g_kept_text, "%d %d %s", e->sector, e->key_type, e->text);
  return 0;
}

/* Call this before each restore whose events are checked, otherwise counts from the previous one
   add up. */
static void reset_events(void) {
  memset(g_events, 0, sizeof g_events);
  memset(g_event_blocks, 0, sizeof g_event_blocks);
  g_kept_text[0] = '\0';
}

/* The card as a dump with key A reads it, as raw bytes into `out`. */
static int dump_raw(int handle, unsigned char* out) {
  rf_key key;
  rf_image* image = NULL;
  char message[RF_TEXT_SIZE];
  int rc, size = -1;
  memcpy(key.key, kKeyA, 6);
  key.sector = -1;
  g_stop_after = -1;
  rc = rf_card_dump(handle, 0, &key, 1, 3, NULL, NULL, &image, message);
  CHECK(rc == RF_OK, "dump gave %d: %s", rc, message);
  /* Without a fill byte an image with gaps yields an error code, so a return of 1024 also proves
     that every block was read. `out` must hold 1024 bytes, and -1 is returned when there is no
     image at all. */
  if (image != NULL) size = rf_image_encode(image, "raw", -1, out, 1024, message);
  rf_image_free(image);
  return size;
}

/* Expects the untouched fixture card at the start and leaves blocks 1 and 6 changed at the end, so
   the simulator needs a fresh card for every run. */
int card_online(const char* device, const char* fixtures, const char* tmp) {
  unsigned char card[4096], raw[1024], want[1024], block[16];
  rf_key key;
  rf_image *image = NULL, *nfc = NULL;
  char message[RF_TEXT_SIZE];
  int handle, rc;
  (void)tmp;
  fixture_card(0, card);
  handle = rf_init_device(device, 9600);
  CHECK(handle >= 0, "no reader at %s", device);
  if (handle < 0) return 1;
  memcpy(key.key, kKeyA, 6);
  key.sector = -1;

  /* A whole dump with one key, told sector by sector; an image loaded
   * from the .nfc fixture, saved as raw, equals the card. */
  g_sectors_seen = 0;
  g_stop_after = -1;
  rc = rf_card_dump(handle, 0, &key, 1, 3, on_sector, NULL, &image, message);
  CHECK(rc == RF_OK && image != NULL && g_sectors_seen == 16, "dump %d (%s), %d sectors", rc,
        message, g_sectors_seen);
  CHECK(
      rf_image_encode(image, "raw", -1, raw, 1024, message) == 1024 && memcmp(raw, card, 1024) == 0,
      "the dump is not the card");
  CHECK(rf_image_load(join(fixtures, "card-1k.nfc"), NULL, &nfc, message) == RF_OK &&
            rf_image_encode(nfc, "raw", -1, want, 1024, message) == 1024 &&
            memcmp(want, raw, 1024) == 0,
        "the .nfc fixture as raw is not the card dumped");
  rf_image_free(nfc);

  /* The hook stops the dump; what was read before is kept, the rest is
   * unknown. */
  rf_image_free(image);
  image = NULL;
  g_stop_after = 2;
  rc = rf_card_dump(handle, 0, &key, 1, 3, on_sector, NULL, &image, message);
  CHECK(rc == RF_CARD_STOPPED && image != NULL, "stopped dump gave %d", rc);
  /* Block 11 is the last one of sector 2 and block 12 the first of sector 3. Sectors 3 to 15 were
     never read, which makes 13 gaps. */
  CHECK(image != NULL && rf_image_block(image, 11, block) == 1 &&
            rf_image_block(image, 12, block) == 0 && rf_image_gap(image, 0, NULL) == 13,
        "stopped dump's image");
  rf_image_free(image);
  image = NULL;

  /* No key fits: the dump says how much it read, and never the key. */
  {
    /* The key is offered for sector 3 only and does not fit there. The dump fails, but still hands
       over an image, which has to be freed. */
    rf_key wrong;
    memset(wrong.key, 0x11, 6);
    wrong.sector = 3;
    rc = rf_card_dump(handle, 0, &wrong, 1, 0, NULL, NULL, &image, message);
    CHECK(rc == RF_FAIL && image != NULL && strstr(message, "0 of 64 blocks read") != NULL &&
              strstr(message, "111111") == NULL,
          "dump without a key: %d '%s'", rc, message);
    rf_image_free(image);
    image = NULL;
  }

  /* Restore: changed data blocks are written and read back; a dry run
   * then finds nothing to change; trailers are left without
   * RF_RESTORE_ALL. */
  CHECK(rf_image_decode(card, 1024, "raw", NULL, &image, message) == RF_OK, "%s", message);
  block[0] = 0;
  memset(block, 0x5A, 16);
  rf_image_set_block(image, 1, block);
  rf_image_set_block(image, 6, block);
  reset_events();
  rc = rf_card_restore(handle, image, &key, 1, 3, 0, on_event, NULL, message);
  CHECK(rc == RF_OK, "restore gave %d: %s", rc, message);
  /* Exactly two writes: blocks that already match the card are not written again, and each changed
     block is written once. */
  CHECK(g_events[RF_RESTORE_WRITTEN] == 2 && g_event_blocks[1] == 1 && g_event_blocks[6] == 1,
        "written: %d", g_events[RF_RESTORE_WRITTEN]);
  CHECK(g_events[RF_RESTORE_SECTOR] == 16 && g_events[RF_RESTORE_FAILED] == 0, "events");
  /* From here on `want` is what the card must hold. Offsets 16 and 96 are blocks 1 and 6; every
     later step is checked against it to show that it wrote nothing new. */
  memcpy(want, card, 1024);
  memset(want + 16, 0x5A, 16);
  memset(want + 96, 0x5A, 16);
  CHECK(dump_raw(handle, raw) == 1024 && memcmp(raw, want, 1024) == 0, "card after restore");
  reset_events();
  rc = rf_card_restore(handle, image, &key, 1, 3, RF_RESTORE_DRY_RUN, on_event, NULL, message);
  CHECK(rc == RF_OK && g_events[RF_RESTORE_WOULD] == 0 && g_events[RF_RESTORE_WRITTEN] == 0,
        "dry run after restore: %d, %d would change", rc, g_events[RF_RESTORE_WOULD]);
  /* A dry run tells a difference and writes nothing. */
  memset(block, 0x33, 16);
  rf_image_set_block(image, 2, block);
  reset_events();
  rc = rf_card_restore(handle, image, &key, 1, 3, RF_RESTORE_DRY_RUN, on_event, NULL, message);
  CHECK(rc == RF_OK && g_events[RF_RESTORE_WOULD] == 1, "dry run: %d would change",
        g_events[RF_RESTORE_WOULD]);
  CHECK(dump_raw(handle, raw) == 1024 && memcmp(raw, want, 1024) == 0, "dry run wrote");
  /* Puts block 2 back, since the real restore that follows would otherwise write the difference. */
  memcpy(block, card + 32, 16);
  rf_image_set_block(image, 2, block);

  /* With RF_RESTORE_ALL a key of zeros in the image is not written: the
   * card's key is kept and said to be. */
  {
    static const unsigned char zeros[6] = {0, 0, 0, 0, 0, 0};
    rf_image_set_key(image, 1, RF_KEY_A, zeros);
    reset_events();
    rc = rf_card_restore(handle, image, &key, 1, 3, RF_RESTORE_ALL, on_event, NULL, message);
    CHECK(rc == RF_OK, "restore --all gave %d: %s", rc, message);
    CHECK(g_events[RF_RESTORE_KEPT_KEY] == 1 && strncmp(g_kept_text, "1 0 ", 4) == 0,
          "kept key: '%s'", g_kept_text);
    CHECK(dump_raw(handle, raw) == 1024 && memcmp(raw, want, 1024) == 0,
          "the card's key A of sector 1 was changed");
    /* Undoes the zero key, so that block 7 is wrong only in the way the next step makes it. */
    rf_image_set_key(image, 1, RF_KEY_A, kKeyA);
  }

  /* A trailer that would lock its sector is refused before anything is
   * sent; so is another card's image with RF_RESTORE_STRICT_SERIAL. */
  {
    unsigned char t[16];
    memcpy(t, card + 16 * 7, 16);
    /* Turns the access byte 07 into 06, so that the inverse of C3 no longer matches C3 and the
       trailer becomes invalid. */
    t[7] ^= 0x01;
    rf_image_set_block(image, 7, t);
    /* A valid change in block 5, placed before the bad trailer, acts as a tripwire: had a refused
       restore begun writing, the dump at the end of this block would show 77. It stays in the
       image for the strict serial attempt too. */
    memset(block, 0x77, 16);
    rf_image_set_block(image, 5, block);
    rc = rf_card_restore(handle, image, &key, 1, 3, RF_RESTORE_ALL, NULL, NULL, message);
    CHECK(rc == RF_IMAGE_BAD && strstr(message, "block 7") != NULL, "bad trailer: %d '%s'", rc,
          message);
    memcpy(t, card + 16 * 7, 16);
    rf_image_set_block(image, 7, t);
    memcpy(block, card, 16);
    /* DE becomes DF and the check byte 22 becomes 23, so block 0 stays consistent and only the
       foreign serial can cause the refusal. */
    block[0] ^= 0x01;
    block[4] ^= 0x01;
    rf_image_set_block(image, 0, block);
    reset_events();
    rc = rf_card_restore(handle, image, &key, 1, 3, RF_RESTORE_STRICT_SERIAL, on_event, NULL,
                         message);
    CHECK(rc == RF_FAIL && strstr(message, "taken from card DFADBEEF") != NULL &&
              g_events[RF_RESTORE_WRITTEN] == 0,
          "strict serial: %d '%s'", rc, message);
    CHECK(dump_raw(handle, raw) == 1024 && memcmp(raw, want, 1024) == 0, "refused restore wrote");
  }
  CHECK(rf_card_restore(handle, image, &key, 1, 3, 1 << 8, NULL, NULL, message) == RF_PARAM_ERROR,
        "unknown flag");
  {
    rf_image* none = image;
    CHECK(rf_card_dump(handle, 2, &key, 1, 3, NULL, NULL, &none, message) == RF_PARAM_ERROR &&
              none == NULL,
          "size 2");
  }
  rf_image_free(image);
  rf_exit(handle);
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: card_api_check FIXTURES TMPDIR [DEVICE]\n");
    return 2;
  }
  if (argc > 3) {
    /* The return value can be ignored: a reader that does not open has already been counted by
       CHECK, so the exit status is 1 anyway. */
    card_online(argv[3], argv[1], argv[2]);
  } else {
    formats(argv[1]);
    raw_round_trips();
    gaps(argv[1]);
    errors(argv[2]);
    blocks_and_keys();
    access_bits();
  }
  /* Printed even when nothing failed, so a run without this line ended early. */
  printf("%s: %d failed\n", argc > 3 ? "card" : "images", failures);
  return failures == 0 ? 0 : 1;
}
