/* Holding the BLAS library to one thread: while the semidefinite projections
 * run, during each acceleration step, and through the set-up and solves of
 * problems too small for a team to pay (see the linear system).
 *
 * The eigen-decompositions of the blocks (orders up to a few hundred) run
 * faster on one BLAS thread than on a team: at order 50 one thread took 235
 * us and fifteen 446 us, at order 200 4.1 ms against 5.1 ms, since a team
 * forked inside each of the many level-2 calls of the tridiagonal reduction
 * mostly waits.  Blocks projected concurrently must not each fork a team
 * either.  One thread also makes every block's result independent of the
 * library's thread count: with a team, even an order-3 block came out
 * differently in its last bits.
 *
 * The count is process-wide, so all holders share one hold: the first to
 * enter saves and lowers it, the last to leave restores it.  A team window
 * gives a team back for one large call inside a hold (a factorisation, a
 * product over a dense copy of A): as many threads as the call asks for, at
 * most the saved count. */
#include <mutex>

#include "kernels/blas.h"

namespace {
std::mutex g_mutex;
int g_holders = 0;
int g_windows = 0; /* team windows open inside the holds */
int g_window_threads = 1; /* the team of the outermost open window */
int g_saved_threads = 1;

bool have_controls() { return openblas_get_num_threads && openblas_set_num_threads; }
}  // namespace

void _orv_hold_serial_blas(void) {
  if (!have_controls()) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_holders++ == 0) {
    g_saved_threads = openblas_get_num_threads();
    if (g_saved_threads != 1 && g_windows == 0) openblas_set_num_threads(1);
  }
}

void _orv_release_serial_blas(void) {
  if (!have_controls()) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_holders > 0 && --g_holders == 0 && g_saved_threads != 1)
    openblas_set_num_threads(g_saved_threads);
}

void _orv_open_blas_team(int threads) {
  if (!have_controls()) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_windows++ == 0 && g_holders > 0 && g_saved_threads != 1) {
    g_window_threads = threads < g_saved_threads ? threads : g_saved_threads;
    openblas_set_num_threads(g_window_threads);
  }
}

void _orv_close_blas_team(void) {
  if (!have_controls()) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_windows > 0 && --g_windows == 0 && g_holders > 0 && g_saved_threads != 1)
    openblas_set_num_threads(1);
}

int _orv_blas_team_limit(void) {
  if (!have_controls()) return 0;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_windows > 0) return g_window_threads;
  return g_holders > 0 ? g_saved_threads : openblas_get_num_threads();
}
