/* Deep copies and release rules of the problem records. */
#ifndef ORV_RECORDS_H
#define ORV_RECORDS_H

#include "orv.h"

/* Success flag (1/0).  A null source stores null.  On failure the slot is
 * left unchanged and nothing stays allocated. */
int _orv_copy_matrix(OrvMatrix **dst, const OrvMatrix *src);
/* Success flag; on failure what was attached stays for _orv_free_data. */
int _orv_deep_copy_data(OrvData *dst, const OrvData *src);
/* Success flag; the copy owns its own file-name texts (or null). */
int _orv_deep_copy_stgs(OrvSettings *dst, const OrvSettings *src);

/* Release rules; each tolerates null and partial records. */
void _orv_free_matrix(OrvMatrix *A);
void _orv_free_data(OrvData *d);
void _orv_free_stgs(OrvSettings *stgs);
void _orv_free_sol(OrvSolution *sol);

#endif
