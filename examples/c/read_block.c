/*
 * Take up a card, authenticate its sector and read one block.
 *
 *   read_block DEVICE [BLOCK [KEY]]
 *
 * DEVICE is the reader's serial device (for example /dev/ttyUSB0, or the
 * path velkar-sim prints), BLOCK a block number (default 4) and KEY the
 * sector's key A as 12 hex digits (default FFFFFFFFFFFF, a fresh card's).
 * Prints the card's serial number and the block's 16 bytes in hex; exits
 * with status 1 on any failure.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <velkar.h>

enum { KEY_A = 0, REQUEST_ALL = 1 };

static int fail(const char* what, int code) {
  fprintf(stderr, "read_block: %s failed (result %d)\n", what, code);
  return 1;
}

static int parse_key(const char* text, unsigned char key[6]) {
  size_t i;
  if (strlen(text) != 12) return 0;
  for (i = 0; i < 6; i++) {
    char pair[3] = {text[2 * i], text[2 * i + 1], 0};
    char* end;
    unsigned long v = strtoul(pair, &end, 16);
    if (*end != 0) return 0;
    key[i] = (unsigned char)v;
  }
  return 1;
}

int main(int argc, char** argv) {
  unsigned char key[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  unsigned char data[16];
  unsigned int serial = 0;
  unsigned char block = 4;
  int handle, rc, i, status = 1;

  if (argc < 2 || argc > 4) {
    fprintf(stderr, "usage: read_block DEVICE [BLOCK [KEY]]\n");
    return 2;
  }
  if (argc > 2) {
    char* end;
    long b = strtol(argv[2], &end, 0);
    if (*end != 0 || b < 0 || b > 255) {
      fprintf(stderr, "read_block: bad block number %s\n", argv[2]);
      return 2;
    }
    block = (unsigned char)b;
  }
  if (argc > 3 && !parse_key(argv[3], key)) {
    fprintf(stderr, "read_block: a key is 12 hex digits\n");
    return 2;
  }

  /* Find the reader and switch the line to 19200 baud. */
  handle = rf_init_device(argv[1], 19200);
  if (handle < 0) return fail("rf_init_device", handle);

  if ((rc = rf_card(handle, REQUEST_ALL, &serial)) != RF_OK) {
    fail("rf_card", rc);
  } else if ((rc = rf_load_key(handle, KEY_A, (unsigned char)(block / 4), key)) != RF_OK) {
    fail("rf_load_key", rc);
  } else if ((rc = rf_authentication(handle, KEY_A, (unsigned char)(block / 4))) != RF_OK) {
    fail("rf_authentication", rc);
  } else if ((rc = rf_read(handle, block, data)) != RF_OK) {
    fail("rf_read", rc);
  } else {
    printf("card %08X block %u:", serial, (unsigned)block);
    for (i = 0; i < 16; i++) printf(" %02X", data[i]);
    printf("\n");
    status = 0;
  }
  rf_exit(handle);
  return status;
}
