/* Embeds the module: exports the machine's antivirus settings into one
 * configuration file and imports another, through the public header alone.
 * Usage: consumer EXPORT_FILE IMPORT_FILE (paths in the locale's encoding). */
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <trevaux/trevaux.h>
#include <uchar.h>

/* The path as the module takes it: UTF-16, NUL-terminated. */
static trevaux_char* Utf16(const char* text) {
  size_t length = strlen(text);
  trevaux_char* out = calloc(length + 1, sizeof(trevaux_char));
  mbstate_t state;
  memset(&state, 0, sizeof state);
  size_t written = 0;
  const char* next = text;
  const char* end = text + length;
  while (out != NULL && next < end) {
    size_t used = mbrtoc16(&out[written], next, (size_t)(end - next), &state);
    if (used == (size_t)-1 || used == (size_t)-2) {
      free(out);
      return NULL;
    }
    ++written;
    if (used != (size_t)-3) next += used == 0 ? 1 : used;
  }
  return out;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fputs("usage: consumer EXPORT_FILE IMPORT_FILE\n", stderr);
    return 2;
  }
  setlocale(LC_ALL, "");
  trevaux_char* export_path = Utf16(argv[1]);
  trevaux_char* import_path = Utf16(argv[2]);
  if (export_path == NULL || import_path == NULL) {
    fputs("consumer: a path is not in the locale's encoding\n", stderr);
    return 1;
  }
  const int32_t exported = ExportToXml(export_path, u"0", NULL);
  const int32_t imported = ImportFromXml(import_path, u"0", NULL);
  printf("ExportToXml %d ImportFromXml %d\n", (int)exported, (int)imported);
  free(export_path);
  free(import_path);
  return exported == 0 && imported == 0 ? 0 : 1;
}
