/* Cone description helpers, the projection workspace and the dual-cone
 * projection used by the iteration. */
#ifndef ORV_CONES_H
#define ORV_CONES_H

#include "kernels/blas.h"
#include "orv.h"

struct OrvNormalization;

/* Box bounds of this magnitude in the caller's description mean "no bound". */
constexpr orv_float _orv_box_infinity = 1e15;

/* One eigen-decomposition workspace (all LAPACK integers 32-bit). */
struct OrvPsdWork {
  orv_float *mat;        /* b x b */
  orv_float *eigvec;     /* b x b */
  orv_float *eigval;     /* a */
  orv_float *work;       /* lwork; also the complex solver's real workspace */
  orv_float *scal;       /* a */
  orv_complex *cmat;     /* c x c */
  orv_complex *ceigvec;  /* c x c */
  orv_complex *cwork;    /* lcwork */
  blas_int *isuppz;      /* 2a */
  blas_int *iwork;       /* liwork */
  blas_int lwork;
  blas_int lcwork;
  blas_int liwork;
};

struct OrvConeWork {
  OrvCone *cone;            /* borrowed: the solver's private copy */
  orv_int *block_sizes;     /* block_count entries */
  orv_int block_count;      /* 1 + qsize + ssize + cssize + ep + ed + psize */
  orv_int *block_psd_order; /* order s[i] for real semidefinite blocks, else 0 */
  orv_int bounds_scaled;    /* box bounds rescaled by the first projection */
  orv_float *y_copy;        /* m */
  orv_int m;
  orv_float box_t;          /* warm start of the box scale t */
  orv_float *box_inv_w;     /* bsize - 1, absent when bsize < 2 */
  orv_float *box_w_of;      /* the weights box_inv_w inverts (bsize - 1) */
  orv_int box_w_known;      /* box_w_of holds weights (0 before the first) */
  OrvPsdWork *psd_work;     /* psd_group_count entries */
  orv_int psd_group_count;
  orv_int psd_total_len;
  orv_int *psd_order;       /* ssize + cssize */
  orv_int *psd_group_start; /* psd_group_count + 1 */
  orv_int *psd_offset;      /* ssize + cssize */
  orv_int *psd_positive;    /* ssize + cssize: each block's count of positive
                               eigenvalues at its last projection, -1 before */
  orv_float *exp_roots;     /* ep + ed: each block's last root-search
                               parameter, NaN before the first */
  orv_float *power_heights; /* psize: each block's last relative height */
};

/* Total row count of a description. */
orv_int get_full_cone_dims(const OrvCone *k);

/* The cone checks in their fixed order against m rows.  On the first failure
 * prints its message and "cone validation error\n" and returns -1; else 0. */
int _orv_validate_cone(const OrvCone *k, orv_int m);

/* 1 on success, 0 on a failed allocation (dst then holds a partial copy that
 * _orv_free_cone_arrays releases). */
int _orv_deep_copy_cone(OrvCone *dst, const OrvCone *src);
/* Releases bu, bl, q, s, cs and p of a copy (not the record); null-safe. */
void _orv_free_cone_arrays(OrvCone *k);

/* Appends the banner's cone text at buf + *len (buf null: only counts). */
void format_cone_header(const OrvCone *k, char *buf, orv_int *len);
/* Newly allocated header text, or null. */
char *_orv_get_cone_header(const OrvCone *k);

/* What a projection carries to the next (the box's t, each semidefinite
 * block's eigenvalue count, each exponential and power block's root-search
 * start): its length in values, and copies to and from such a buffer, so
 * that a stretch of the iteration can be undone exactly. */
orv_int _orv_cone_history_len(const OrvConeWork *w);
void _orv_cone_history_save(const OrvConeWork *w, orv_float *buf);
void _orv_cone_history_restore(OrvConeWork *w, const orv_float *buf);
/* The history as a newly set-up workspace has it (no search starts yet). */
void _orv_cone_history_reset(OrvConeWork *w);

/* Builds the projection workspace for the solver's copy of the cone. */
OrvConeWork *_orv_init_cone(OrvCone *cone, orv_int m);
void _orv_finish_cone(OrvConeWork *w);

/* Projects y (m entries, in place) onto the dual cone in the metric of
 * diag(r) (r null: unit weights).  0, or -1 when a semidefinite
 * eigen-decomposition failed. */
orv_int project_dual_weighted(orv_float *y, OrvConeWork *w, const OrvNormalization *norm,
                              const orv_float *r);

#endif
