/* The projection workspace: the normalization blocks, the copy buffer of the
 * dual projection, the box scratch and the semidefinite schedule with its
 * eigen-decomposition buffers, all sized once so that projecting allocates
 * nothing. */
#include <omp.h>

#include <algorithm>
#include <cmath>

#include "cones/cones.h"
#include "platform/platform.h"

/* Least decomposition cost (cubed orders, a complex block counted four
 * times) that one group of a parallel team must carry: about a millisecond
 * of work, one block of order 100.  Waking a team costs microseconds on a
 * quiet machine but milliseconds on a loaded one: with the machine's cores
 * oversubscribed, 33 blocks of order 19 (0.54 ms per projection on one
 * thread) took 1.4 ms with two threads and 11 to 19 ms with four to fifteen.
 * Cheaper sets of blocks run as one group on the calling thread. */
static const double PSD_GROUP_MIN_COST = 1e6;

static bool has_semidefinite(const OrvCone *k) {
  return (k->ssize != 0 && k->s) || (k->cssize != 0 && k->cs);
}

/* Eigenvalue, rescaling and support buffers for the largest order a; the real
 * matrices for the largest real order b and the complex ones for the largest
 * complex order c (0: none of that kind). */
static int alloc_psd_bufs(OrvPsdWork *ws, blas_int a, blas_int b, blas_int c) {
  ws->eigval = orv_alloc<orv_float>((size_t)a);
  ws->scal = orv_alloc<orv_float>((size_t)a);
  ws->isuppz = orv_alloc<blas_int>(2 * (size_t)a);
  if (!ws->eigval || !ws->scal || !ws->isuppz) return -1;
  if (b > 0) {
    ws->mat = orv_alloc<orv_float>((size_t)b * (size_t)b);
    ws->eigvec = orv_alloc<orv_float>((size_t)b * (size_t)b);
    if (!ws->mat || !ws->eigvec) return -1;
  }
  if (c >= 1) {
    ws->cmat = orv_alloc<orv_complex>((size_t)c * (size_t)c);
    ws->ceigvec = orv_alloc<orv_complex>((size_t)c * (size_t)c);
    if (!ws->cmat || !ws->ceigvec) return -1;
  }
  return 0;
}

/* Optimal workspace sizes of the real driver for order n: all eigenpairs
 * (JOBZ "V", RANGE "A"), lower triangle of a column-major n x n matrix. */
static blas_int query_syevr(OrvPsdWork *ws, blas_int n, orv_float *wkopt, blas_int *iwkopt) {
  blas_int lquery = -1, il = 0, iu = 0, found = 0, info = 0;
  orv_float vl = 0.0, vu = 0.0, abstol = -1.0;
  dsyevr_("V", "A", "L", &n, ws->mat, &n, &vl, &vu, &il, &iu, &abstol, &found, ws->eigval,
          ws->eigvec, &n, ws->isuppz, wkopt, &lquery, iwkopt, &lquery, &info);
  return info;
}

/* Optimal workspace sizes of the complex driver for order n, same options. */
static blas_int query_heevr(OrvPsdWork *ws, blas_int n, orv_complex *cwkopt, orv_float *rwkopt,
                            blas_int *iwkopt) {
  blas_int lquery = -1, il = 0, iu = 0, found = 0, info = 0;
  orv_float vl = 0.0, vu = 0.0, abstol = -1.0;
  zheevr_("V", "A", "L", &n, ws->cmat, &n, &vl, &vu, &il, &iu, &abstol, &found, ws->eigval,
          ws->ceigvec, &n, ws->isuppz, cwkopt, &lquery, rwkopt, &lquery, iwkopt, &lquery, &info);
  return info;
}

/* Relative cost of the eigen-decomposition of a block: cubic in the order,
 * a complex one about four times a real one. */
static double psd_cost(const OrvCone *k, orv_int c) {
  if (c < k->ssize) return (double)k->s[c] * (double)k->s[c] * (double)k->s[c];
  const double n = (double)k->cs[c - k->ssize];
  return 4.0 * n * n * n;
}

/* Number of workspace groups, each projected by one thread: at most the
 * default team, the block count and the number of groups of the least
 * cost the blocks can fill; 1 projects on the calling thread. */
static orv_int psd_group_count_for(const OrvCone *k, orv_int npsd) {
  double total = 0.0;
  for (orv_int c = 0; c < npsd; ++c) total += psd_cost(k, c);
  const double fill = std::floor(total / PSD_GROUP_MIN_COST);
  orv_int groups = std::min((orv_int)omp_get_max_threads(), npsd);
  if (fill < (double)groups) groups = (orv_int)fill;
  return std::max(groups, (orv_int)1);
}

/* Blocks into groups balanced by cost: each block in decreasing cost (the
 * lower index first among equals) goes to the group with the least cost so
 * far (the lower group first), which keeps the largest group within the
 * largest block's cost of the mean.  Within a group the blocks keep their
 * row order.  group_of receives each block's group. */
static void balance_groups(const OrvCone *k, orv_int npsd, orv_int groups, orv_int *order,
                           orv_int *group_of, double *load) {
  for (orv_int c = 0; c < npsd; ++c) order[c] = c;
  std::stable_sort(order, order + npsd,
                   [k](orv_int a, orv_int b) { return psd_cost(k, a) > psd_cost(k, b); });
  for (orv_int g = 0; g < groups; ++g) load[g] = 0.0;
  for (orv_int idx = 0; idx < npsd; ++idx) {
    orv_int best = 0;
    for (orv_int g = 1; g < groups; ++g)
      if (load[g] < load[best]) best = g;
    group_of[order[idx]] = best;
    load[best] += psd_cost(k, order[idx]);
  }
}

/* One group's buffers for the group's largest orders, and the drivers'
 * optimal workspace lengths for them (the work arrays themselves are
 * allocated once every group has its lengths, see alloc_psd_work). */
static int init_psd_group(OrvPsdWork *ws, const OrvCone *k, const orv_int *members,
                          orv_int count) {
  blas_int a = 1, b = 0, c = 0;
  bool real = false, cplx = false;
  for (orv_int idx = 0; idx < count; ++idx) {
    const orv_int i = members[idx];
    if (i < k->ssize) {
      real = true;
      b = std::max(std::max(b, (blas_int)1), (blas_int)k->s[i]);
    } else {
      cplx = true;
      c = std::max(std::max(c, (blas_int)1), (blas_int)k->cs[i - k->ssize]);
    }
  }
  a = std::max(a, std::max(b, c));
  if (alloc_psd_bufs(ws, a, b, c) != 0) return -1;

  if (real) {
    orv_float wkopt = 0.0;
    blas_int iwkopt = 0;
    blas_int info = query_syevr(ws, b, &wkopt, &iwkopt);
    if (info != 0) {
      orv_printf("FATAL: syevr workspace query failure, info = %li\n", (long)info);
      return -1;
    }
    ws->lwork = (blas_int)(wkopt + 1.0);
    if (ws->lwork < 0) ws->lwork = 0;
    ws->liwork = iwkopt > 0 ? iwkopt : 0;
  }
  if (cplx) {
    orv_complex cwkopt = 0.0;
    orv_float rwkopt = 0.0;
    blas_int iwkopt = 0;
    blas_int info = query_heevr(ws, c, &cwkopt, &rwkopt, &iwkopt);
    if (info != 0) {
      orv_printf("FATAL: heevr workspace query failure, info = %li\n", (long)info);
      return -1;
    }
    ws->lwork = std::max(ws->lwork, (blas_int)rwkopt);
    ws->liwork = std::max(ws->liwork, iwkopt);
    ws->lcwork = (blas_int)cwkopt.real();
  }
  return 0;
}

/* The work arrays of one group, of the given common lengths. */
static int alloc_psd_work(OrvPsdWork *ws, blas_int lwork, blas_int liwork, blas_int lcwork) {
  ws->lwork = lwork;
  ws->liwork = liwork;
  ws->lcwork = lcwork;
  if (ws->lwork != 0) {
    ws->work = orv_alloc<orv_float>((size_t)ws->lwork);
    if (!ws->work) return -1;
  }
  if (ws->liwork != 0) {
    ws->iwork = orv_alloc<blas_int>((size_t)ws->liwork);
    if (!ws->iwork) return -1;
  }
  if (ws->lcwork > 0) {
    ws->cwork = orv_alloc<orv_complex>((size_t)ws->lcwork);
    if (!ws->cwork) return -1;
  }
  return 0;
}

/* The semidefinite schedule: each block at its running offset from the first
 * semidefinite row (real ones first, then complex), the blocks split into
 * groups of balanced cost that the projection runs concurrently, one group
 * (all blocks in row order) when they are too cheap for a team, and one
 * eigen workspace per group. */
static int init_psd_schedule(OrvConeWork *w, const OrvCone *k) {
  orv_int npsd = k->ssize + k->cssize;
  orv_int groups = psd_group_count_for(k, npsd);
  w->psd_group_start = orv_alloc<orv_int>((size_t)groups + 1);
  w->psd_order = orv_alloc<orv_int>((size_t)npsd);
  w->psd_offset = orv_alloc<orv_int>((size_t)npsd);
  w->psd_positive = orv_alloc<orv_int>((size_t)npsd);
  w->psd_work = orv_alloc<OrvPsdWork>((size_t)groups);
  if (!w->psd_group_start || !w->psd_order || !w->psd_offset || !w->psd_positive || !w->psd_work)
    return -1;
  w->psd_group_count = groups;
  orv_int total = 0;
  for (orv_int i = 0; i < npsd; ++i) {
    w->psd_offset[i] = total;
    if (i < k->ssize) {
      total += k->s[i] * (k->s[i] + 1) / 2;
    } else {
      orv_int n = k->cs[i - k->ssize];
      total += n * n;
    }
    w->psd_positive[i] = -1;
  }
  w->psd_total_len = total;

  /* Scratch of the balancing: each block's group and each group's cost. */
  orv_int *group_of = orv_alloc<orv_int>((size_t)npsd);
  double *load = orv_alloc<double>((size_t)groups);
  if (!group_of || !load) {
    orv_free(group_of);
    orv_free(load);
    return -1;
  }
  balance_groups(k, npsd, groups, w->psd_order, group_of, load);
  orv_int pos = 0;
  for (orv_int g = 0; g < groups; ++g) {
    w->psd_group_start[g] = pos;
    for (orv_int c = 0; c < npsd; ++c)
      if (group_of[c] == g) w->psd_order[pos++] = c;
  }
  w->psd_group_start[groups] = npsd;
  orv_free(group_of);
  orv_free(load);

  /* Every group gets the largest of the groups' workspace lengths: the
   * drivers choose their blocking (and so their rounding) from the length
   * they are given, and with one length for all a block's result does not
   * depend on the group that holds it. */
  blas_int lwork = 0, liwork = 0, lcwork = 0;
  for (orv_int g = 0; g < groups; ++g) {
    OrvPsdWork *ws = &w->psd_work[g];
    const orv_int first = w->psd_group_start[g];
    if (init_psd_group(ws, k, w->psd_order + first, w->psd_group_start[g + 1] - first) != 0)
      return -1;
    lwork = std::max(lwork, ws->lwork);
    liwork = std::max(liwork, ws->liwork);
    lcwork = std::max(lcwork, ws->lcwork);
  }
  for (orv_int g = 0; g < groups; ++g)
    if (alloc_psd_work(&w->psd_work[g], lwork, liwork, lcwork) != 0) return -1;
  return 0;
}

OrvConeWork *_orv_init_cone(OrvCone *cone, orv_int m) {
  OrvConeWork *w = orv_alloc<OrvConeWork>(1);
  if (!w) return nullptr;
  w->cone = cone;
  w->m = m;
  w->bounds_scaled = 0;

  /* Normalization blocks: the row-by-row rows first, then one block per cone
   * whose rows share a factor. */
  w->block_count = 1 + cone->qsize + cone->ssize + cone->cssize + cone->ep + cone->ed + cone->psize;
  w->block_sizes = orv_alloc<orv_int>((size_t)w->block_count);
  w->block_psd_order = orv_alloc<orv_int>((size_t)w->block_count);
  if (!w->block_sizes || !w->block_psd_order) {
    _orv_finish_cone(w);
    return nullptr;
  }
  orv_int b = 0;
  w->block_sizes[b++] = cone->z + cone->l + cone->bsize;
  for (orv_int i = 0; i < cone->qsize; ++i) w->block_sizes[b++] = cone->q[i];
  for (orv_int i = 0; i < cone->ssize; ++i) {
    w->block_psd_order[b] = cone->s[i];
    w->block_sizes[b++] = cone->s[i] * (cone->s[i] + 1) / 2;
  }
  for (orv_int i = 0; i < cone->cssize; ++i) w->block_sizes[b++] = cone->cs[i] * cone->cs[i];
  for (orv_int i = 0; i < cone->ep + cone->ed + cone->psize; ++i) w->block_sizes[b++] = 3;

  w->y_copy = orv_alloc<orv_float>((size_t)m);
  if (!w->y_copy) {
    _orv_finish_cone(w);
    return nullptr;
  }
  if (cone->bsize >= 2) {
    w->box_inv_w = orv_alloc<orv_float>((size_t)(cone->bsize - 1));
    w->box_w_of = orv_alloc<orv_float>((size_t)(cone->bsize - 1));
    if (!w->box_inv_w || !w->box_w_of) {
      _orv_finish_cone(w);
      return nullptr;
    }
  }

  /* root-search starts carried from one projection to the next */
  const orv_int exp_count = cone->ep + cone->ed;
  if (exp_count > 0 || cone->psize > 0) {
    w->exp_roots = orv_alloc<orv_float>((size_t)(exp_count > 0 ? exp_count : 1));
    w->power_heights = orv_alloc<orv_float>((size_t)(cone->psize > 0 ? cone->psize : 1));
    if (!w->exp_roots || !w->power_heights) {
      _orv_finish_cone(w);
      return nullptr;
    }
    for (orv_int i = 0; i < exp_count; ++i) w->exp_roots[i] = NAN;
    for (orv_int i = 0; i < cone->psize; ++i) w->power_heights[i] = NAN;
  }

  if (has_semidefinite(cone) && init_psd_schedule(w, cone) != 0) {
    _orv_finish_cone(w);
    return nullptr;
  }
  return w;
}

orv_int _orv_cone_history_len(const OrvConeWork *w) {
  const OrvCone *k = w->cone;
  orv_int len = 1;
  if (w->psd_positive) len += k->ssize + k->cssize;
  if (w->exp_roots) len += k->ep + k->ed;
  if (w->power_heights) len += k->psize;
  return len;
}

/* In one order: t, the eigenvalue counts (at most a block's order, exact as
 * doubles), the exponential roots, the power heights. */
void _orv_cone_history_save(const OrvConeWork *w, orv_float *buf) {
  const OrvCone *k = w->cone;
  *buf++ = w->box_t;
  for (orv_int i = 0; w->psd_positive && i < k->ssize + k->cssize; ++i)
    *buf++ = (orv_float)w->psd_positive[i];
  for (orv_int i = 0; w->exp_roots && i < k->ep + k->ed; ++i) *buf++ = w->exp_roots[i];
  for (orv_int i = 0; w->power_heights && i < k->psize; ++i) *buf++ = w->power_heights[i];
}

void _orv_cone_history_restore(OrvConeWork *w, const orv_float *buf) {
  const OrvCone *k = w->cone;
  w->box_t = *buf++;
  for (orv_int i = 0; w->psd_positive && i < k->ssize + k->cssize; ++i)
    w->psd_positive[i] = (orv_int)*buf++;
  for (orv_int i = 0; w->exp_roots && i < k->ep + k->ed; ++i) w->exp_roots[i] = *buf++;
  for (orv_int i = 0; w->power_heights && i < k->psize; ++i) w->power_heights[i] = *buf++;
}

void _orv_cone_history_reset(OrvConeWork *w) {
  const OrvCone *k = w->cone;
  w->box_t = 1.0;
  for (orv_int i = 0; w->psd_positive && i < k->ssize + k->cssize; ++i) w->psd_positive[i] = -1;
  for (orv_int i = 0; w->exp_roots && i < k->ep + k->ed; ++i) w->exp_roots[i] = NAN;
  for (orv_int i = 0; w->power_heights && i < k->psize; ++i) w->power_heights[i] = NAN;
}

void _orv_finish_cone(OrvConeWork *w) {
  if (!w) return;
  if (w->psd_work) {
    for (orv_int g = 0; g < w->psd_group_count; ++g) {
      OrvPsdWork *ws = &w->psd_work[g];
      orv_free(ws->mat);
      orv_free(ws->eigvec);
      orv_free(ws->eigval);
      orv_free(ws->work);
      orv_free(ws->scal);
      orv_free(ws->cmat);
      orv_free(ws->ceigvec);
      orv_free(ws->cwork);
      orv_free(ws->isuppz);
      orv_free(ws->iwork);
    }
    orv_free(w->psd_work);
  }
  orv_free(w->psd_order);
  orv_free(w->psd_group_start);
  orv_free(w->psd_offset);
  orv_free(w->psd_positive);
  orv_free(w->block_sizes);
  orv_free(w->block_psd_order);
  orv_free(w->box_inv_w);
  orv_free(w->box_w_of);
  orv_free(w->exp_roots);
  orv_free(w->power_heights);
  orv_free(w->y_copy);
  orv_free(w);
}
