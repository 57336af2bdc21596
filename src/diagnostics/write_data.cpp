/* The raw problem data file: the caller's cone, data and settings in native
 * byte order, without padding, so that a run can be replayed offline.  A
 * failure is reported and otherwise ignored; a partly written file stays. */
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "diagnostics/diagnostics.h"
#include "platform/platform.h"

namespace {

/* Version of the trailing extension section (complex semidefinite orders,
 * reserved counts, time limit, adaptive diagonal scaling). */
constexpr int32_t extension_version = 2;

/* "EORV" as the little-endian bytes of one 32-bit integer. */
constexpr uint32_t extension_magic =
    (uint32_t)'E' | ((uint32_t)'O' << 8) | ((uint32_t)'R' << 16) | ((uint32_t)'V' << 24);

}  // namespace

// Returns 0 or -1 so that callers can chain writes with || and stop at the first failure. The item
// size is fixed at 8 bytes, so both element types passed through here must be 8 bytes wide.
static int write_array(const void *values, orv_int len, FILE *f) {
  if (len < 0) {
    orv_printf("Error: cannot write negative array length %li\n", (long)len);
    return -1;
  }
  // Tested before the pointer, so an empty array may be NULL; it adds no bytes to the file.
  if (len == 0) return 0;
  if (!values) {
    orv_printf("Error: fwrite passed NULL data for %lu items\n", (unsigned long)len);
    return -1;
  }
  size_t written = fwrite(values, 8, (size_t)len, f);
  if (written != (size_t)len) {
    orv_printf("Error: fwrite expected %lu items, wrote %lu\n", (unsigned long)len,
               (unsigned long)written);
    return -1;
  }
  return 0;
}

int write_float_array(const orv_float *values, orv_int len, FILE *f) {
  return write_array(values, len, f);
}

int write_int_array(const orv_int *values, orv_int len, FILE *f) {
  return write_array(values, len, f);
}

/* One item of `size` bytes; the 8-byte case is checked_fwrite. */
static int write_item(const void *item, size_t size, FILE *f) {
  if (!item) {
    orv_printf("Error: fwrite passed NULL data for %lu items\n", 1UL);
    return -1;
  }
  size_t written = fwrite(item, size, 1, f);
  if (written != 1) {
    orv_printf("Error: fwrite expected %lu items, wrote %lu\n", 1UL, (unsigned long)written);
    return -1;
  }
  return 0;
}

int checked_fwrite(const void *item, FILE *f) { return write_item(item, 8, f); }

// Taking the value as a parameter gives it an address, so constants and expressions can be written
// as well as fields.
static int write_int(orv_int v, FILE *f) { return checked_fwrite(&v, f); }
static int write_float(orv_float v, FILE *f) { return checked_fwrite(&v, f); }
static int write_int32(int32_t v, FILE *f) { return write_item(&v, sizeof v, f); }
static int write_uint32(uint32_t v, FILE *f) { return write_item(&v, sizeof v, f); }

int write_amatrix(const OrvMatrix *A, FILE *f) {
  // The last column pointer is the entry count: with n = 2 and p = {0, 2, 3}, nnz is 3. It is
  // checked before anything of the matrix is written.
  orv_int nnz = A->p[A->n];
  if (nnz < 0) {
    orv_printf("Error: matrix has negative nonzero count %li\n", (long)nnz);
    return -1;
  }
  // The layout is m, n, column pointers, values, then row indices. nnz has no field of its own; a
  // reader takes it from the last column pointer.
  if (write_int(A->m, f) || write_int(A->n, f)) return -1;
  if (write_int_array(A->p, A->n + 1, f)) return -1;
  if (write_float_array(A->x, nnz, f)) return -1;
  return write_int_array(A->i, nnz, f);
}

// These integers are 4 bytes wide whatever orv_int is, so a reader can learn the widths of the
// later fields before it meets one.
static int write_header(FILE *f) {
  const char *version = ORV_VERSION;
  uint32_t len = (uint32_t)strlen(version);
  if (write_int32((int32_t)sizeof(orv_int), f) || write_int32((int32_t)sizeof(orv_float), f) ||
      write_uint32(len, f))
    return -1;
  // Written as single bytes without the terminating zero; the length just before it marks where
  // the text ends.
  size_t written = fwrite(version, 1, len, f);
  if (written != len) {
    orv_printf("Error: fwrite expected %lu items, wrote %lu\n", (unsigned long)len,
               (unsigned long)written);
    return -1;
  }
  return 0;
}

static int write_cone(const OrvCone *k, FILE *f) {
  // A box cone of size bsize has bsize - 1 bound pairs: 4 gives 3, while 1 and 0 both give 0.
  // Without the guard, bsize 0 would give length -1, which write_array rejects.
  orv_int nbounds = k->bsize >= 2 ? k->bsize - 1 : 0;
  if (write_int(k->z, f) || write_int(k->l, f) || write_int(k->bsize, f)) return -1;
  if (write_float_array(k->bl, nbounds, f) || write_float_array(k->bu, nbounds, f)) return -1;
  if (write_int(k->qsize, f) || write_int_array(k->q, k->qsize, f)) return -1;
  if (write_int(k->ssize, f) || write_int_array(k->s, k->ssize, f)) return -1;
  if (write_int(k->ep, f) || write_int(k->ed, f)) return -1;
  // The || turns a failure into 1 rather than -1, so callers must test for nonzero, not for a
  // negative result.
  return write_int(k->psize, f) || write_float_array(k->p, k->psize, f);
}

static int write_problem(const OrvData *d, FILE *f) {
  if (write_int(d->m, f) || write_int(d->n, f)) return -1;
  if (write_float_array(d->b, d->m, f) || write_float_array(d->c, d->n, f)) return -1;
  if (write_amatrix(d->A, f)) return -1;
  // This flag tells a reader whether a second matrix follows; without P the section ends here.
  if (write_int(d->P ? 1 : 0, f)) return -1;
  return d->P ? write_amatrix(d->P, f) : 0;
}

// Sixteen unlabelled 8-byte fields, 128 bytes in all, identified only by position, so reordering
// or inserting one shifts the meaning of those after it.
static int write_settings(const OrvSettings *s, FILE *f) {
  /* The warm-start flag belongs to a solve, not to the problem: always 0. */
  return write_int(s->normalize, f) || write_float(s->scale, f) || write_float(s->rho_x, f) ||
         write_int(s->max_iters, f) || write_float(s->eps_abs, f) ||
         write_float(s->eps_rel, f) || write_float(s->eps_infeas, f) ||
         write_float(s->alpha, f) || write_int(s->verbose, f) || write_int(0, f) ||
         write_int(s->acceleration_lookback, f) || write_int(s->acceleration_interval, f) ||
         write_int(s->acceleration_type_1, f) ||
         write_float(s->acceleration_regularization, f) ||
         write_float(s->acceleration_relaxation, f) || write_int(s->adaptive_scale, f);
}

// Marker and version are 4 bytes each; the fields after them are 8 bytes wide.
static int write_extension(const OrvCone *k, const OrvSettings *s, FILE *f) {
  if (write_uint32(extension_magic, f) || write_int32(extension_version, f)) return -1;
  if (write_int(k->cssize, f) || write_int_array(k->cs, k->cssize, f)) return -1;
  // Four zero counts hold 32 bytes between the complex cone orders and the time limit.
  for (int reserved = 0; reserved < 4; ++reserved) {
    if (write_int(0, f)) return -1;
  }
  return write_float(s->time_limit_secs, f) || write_int(s->adaptive_diag_scale, f);
}

void _orv_write_data(const OrvData *d, const OrvCone *k, const OrvSettings *stgs) {
  const char *path = stgs->write_data_filename;
  if (!path) return;
  // Binary mode keeps the bytes free of newline translation; an existing file at this path is
  // truncated.
  FILE *f = fopen(path, "wb");
  if (!f) {
    orv_printf("Error: could not open %s for writing\n", path);
    return;
  }
  // The section order is the file format, and the first section that fails stops the rest from
  // being written.
  if (write_header(f) || write_cone(k, f) || write_problem(d, f) || write_settings(stgs, f) ||
      write_extension(k, stgs, f)) {
    fclose(f);
    orv_printf("Error: failed writing ORV data to %s\n", path);
    return;
  }
  /* Buffered bytes reach the file only here, so a full disk shows up now. */
  if (fclose(f) != 0) orv_printf("Error: failed writing ORV data to %s\n", path);
}
