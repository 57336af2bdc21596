/* The per-iteration CSV log: one row per iteration with residuals in both
 * spaces, iterate norms, objectives, certificates, step sizes, acceleration
 * counters and the elapsed solve time. */
#include <cmath>
#include <cstdio>

#include "core/work.h"
#include "diagnostics/diagnostics.h"
#include "kernels/blas.h"
#include "kernels/kernels.h"

/* 67 names; the last five (spectral projection statistics) never receive a
 * value, so every row is shorter than the header. */
static const char csv_header[] =
    "iter,res_pri,res_dual,gap,x_nrm_inf,y_nrm_inf,s_nrm_inf,x_nrm_2,y_nrm_2,s_nrm_2,"
    "x_nrm_inf_normalized,y_nrm_inf_normalized,s_nrm_inf_normalized,x_nrm_2_normalized,"
    "y_nrm_2_normalized,s_nrm_2_normalized,ax_s_btau_nrm_inf,px_aty_ctau_nrm_inf,"
    "ax_s_btau_nrm_2,px_aty_ctau_nrm_2,res_infeas,res_unbdd_a,res_unbdd_p,pobj,dobj,tau,"
    "kap,res_pri_normalized,res_dual_normalized,gap_normalized,"
    "ax_s_btau_nrm_inf_normalized,px_aty_ctau_nrm_inf_normalized,"
    "ax_s_btau_nrm_2_normalized,px_aty_ctau_nrm_2_normalized,res_infeas_normalized,"
    "res_unbdd_a_normalized,res_unbdd_p_normalized,pobj_normalized,dobj_normalized,"
    "tau_normalized,kap_normalized,ax_nrm_inf,ax_s_nrm_inf,px_nrm_inf,aty_nrm_inf,xt_p_x,"
    "xt_p_x_tau,ctx,ctx_tau,bty,bty_tau,b_nrm_inf,c_nrm_inf,scale,diff_u_ut_nrm_2,"
    "diff_v_v_prev_nrm_2,diff_u_ut_nrm_inf,diff_v_v_prev_nrm_inf,aa_norm,"
    "accepted_accel_steps,rejected_accel_steps,time,spectral_Newton_iter,"
    "plain_Newton_success,res_dual_spectral,res_pri_spectral,comp_spectral,\n";

/* ||a - b||_2 and ||a - b||_inf over len entries, without a scratch vector. */
static orv_float diff_nrm_2(const orv_float *a, const orv_float *b, orv_int len) {
  orv_float sum = 0.0;
  for (orv_int i = 0; i < len; ++i) {
    orv_float d = a[i] - b[i];
    sum += d * d;
  }
  return std::sqrt(sum);
}

static orv_float diff_nrm_inf(const orv_float *a, const orv_float *b, orv_int len) {
  orv_float mx = 0.0;
  for (orv_int i = 0; i < len; ++i) {
    orv_float d = std::fabs(a[i] - b[i]);
    if (d > mx) mx = d;
  }
  return mx;
}

static void put_int(FILE *f, orv_int v) { fprintf(f, "%li,", (long)v); }
static void put_float(FILE *f, orv_float v) { fprintf(f, "%.16e,", v); }

/* Norms of one solution record: inf-norms of x, y, s, then 2-norms. */
static void put_solution_norms(FILE *f, const OrvSolution *sol, orv_int m, orv_int n) {
  put_float(f, _orv_norm_inf(sol->x, n));
  put_float(f, _orv_norm_inf(sol->y, m));
  put_float(f, _orv_norm_inf(sol->s, m));
  put_float(f, orv_nrm2(n, sol->x));
  put_float(f, orv_nrm2(m, sol->y));
  put_float(f, orv_nrm2(m, sol->s));
}

/* The residual block shared by both spaces, from ||A x + s - tau b|| to kappa
 * (the primal, dual and gap columns come first and are written apart). */
static void put_residual_block(FILE *f, const OrvResiduals *r, orv_int m, orv_int n) {
  put_float(f, _orv_norm_inf(r->ax_s_btau, m));
  put_float(f, _orv_norm_inf(r->px_aty_ctau, n));
  put_float(f, orv_nrm2(m, r->ax_s_btau));
  put_float(f, orv_nrm2(n, r->px_aty_ctau));
  put_float(f, r->res_infeas);
  put_float(f, r->res_unbdd_a);
  put_float(f, r->res_unbdd_p);
  put_float(f, r->pobj);
  put_float(f, r->dobj);
  put_float(f, r->tau);
  put_float(f, r->kap);
}

void _orv_log_data_to_csv(OrvWork *w, orv_int iter, OrvTimer *t) {
  FILE *f = w->csv_file;
  if (!f) return;
  orv_int m = w->data->m, n = w->data->n, l = n + m + 1;
  const OrvResiduals *r = w->residuals, *rn = w->residuals_normalized;

  if (iter == 0) fputs(csv_header, f);

  put_int(f, iter);
  put_float(f, r->res_pri);
  put_float(f, r->res_dual);
  put_float(f, r->gap);
  put_solution_norms(f, w->sol, m, n);
  put_solution_norms(f, w->sol_normalized, m, n);
  put_residual_block(f, r, m, n);

  put_float(f, rn->res_pri);
  put_float(f, rn->res_dual);
  put_float(f, rn->gap);
  put_residual_block(f, rn, m, n);

  put_float(f, _orv_norm_inf(r->ax, m));
  put_float(f, _orv_norm_inf(r->ax_s, m));
  put_float(f, _orv_norm_inf(r->px, n));
  put_float(f, _orv_norm_inf(r->aty, n));
  put_float(f, r->xt_p_x);
  put_float(f, r->xt_p_x_tau);
  put_float(f, r->ctx);
  put_float(f, r->ctx_tau);
  put_float(f, r->bty);
  put_float(f, r->bty_tau);
  put_float(f, _orv_norm_inf(w->b_user, m));
  put_float(f, _orv_norm_inf(w->c_user, n));
  put_float(f, w->settings->scale);

  put_float(f, diff_nrm_2(w->u, w->ut, l));
  put_float(f, diff_nrm_2(w->v, w->v_prev, l));
  put_float(f, diff_nrm_inf(w->u, w->ut, l));
  put_float(f, diff_nrm_inf(w->v, w->v_prev, l));
  put_float(f, w->aa_norm);
  put_int(f, w->accepted_accel_steps);
  put_int(f, w->rejected_accel_steps);
  put_float(f, _orv_tocq(t) / 1e3);
  fputc('\n', f);
}
