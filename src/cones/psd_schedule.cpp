/* The semidefinite step of the cone projection: every real and complex block
 * in the order of the schedule, the groups concurrently, each with its own
 * eigen workspace, and the BLAS library held to one thread for the duration
 * of the step. */
#include "cones/cones_internal.h"

/* The blocks of group g, in its workspace; 1 when a decomposition failed.
 * A failed decomposition leaves its block as it is; the other blocks are
 * still projected so that the vector is as consistent as it can be when the
 * caller stops. */
static orv_int project_group(orv_float *x, OrvConeWork *w, const orv_float *r, orv_int g) {
  const OrvCone *k = w->cone;
  OrvPsdWork *ws = &w->psd_work[g];
  orv_int failed = 0;
  for (orv_int idx = w->psd_group_start[g]; idx < w->psd_group_start[g + 1]; ++idx) {
    const orv_int c = w->psd_order[idx];
    const orv_int off = w->psd_offset[c];
    orv_int *positive = w->psd_positive ? &w->psd_positive[c] : nullptr;
    const orv_int rc =
        c < k->ssize
            ? proj_semidefinite(x + off, k->s[c], ws, r ? r + off : nullptr, positive)
            : proj_complex_semidefinite(x + off, k->cs[c - k->ssize], ws, positive);
    if (rc != 0) failed = 1;
  }
  return failed;
}

orv_int proj_semidefinite_cones(orv_float *x, OrvConeWork *w, const orv_float *r) {
  SerialBlasHold serial;
  orv_int failed = 0;
  /* Groups touch disjoint rows and have their own workspaces, and a block's
   * result depends neither on its group nor on the thread that runs it (each
   * block's state, its eigenvalue count, is its own), so the vector is the
   * same for every team size.  One thread per group: set-up sized the
   * groups for the default team or fewer, and a single group (blocks too
   * cheap for a team) runs on the calling thread, outside any parallel
   * region (entering one with a false if clause still sets up a team in the
   * OpenMP runtime at every projection). */
  if (w->psd_group_count <= 1) {
    for (orv_int g = 0; g < w->psd_group_count; ++g) failed |= project_group(x, w, r, g);
    return failed ? -1 : 0;
  }
#pragma omp parallel for schedule(static) reduction(max : failed) \
    num_threads((int)w->psd_group_count)
  for (orv_int g = 0; g < w->psd_group_count; ++g) {
    if (project_group(x, w, r, g) != 0) failed = 1;
  }
  return failed ? -1 : 0;
}
