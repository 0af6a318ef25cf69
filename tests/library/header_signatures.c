/* Compiled as strict C and as C++: the header must stand alone in both,
 * be safe to include twice, and keep every signature below. A change to a
 * declaration breaks callers built against the old one, so it must show
 * here first. */
#include "velkar.h"

/* A function pointer accepts only its exact type as initialiser: the return type, the parameters
   in order, const on what a pointer refers to, and whatever VELKAR_CALL adds to the type. C++
   rejects a mismatch and C requires a diagnostic. Meaning is not checked, so swapping the two int
   parameters of rf_open would still compile. */
int(VELKAR_CALL* p_rf_init)(int, int) = rf_init;
int(VELKAR_CALL* p_rf_open)(int, int) = rf_open;
int(VELKAR_CALL* p_rf_exit)(int) = rf_exit;
int(VELKAR_CALL* p_rf_open_device)(const char*, int) = rf_open_device;
int(VELKAR_CALL* p_rf_init_device)(const char*, int) = rf_init_device;

int(VELKAR_CALL* p_rf_config)(int, unsigned char, unsigned char) = rf_config;
int(VELKAR_CALL* p_rf_get_status)(int, unsigned char*) = rf_get_status;
int(VELKAR_CALL* p_rf_beep)(int, unsigned short) = rf_beep;
int(VELKAR_CALL* p_rf_beep1)(int, unsigned short) = rf_beep1;
int(VELKAR_CALL* p_rf_dispmsg)(int, unsigned char, const char*) = rf_dispmsg;
int(VELKAR_CALL* p_GetSN)(int, unsigned int*) = GetSN;
/* The char* comes without a length. dlsym_check.c expects 16 bytes through it, fifteen characters
   and the terminator, and the seventeenth left alone, so a caller's buffer needs at least 16. */
int(VELKAR_CALL* p_rf_lib_ver)(char*) = rf_lib_ver;

int(VELKAR_CALL* p_rf_card)(int, unsigned char, unsigned int*) = rf_card;
int(VELKAR_CALL* p_rf_request)(int, unsigned char, unsigned short*) = rf_request;
int(VELKAR_CALL* p_rf_anticoll)(int, unsigned char, unsigned int*) = rf_anticoll;
int(VELKAR_CALL* p_rf_select)(int, unsigned int, unsigned char*) = rf_select;
int(VELKAR_CALL* p_rf_halt)(int) = rf_halt;

/* This and rf_load_key_hex differ only in the type of the last parameter. Keeping unsigned char*
   for one and char* for the other lets the compiler catch a caller who passes the wrong form. */
int(VELKAR_CALL* p_rf_load_key)(int, unsigned char, unsigned char,
                                const unsigned char*) = rf_load_key;
int(VELKAR_CALL* p_rf_load_key_hex)(int, unsigned char, unsigned char,
                                    const char*) = rf_load_key_hex;
int(VELKAR_CALL* p_rf_authentication)(int, unsigned char, unsigned char) = rf_authentication;
int(VELKAR_CALL* p_rf_authentication_2)(int, unsigned char, unsigned char,
                                        unsigned char) = rf_authentication_2;
/* Five unsigned char parameters stand between the two pointers. Adding or dropping one breaks this
   line, but reordering them does not, so such a change needs a check elsewhere. */
int(VELKAR_CALL* p_rf_changeb3)(int, unsigned char, const unsigned char*, unsigned char,
                                unsigned char, unsigned char, unsigned char, unsigned char,
                                const unsigned char*) = rf_changeb3;
/* The one function here that returns void, so a caller gets no result code. dlsym_check.c expects
   six bytes written and a seventh left alone. */
void(VELKAR_CALL* p_rf_CalPWD)(int, unsigned char*) = rf_CalPWD;

/* The read functions take a plain pointer and the write functions a pointer to const. Losing that
   const would stop callers from passing constant data, and it fails here first. */
int(VELKAR_CALL* p_rf_read)(int, unsigned char, unsigned char*) = rf_read;
int(VELKAR_CALL* p_rf_read_hex)(int, unsigned char, char*) = rf_read_hex;
int(VELKAR_CALL* p_rf_write)(int, unsigned char, const unsigned char*) = rf_write;
int(VELKAR_CALL* p_rf_write_hex)(int, unsigned char, const char*) = rf_write_hex;
int(VELKAR_CALL* p_rf_check_write)(int, unsigned int, unsigned char, unsigned char,
                                   const unsigned char*) = rf_check_write;
int(VELKAR_CALL* p_rf_check_writehex)(int, unsigned int, unsigned char, unsigned char,
                                      const char*) = rf_check_writehex;

int(VELKAR_CALL* p_rf_initval)(int, unsigned char, int) = rf_initval;
int(VELKAR_CALL* p_rf_increment)(int, unsigned char, int) = rf_increment;
int(VELKAR_CALL* p_rf_decrement)(int, unsigned char, int) = rf_decrement;
int(VELKAR_CALL* p_rf_readval)(int, unsigned char, int*) = rf_readval;
int(VELKAR_CALL* p_rf_restore)(int, unsigned char) = rf_restore;
int(VELKAR_CALL* p_rf_transfer)(int, unsigned char) = rf_transfer;

int(VELKAR_CALL* p_rf_HL_authentication)(int, unsigned char, unsigned int, unsigned char,
                                         unsigned char) = rf_HL_authentication;
int(VELKAR_CALL* p_rf_HL_read)(int, unsigned char, unsigned char, unsigned int, unsigned char*,
                               unsigned int*) = rf_HL_read;
int(VELKAR_CALL* p_rf_HL_readhex)(int, unsigned char, unsigned char, unsigned int, char*,
                                  unsigned int*) = rf_HL_readhex;
int(VELKAR_CALL* p_rf_HL_write)(int, unsigned char, unsigned char, unsigned int,
                                const unsigned char*) = rf_HL_write;
int(VELKAR_CALL* p_rf_HL_writehex)(int, unsigned char, unsigned char, unsigned int,
                                   const char*) = rf_HL_writehex;
/* The values come through a const int*, where rf_initval takes one int by value, so the two are
   not interchangeable. */
int(VELKAR_CALL* p_rf_HL_initval)(int, unsigned char, unsigned char, unsigned int,
                                  const int*) = rf_HL_initval;
int(VELKAR_CALL* p_rf_HL_increment)(int, unsigned char, unsigned char, unsigned int, int,
                                    unsigned int*, int*) = rf_HL_increment;
int(VELKAR_CALL* p_rf_HL_decrement)(int, unsigned char, unsigned char, unsigned int, int,
                                    unsigned int*, int*) = rf_HL_decrement;

int(VELKAR_CALL* p_rf_initval_ml)(int, unsigned short) = rf_initval_ml;
int(VELKAR_CALL* p_rf_readval_ml)(int, unsigned short*) = rf_readval_ml;
int(VELKAR_CALL* p_rf_decrement_transfer)(int, unsigned char,
                                          unsigned short) = rf_decrement_transfer;
int(VELKAR_CALL* p_rf_change_ml)(int, unsigned char, unsigned int, const char*, unsigned char,
                                 unsigned char, const char*, unsigned int*) = rf_change_ml;

/* The result codes are plain integer constants usable in both languages. */
enum {
  /* An enumerator needs an integer constant expression, so a code turned into a function call, or
     in C into a const variable, stops the build. The sum itself means nothing, and a changed value
     of a code would pass unnoticed. */
  k_codes = RF_OK + RF_FAIL + RF_WRITE_ERROR + RF_READ_ERROR + RF_OPEN_ERROR + RF_NO_RESPONSE +
            RF_PARAM_ERROR
};
