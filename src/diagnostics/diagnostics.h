/* Optional files for offline study: the raw problem data file written at
 * set-up and the per-iteration CSV log written by each solve. */
#ifndef ORV_DIAGNOSTICS_H
#define ORV_DIAGNOSTICS_H

#include <cstdio>

#include "orv.h"
#include "platform/timer.h"

struct OrvWork;

/* Writes the caller's problem to settings->write_data_filename; failures are
 * printed and otherwise ignored. */
void _orv_write_data(const OrvData *d, const OrvCone *k, const OrvSettings *stgs);

/* Low-level writers of the data file (0 or -1, after printing why). */
int write_float_array(const orv_float *values, orv_int len, FILE *f);
int write_int_array(const orv_int *values, orv_int len, FILE *f);
int checked_fwrite(const void *item, FILE *f);
int write_amatrix(const OrvMatrix *A, FILE *f);

/* Appends one CSV row (and the header at iter 0) when w->csv_file is open.
 * The caller has run populate_residual_struct(w, iter). */
void _orv_log_data_to_csv(OrvWork *w, orv_int iter, OrvTimer *t);

#endif
