/* The public header compiled as C: every declaration must be valid C, and a C host must be
 * able to take each function's address and call the family end to end. */
#include "vorndb/vorndb.h"

#include <string.h>

/* One entry per exported function, so that a declaration that is not valid C, or a missing
 * one, fails this file's compilation. */
static void (*const kAllFunctions[])(void) = {
    (void (*)(void))VORN_free_text,        (void (*)(void))VORN_free_bytes,
    (void (*)(void))VORN_free_vector,      (void (*)(void))VORN_free_tensor,
    (void (*)(void))VORN_free_keys,        (void (*)(void))VORN_free_json,
    (void (*)(void))VORN_open,             (void (*)(void))VORN_open_with_config,
    (void (*)(void))VORN_close,            (void (*)(void))VORN_compact,
    (void (*)(void))VORN_put_float,        (void (*)(void))VORN_put_int,
    (void (*)(void))VORN_put_text,         (void (*)(void))VORN_put_bytes,
    (void (*)(void))VORN_put_vector,       (void (*)(void))VORN_put_floats_batch,
    (void (*)(void))VORN_delete,           (void (*)(void))VORN_get_float,
    (void (*)(void))VORN_get_int,          (void (*)(void))VORN_get_text,
    (void (*)(void))VORN_get_bytes,        (void (*)(void))VORN_get_vector,
    (void (*)(void))VORN_get_history_tensor, (void (*)(void))VORN_exists,
    (void (*)(void))VORN_keys,
};

/* 1 when every function resolved to an address at link time. */
int vorn_c_functions_linked(void) {
  size_t i;
  for (i = 0; i < sizeof kAllFunctions / sizeof kAllFunctions[0]; ++i) {
    if (kAllFunctions[i] == NULL) return 0;
  }
  return 1;
}

/* Writes and reads back through the C declarations; returns 0 when every step did as
 * documented, else the number of the first step that did not. */
int vorn_c_round_trip(const char* path) {
  size_t len = 0;
  char* text;
  double f = 0;
  if (VORN_open(path) != 1) return 1;
  if (VORN_put_float(path, "f", 2.5) != 0) return 2;
  if (VORN_put_text(path, "t", "from C") <= 0) return 3;
  if (VORN_get_float(path, "f", &f) != 1 || f != 2.5) return 4;
  text = VORN_get_text(path, "t", &len);
  if (text == NULL || len != 6 || strcmp(text, "from C") != 0) return 5;
  VORN_free_text(text, len);
  if (VORN_close(path) != 1) return 6;
  return 0;
}
