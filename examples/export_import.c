/* Embedding the module from C: exports this machine's antivirus settings
 * into one configuration file, then imports another, and tells the user what
 * went wrong the way the module itself reports it.
 *
 * Usage: export_import_c EXPORT_FILE IMPORT_FILE
 * (EXPORT_FILE must exist: the export replaces its "antivirus" element.) */
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <trevaux/trevaux.h>
#include <uchar.h>

/* The module takes UTF-16 text: a path given in the locale's encoding is
 * converted first. NULL when it is not valid in that encoding. */
static trevaux_char* ModulePath(const char* text) {
  const size_t length = strlen(text);
  /* One UTF-16 unit per byte is always enough. */
  trevaux_char* path = calloc(length + 1, sizeof *path);
  if (path == NULL) return NULL;
  mbstate_t state;
  memset(&state, 0, sizeof state);
  const char* next = text;
  const char* const end = text + length;
  size_t written = 0;
  while (next < end) {
    char16_t unit = 0;
    const size_t used = mbrtoc16(&unit, next, (size_t)(end - next), &state);
    if (used == (size_t)-1 || used == (size_t)-2) {
      free(path);
      return NULL;
    }
    path[written++] = unit;
    /* (size_t)-3: the second half of a surrogate pair, which used no input. */
    if (used != (size_t)-3) next += used;
  }
  return path;
}

/* ExportToXml reports nothing (it returns 0 whatever happens): whether it
 * worked shows in the file, which then holds the antivirus element. */
static int HoldsAntivirusElement(const char* file_name) {
  FILE* file = fopen(file_name, "rb");
  if (file == NULL) return 0;
  char window[4096 + 12];
  size_t kept = 0;
  int found = 0;
  for (;;) {
    const size_t got = fread(window + kept, 1, sizeof window - 1 - kept, file);
    if (got == 0) break;
    kept += got;
    window[kept] = '\0';
    if (strstr(window, "<antivirus>") != NULL) {
      found = 1;
      break;
    }
    /* Keep the tail, which may hold the start of the element's name. */
    const size_t tail = kept < 11 ? kept : 11;
    memmove(window, window + kept - tail, tail);
    kept = tail;
  }
  fclose(file);
  return found;
}

/* Where the module wrote what went wrong. */
static void PointToTheLog(void) {
  const char* folder = getenv("AVCONFIG_LOG_DIR");
  if (folder != NULL && *folder != '\0') {
    fprintf(stderr, "  the module's log: %s/KX_CONFIGD.log\n", folder);
  } else {
    fputs("  the module's log: KX_CONFIGD.log in its default folder (see trevaux.h)\n", stderr);
  }
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fputs("usage: export_import_c EXPORT_FILE IMPORT_FILE\n", stderr);
    return 2;
  }
  setlocale(LC_ALL, "");
  trevaux_char* export_path = ModulePath(argv[1]);
  trevaux_char* import_path = ModulePath(argv[2]);
  int status = 0;
  if (export_path == NULL || import_path == NULL) {
    fputs("export_import_c: a path is not valid text in this locale\n", stderr);
    status = 2;
  } else {
    /* No pass phrase: the submission account is encrypted with the empty one. */
    ExportToXml(export_path, TREVAUX_TEXT("0"), NULL);
    if (HoldsAntivirusElement(argv[1])) {
      printf("exported the antivirus settings into %s\n", argv[1]);
    } else {
      fprintf(stderr, "export_import_c: %s holds no antivirus settings after the export\n", argv[1]);
      PointToTheLog();
      status = 1;
    }
    if (ImportFromXml(import_path, TREVAUX_TEXT("0"), NULL) == 0) {
      printf("imported the antivirus settings of %s\n", argv[2]);
    } else {
      fprintf(stderr, "export_import_c: ImportFromXml failed for %s\n", argv[2]);
      PointToTheLog();
      status = 1;
    }
  }
  free(export_path);
  free(import_path);
  return status;
}
