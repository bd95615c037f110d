/* A small host program: opens a database, writes one value of each type and a float series,
 * reads them back, lists the keys, deletes one, compacts and closes.
 *
 * Usage: quickstart [PATH]   (default: quickstart.log in the current directory) */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "vorndb/vorndb.h"

/* Checks record a failure and let the later steps still run, so a single run reports every failed
   step; any failure makes main return 1. */
static int failures = 0;

static void check(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "quickstart: %s failed\n", what);
    ++failures;
  }
}

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "quickstart.log";
  const float embedding[4] = {0.25f, -1.0f, 0.5f, 2.0f};
  const uint8_t blob[5] = {0xDE, 0xAD, 0xBE, 0xEF, 0x00};
  const double series[5] = {20.5, 21.0, 21.25, 20.75, 22.0};
  size_t i, len = 0, count = 0;
  double temperature = 0;
  int64_t visits = 0;
  float* vector = NULL;
  uint16_t dims = 0;
  char* text;
  uint8_t* bytes;
  double* history;
  char** keys;

  /* Every later call names the database by this same path string. */
  printf("open %s: %d\n", path, VORN_open(path));

  /* Writes return the file offset of the new entry. */
  printf("put_float  temperature = 21.5     -> offset %lld\n", (long long)VORN_put_float(path, "temperature", 21.5));
  printf("put_int    visits = 42            -> offset %lld\n", (long long)VORN_put_int(path, "visits", 42));
  printf("put_text   greeting = \"hello\"     -> offset %lld\n",
         (long long)VORN_put_text(path, "greeting", "hello"));
  printf("put_bytes  blob (5 bytes)         -> offset %lld\n",
         (long long)VORN_put_bytes(path, "blob", blob, sizeof blob));
  printf("put_vector embedding (4 floats)   -> offset %lld\n",
         (long long)VORN_put_vector(path, "embedding", embedding, 4));
  printf("put_floats_batch sensor (5 values) -> %lld written\n",
         (long long)VORN_put_floats_batch(path, "sensor", series, 5));

  /* 21.5 is exact in binary floating point, so an exact comparison holds after the round trip. */
  check(VORN_get_float(path, "temperature", &temperature) == 1 && temperature == 21.5, "get_float");
  printf("get_float  temperature = %g\n", temperature);
  check(VORN_get_int(path, "visits", &visits) == 1 && visits == 42, "get_int");
  printf("get_int    visits = %lld\n", (long long)visits);

  /* get_text sets len, and that same len is passed back to the matching free; len is reused for
     the bytes and the history, each freed with the length from its own get. */
  text = VORN_get_text(path, "greeting", &len);
  check(text != NULL && strcmp(text, "hello") == 0, "get_text");
  printf("get_text   greeting = \"%s\" (%zu bytes)\n", text ? text : "", len);
  VORN_free_text(text, len);

  bytes = VORN_get_bytes(path, "blob", &len);
  check(bytes != NULL && len == sizeof blob && memcmp(bytes, blob, len) == 0, "get_bytes");
  printf("get_bytes  blob =");
  /* The NULL guard keeps a failed read from being indexed, so it prints an empty list. */
  for (i = 0; bytes != NULL && i < len; ++i) printf(" %02x", bytes[i]);
  printf("\n");
  VORN_free_bytes(bytes, len);

  check(VORN_get_vector(path, "embedding", &vector, &dims) == 1 && dims == 4, "get_vector");
  printf("get_vector embedding = [");
  /* The first value prints without a leading comma. */
  for (i = 0; vector != NULL && i < dims; ++i) printf(i ? ", %g" : "%g", vector[i]);
  printf("]\n");
  VORN_free_vector(vector, dims);

  history = VORN_get_history_tensor(path, "sensor", &len);
  /* A database kept from an earlier run holds more history: the last five are this run's. */
  check(history != NULL && len >= 5 && history[len - 1] == 22.0, "get_history_tensor");
  printf("history    sensor = [");
  for (i = 0; history != NULL && i < len; ++i) printf(i ? ", %g" : "%g", history[i]);
  printf("]\n");
  VORN_free_tensor(history, len);

  /* After this run the count includes the six keys written above. */
  keys = VORN_keys(path, &count);
  printf("keys       %zu live:", count);
  for (i = 0; i < count; ++i) printf(" %s", keys[i]);
  printf("\n");
  VORN_free_keys(keys, count);

  {
    const int deleted = VORN_delete(path, "blob");
    /* exists is queried right after the delete to show the key is gone. */
    printf("delete     blob -> %d (exists now: %d)\n", deleted, VORN_exists(path, "blob"));
  }
  printf("compact    -> %d\n", VORN_compact(path));
  /* Reading visits again after compaction checks that compaction kept a live value. */
  check(VORN_get_int(path, "visits", &visits) == 1 && visits == 42, "read after compaction");
  printf("close      -> %d\n", VORN_close(path));

  if (failures != 0) {
    fprintf(stderr, "quickstart: %d step(s) failed\n", failures);
    return 1;
  }
  printf("done\n");
  return 0;
}
