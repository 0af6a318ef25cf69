/* Loads the built library by path and resolves every name of the export
 * table with dlsym, then makes two calls that need no device through the
 * resolved pointers. Arguments: the library, the export table. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "velkar.h"

typedef int(VELKAR_CALL* lib_ver_fn)(char*);
typedef void(VELKAR_CALL* cal_pwd_fn)(int, unsigned char*);

/* Object and function pointers do not convert in ISO C; copy the bits. */
static void* resolve(void* lib, const char* name) {
  void* p;
  dlerror();
  p = dlsym(lib, name);
  return dlerror() == NULL ? p : NULL;
}

static int check_calls(void* lib) {
  char version[17];
  unsigned char key[7];
  const unsigned char pinned[6] = {0x88, 0x54, 0xC4, 0x90, 0x00, 0xCC};
  lib_ver_fn lib_ver;
  cal_pwd_fn cal_pwd;
  void* p;
  int failures = 0;

  p = resolve(lib, "rf_lib_ver");
  memcpy(&lib_ver, &p, sizeof lib_ver);
  p = resolve(lib, "rf_CalPWD");
  memcpy(&cal_pwd, &p, sizeof cal_pwd);
  if (lib_ver == NULL || cal_pwd == NULL) return 1;

  memset(version, 'x', sizeof version);
  if (lib_ver(version) != RF_OK || memcmp(version, "ZAV_K8LIB_V3.00", 16) != 0 ||
      version[16] != 'x') {
    fprintf(stderr, "rf_lib_ver through the library wrote the wrong bytes\n");
    ++failures;
  }
  memset(key, 0xCC, sizeof key);
  cal_pwd(0x12345678, key);
  if (memcmp(key, pinned, 6) != 0 || key[6] != 0xCC) {
    fprintf(stderr, "rf_CalPWD through the library gave the wrong key\n");
    ++failures;
  }
  return failures;
}

int main(int argc, char** argv) {
  void* lib;
  FILE* table;
  char line[256];
  int names = 0;
  int failures = 0;

  if (argc != 3) {
    fprintf(stderr, "usage: %s LIBRARY EXPORT_TABLE\n", argv[0]);
    return 2;
  }
  lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "dlopen %s: %s\n", argv[1], dlerror());
    return 1;
  }
  table = fopen(argv[2], "r");
  if (table == NULL) {
    fprintf(stderr, "cannot read %s\n", argv[2]);
    return 1;
  }
  while (fgets(line, sizeof line, table) != NULL) {
    int ordinal;
    char name[128];
    if (line[0] == '#' || sscanf(line, "%d %127s", &ordinal, name) != 2) continue;
    ++names;
    if (resolve(lib, name) == NULL) {
      fprintf(stderr, "%s (ordinal %d) does not resolve\n", name, ordinal);
      ++failures;
    }
  }
  fclose(table);
  if (names == 0) {
    fprintf(stderr, "no names read from %s\n", argv[2]);
    return 1;
  }
  failures += check_calls(lib);
  dlclose(lib);
  printf("%d names resolved, %d failures\n", names, failures);
  return failures == 0 ? 0 : 1;
}
