/* Cone description: validation, row count, banner text, deep copy, and the
 * projection workspace built from it. */
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "check.h"
#include "cones/cones.h"
#include "platform/platform.h"
#include "test_platform.h"

namespace {

const double inf = INFINITY;
// NaN compares false with every number, so a range test such as p < -1 || p > 1 would let it
// through. The NaN cases below check that bounds and power parameters are tested for it
// explicitly.
const double nan_value = NAN;

/* A description whose arrays live in vectors; an empty vector stays absent
 * unless a count says otherwise. */
struct Desc {
  // The counts are set separately from the vectors, so a test can pair a positive count with an
  // absent array, or a zero count with a present one. Nothing here keeps the two in step.
  orv_int z = 0, l = 0, bsize = 0, qsize = 0, ssize = 0, cssize = 0, ep = 0, ed = 0, psize = 0;
  std::vector<double> bl, bu, p;
  std::vector<orv_int> q, s, cs;
  // Returns a view, not a copy: the pointers lead into this object's vectors. The Desc must
  // outlive the returned cone, and growing, clearing or reassigning a vector afterwards means
  // cone() has to be called again. Overwriting an element in place keeps the pointers valid and is
  // visible through them.
  OrvCone cone() {
    OrvCone k;
    std::memset(&k, 0, sizeof k);
    k.z = z;
    k.l = l;
    k.bsize = bsize;
    k.qsize = qsize;
    k.ssize = ssize;
    k.cssize = cssize;
    k.ep = ep;
    k.ed = ed;
    k.psize = psize;
    k.bl = bl.empty() ? nullptr : bl.data();
    k.bu = bu.empty() ? nullptr : bu.data();
    k.p = p.empty() ? nullptr : p.data();
    k.q = q.empty() ? nullptr : q.data();
    k.s = s.empty() ? nullptr : s.data();
    k.cs = cs.empty() ? nullptr : cs.data();
    return k;
  }
};

/* One of every kind: 1 + 2 + 3 + (3 + 0 + 2) + (6 + 1) + 4 + 3 * (1 + 2 + 1)
 * = 34 rows. */
Desc mixed_desc() {
  // The box has three rows but only two bound pairs, because its first row is the scale entry and
  // has no bounds. The zero-length entry in q is deliberate input: it must be accepted and still
  // counted as a cone of its own.
  Desc d;
  d.z = 1;
  d.l = 2;
  d.bsize = 3;
  d.bl = {-1.0, -inf};
  d.bu = {2.0, 0.5};
  d.qsize = 3;
  d.q = {3, 0, 2};
  d.ssize = 2;
  d.s = {3, 1};
  d.cssize = 1;
  d.cs = {2};
  d.ep = 1;
  d.ed = 2;
  d.psize = 1;
  d.p = {-0.25};
  return d;
}
const orv_int mixed_rows = 34;

// Runs the validator with output captured, so that a test can compare the status and the exact
// text of the same call. The status comes back through the pointer because the return value
// carries the text.
std::string validate_output(OrvCone *k, orv_int m, int *status) {
  test_platform::start_capture();
  *status = _orv_validate_cone(k, m);
  return test_platform::stop_capture();
}

// Checks the row count on the mixed description, on an empty one, and close to the top of the
// 64-bit range.
void test_row_count() {
  Desc d = mixed_desc();
  OrvCone k = d.cone();
  CHECK(get_full_cone_dims(&k) == mixed_rows);
  Desc empty;
  OrvCone e = empty.cone();
  CHECK(get_full_cone_dims(&e) == 0);
  /* The largest orders whose row counts still fit are counted exactly. */
  Desc big;
  big.ssize = 2;
  // For order n = 2^32 - 1 the count n(n+1)/2 is (2^32 - 1) * 2^31 = 2^63 - 2^31, which fits a
  // signed 64-bit integer, while n(n+1) does not. The even factor therefore has to be halved
  // before multiplying. The second cone, of order 2, adds the 3.
  big.s = {4294967295, 2};
  OrvCone b = big.cone();
  CHECK(get_full_cone_dims(&b) == 4294967295LL * 2147483648LL + 3);
}

// Each case damages a fresh valid description and expects one specific message. Where two faults
// are planted, the message shows which check runs first, so reordering the checks in the validator
// fails these cases. Most cases pass m = 0, which would not match the rows either; getting the
// field message shows that fields are checked before the row count.
void test_validation_rejects() {
  struct Case {
    const char *name;
    std::function<void(Desc &)> spoil;
    orv_int m;
    const char *message;
  };
  const Case cases[] = {
      {"negative z wins over negative l", [](Desc &d) { d.z = -1; d.l = -1; }, 0,
       "free cone dimension error\n"},
      {"negative l wins over negative bsize", [](Desc &d) { d.l = -2; d.bsize = -1; }, 0,
       "lp cone dimension error\n"},
      {"negative bsize", [](Desc &d) { d.bsize = -1; d.qsize = -1; }, 0,
       "box cone dimension error\n"},
      {"lower bounds absent", [](Desc &d) { d.bl.clear(); d.bu = {nan_value, 1.0}; }, 0,
       "box cone bounds missing\n"},
      {"upper bounds absent", [](Desc &d) { d.bu.clear(); }, 0, "box cone bounds missing\n"},
      {"NaN upper bound", [](Desc &d) { d.bu = {2.0, nan_value}; }, 0,
       "box cone bounds cannot be NaN\n"},
      {"NaN at index 0 before a crossed pair at 1",
       [](Desc &d) { d.bl = {nan_value, 5.0}; d.bu = {1.0, 1.0}; }, 0,
       "box cone bounds cannot be NaN\n"},
      {"lower bound +inf even with upper +inf", [](Desc &d) { d.bl = {inf, 0.0}; d.bu = {inf, 1.0}; },
       0, "box cone bounds use invalid infinity direction\n"},
      {"upper bound -inf", [](Desc &d) { d.bl = {-inf, -inf}; d.bu = {0.0, -inf}; }, 0,
       "box cone bounds use invalid infinity direction\n"},
      {"crossed pair at 1 before NaN at 3",
       [](Desc &d) {
         // A bsize of 5 calls for four bound pairs, indices 0 to 3. The pair at index 1 is crossed
         // (2.0 > 1.0) and the NaN sits at index 3. Expecting the crossed message means that the
         // pairs are examined index by index, not with a NaN pass over the whole array first.
         d.bsize = 5;
         d.bl = {0.0, 2.0, 0.0, nan_value};
         d.bu = {1.0, 1.0, 1.0, 1.0};
       },
       0, "infeasible: box lower bound larger than upper bound\n"},
      {"negative qsize", [](Desc &d) { d.qsize = -1; d.ssize = -1; }, 0, "soc cone dimension error\n"},
      {"soc array absent", [](Desc &d) { d.q.clear(); }, 0, "soc cone array missing\n"},
      {"negative soc length", [](Desc &d) { d.q = {3, -1, 2}; d.ssize = -1; }, 0,
       "soc cone dimension error\n"},
      {"negative ssize", [](Desc &d) { d.ssize = -1; d.cssize = -1; }, 0, "sd cone dimension error\n"},
      {"sd array absent", [](Desc &d) { d.s.clear(); }, 0, "sd cone array missing\n"},
      {"negative sd order", [](Desc &d) { d.s = {3, -2}; }, 0, "sd cone dimension error\n"},
      {"negative cssize", [](Desc &d) { d.cssize = -1; d.ed = -1; }, 0,
       "complex psd cone dimension error\n"},
      {"complex array absent", [](Desc &d) { d.cs.clear(); }, 0, "complex psd cone array missing\n"},
      {"negative complex order", [](Desc &d) { d.cs = {-1}; }, 0, "complex psd cone dimension error\n"},
      {"negative ed checked before negative ep", [](Desc &d) { d.ed = -1; d.ep = -1; }, 0,
       "ed cone dimension error\n"},
      {"negative ep", [](Desc &d) { d.ep = -3; d.psize = -1; }, 0, "ep cone dimension error\n"},
      {"negative psize", [](Desc &d) { d.psize = -1; }, 0, "power cone dimension error\n"},
      {"power array absent", [](Desc &d) { d.p.clear(); }, 0, "power cone array missing\n"},
      {"power parameter just above 1", [](Desc &d) { d.p = {1.0 + 1e-12}; }, 0,
       "power cone error, values must be finite and in [-1,1]\n"},
      {"power parameter below -1", [](Desc &d) { d.psize = 2; d.p = {0.5, -1.5}; }, 0,
       "power cone error, values must be finite and in [-1,1]\n"},
      {"power parameter infinite", [](Desc &d) { d.p = {inf}; }, 0,
       "power cone error, values must be finite and in [-1,1]\n"},
      {"power parameter NaN", [](Desc &d) { d.p = {nan_value}; }, 0,
       "power cone error, values must be finite and in [-1,1]\n"},
      {"row count one short", [](Desc &) {}, mixed_rows + 1,
       "Error: Cone dims 34 != rows in A 35\n"},
      {"row count one over", [](Desc &) {}, mixed_rows - 1,
       "Error: Cone dims 34 != rows in A 33\n"},
      /* Totals that do not fit 64 bits must not wrap around to m: blocks
       * longer than the vector would pass. */
      {"soc lengths whose sum wraps to m",
       [](Desc &d) {
         // Starting again from an empty description leaves the soc lengths as the only
         // contribution to the total.
         d = Desc();
         d.qsize = 4;
         // The sum is 4 * 2^62 + 3 = 2^64 + 3, which reduces to 3 modulo 2^64, exactly the m
         // passed. The expected text shows the total held at the largest 64-bit value, 2^63 - 1,
         // instead.
         d.q = {orv_int(1) << 62, orv_int(1) << 62, orv_int(1) << 62, (orv_int(1) << 62) + 3};
       },
       3, "Error: Cone dims 9223372036854775807 != rows in A 3\n"},
      {"sd order whose row count wraps to m",
       [](Desc &d) {
         d = Desc();
         d.ssize = 1;
         // With n = 2^33 the count n(n+1)/2 is 2^32 * (2^33 + 1) = 2^65 + 2^32, which reduces to
         // 2^32 modulo 2^64. That is the m of this case, so plain wrapping arithmetic would accept
         // it.
         d.s = {orv_int(1) << 33};
       },
       orv_int(1) << 32, "Error: Cone dims 9223372036854775807 != rows in A 4294967296\n"},
      {"complex order whose square wraps",
       [](Desc &d) {
         d = Desc();
         d.cssize = 1;
         // The square of 2^32 is 2^64, which reduces to 0 and would match m = 0.
         d.cs = {orv_int(1) << 32};
       },
       0, "Error: Cone dims 9223372036854775807 != rows in A 0\n"},
      {"exponential count whose rows wrap",
       [](Desc &d) {
         d = Desc();
         // Three rows per cone give 3 * 2^62 + 3, more than 2^63 - 1, so the multiplication by
         // three must also stop at the limit.
         d.ep = (orv_int(1) << 62) + 1;
       },
       3, "Error: Cone dims 9223372036854775807 != rows in A 3\n"},
  };
  for (const Case &c : cases) {
    Desc d = mixed_desc();
    c.spoil(d);
    OrvCone k = d.cone();
    int status = 0;
    std::string out = validate_output(&k, c.m, &status);
    // The checks below do not say which table entry they belong to, so the case name is printed
    // first when either of them is going to fail. The validator is expected to print the specific
    // message followed by a general closing line.
    if (status == 0 || out != std::string(c.message) + "cone validation error\n")
      std::fprintf(stderr, "case: %s\n", c.name);
    CHECK(status != 0);
    CHECK_EQ_STR(out, std::string(c.message) + "cone validation error\n");
  }
}

// Counterpart of the rejection table: boundary values that must pass, with status 0 and no output
// at all. Each m is adjusted to the changed description, since a wrong row count would be
// rejected. For example, a second power parameter adds 3 rows, and reducing bsize from 3 to 1
// removes 2.
void test_validation_accepts() {
  struct Case {
    const char *name;
    std::function<void(Desc &)> adjust;
    orv_int m;
  };
  const Case cases[] = {
      {"mixed description", [](Desc &) {}, mixed_rows},
      {"unbounded box entry", [](Desc &d) { d.bl = {-inf, -inf}; d.bu = {inf, inf}; }, mixed_rows},
      {"equal bounds", [](Desc &d) { d.bl = {0.5, -2.0}; d.bu = {0.5, -2.0}; }, mixed_rows},
      {"power parameters at both ends",
       [](Desc &d) { d.psize = 2; d.p = {-1.0, 1.0}; }, mixed_rows + 3},
      {"zero-length soc, sd and complex cones",
       [](Desc &d) { d.q = {0, 0, 0}; d.s = {0, 0}; d.cs = {0}; }, mixed_rows - 5 - 7 - 4},
      {"box of the scale entry only, no bounds",
       [](Desc &d) { d.bsize = 1; d.bl.clear(); d.bu.clear(); }, mixed_rows - 2},
      {"empty description", [](Desc &d) { d = Desc(); }, 0},
  };
  for (const Case &c : cases) {
    Desc d = mixed_desc();
    c.adjust(d);
    OrvCone k = d.cone();
    int status = -1;
    std::string out = validate_output(&k, c.m, &status);
    if (status != 0 || !out.empty()) std::fprintf(stderr, "case: %s\n", c.name);
    CHECK(status == 0);
    CHECK_EQ_STR(out, "");
  }
}

// Builds the banner and hands it back as a string. The caller of _orv_get_cone_header owns the
// returned text, so it is copied before being released. A null result becomes an empty string,
// which also fails the comparisons in test_header, as none of them expects empty text.
std::string header_of(Desc &d) {
  OrvCone k = d.cone();
  char *text = _orv_get_cone_header(&k);
  CHECK(text != nullptr);
  std::string out = text ? text : "";
  orv_free(text);
  return out;
}

// The banner reports rows, not cone counts, as its "vars": the two dual exponential cones of the
// mixed description appear as 6. Kinds with no rows get no line, so an empty description leaves
// just the prefix.
void test_header() {
  Desc d = mixed_desc();
  CHECK_EQ_STR(header_of(d),
               "cones: \t  z: primal zero / dual free vars: 1\n"
               "\t  l: linear vars: 2\n"
               "\t  b: box cone vars: 3\n"
               "\t  q: soc vars: 5, qsize: 3\n"
               "\t  s: psd vars: 7, ssize: 2\n"
               "\t  cs: complex psd vars: 4, cssize: 1\n"
               "\t  e: exp vars: 3, dual exp vars: 6\n"
               "\t  p: primal + dual power vars: 3\n");

  Desc only_z;
  only_z.z = 5;
  CHECK_EQ_STR(header_of(only_z), "cones: \t  z: primal zero / dual free vars: 5\n");

  /* Dual exponential cones alone still print the exponential line. */
  Desc only_ed;
  only_ed.ed = 2;
  only_ed.bsize = 1;
  CHECK_EQ_STR(header_of(only_ed),
               "cones: \t  b: box cone vars: 1\n\t  e: exp vars: 0, dual exp vars: 6\n");

  Desc none;
  CHECK_EQ_STR(header_of(none), "cones: ");

  /* Appending after existing text and counting agree. */
  OrvCone k = d.cone();
  // The position starts at 3 to stand for the text "ab:" already in the buffer. With a null buffer
  // the call only advances the position; the second call writes from the same start and must end
  // at the same place.
  orv_int counted = 3;
  format_cone_header(&k, nullptr, &counted);
  // The counted position excludes the terminating zero, hence the extra byte.
  std::vector<char> buf((size_t)counted + 1, '\0');
  std::memcpy(buf.data(), "ab:", 3);
  orv_int written = 3;
  format_cone_header(&k, buf.data(), &written);
  CHECK(written == counted);
  // Ten characters cover the 3 existing ones plus the 7 of "cones: ", showing that the new text
  // starts right behind the old without overwriting it.
  CHECK_EQ_STR(std::string(buf.data(), 10), "ab:cones: ");
  CHECK(std::strlen(buf.data()) == (size_t)counted);

  long live = test_platform::live_blocks();
  // The argument is the number of the allocation that fails, counted from 1, and 0 switches the
  // failure off again. It must be switched off before later code allocates.
  test_platform::fail_allocation_after(1);
  CHECK(_orv_get_cone_header(&k) == nullptr);
  test_platform::fail_allocation_after(0);
  CHECK(test_platform::live_blocks() == live);
}

void test_deep_copy() {
  long live = test_platform::live_blocks();
  Desc d = mixed_desc();
  OrvCone src = d.cone();
  OrvCone dst;
  // The destination is filled with junk so that the copy cannot depend on its earlier contents.
  // Any pointer the copy fails to set would stay junk and be passed on to _orv_free_cone_arrays.
  std::memset(&dst, 0xab, sizeof dst);
  size_t before = test_platform::allocations();
  CHECK(_orv_deep_copy_cone(&dst, &src) == 1);
  const size_t copy_allocations = test_platform::allocations() - before;
  // One allocation for each of the arrays bl, bu, q, s, cs and p. The failure loop at the end uses
  // this number as its bound, so it reaches every one of them.
  CHECK(copy_allocations == 6);
  CHECK(dst.z == 1 && dst.l == 2 && dst.bsize == 3 && dst.qsize == 3 && dst.ssize == 2 &&
        dst.cssize == 1 && dst.ep == 1 && dst.ed == 2 && dst.psize == 1);
  CHECK(dst.bl != src.bl && dst.bu != src.bu && dst.q != src.q && dst.s != src.s &&
        dst.cs != src.cs && dst.p != src.p);
  /* The copy does not follow later changes of the source. */
  d.bl[1] = 7.0;
  d.bu[0] = 8.0;
  d.q[2] = 9;
  d.s[0] = 10;
  d.cs[0] = 11;
  d.p[0] = 0.75;
  CHECK(dst.bl[0] == -1.0 && std::isinf(dst.bl[1]) && dst.bl[1] < 0);
  CHECK(dst.bu[0] == 2.0 && dst.bu[1] == 0.5);
  CHECK(dst.q[0] == 3 && dst.q[1] == 0 && dst.q[2] == 2);
  CHECK(dst.s[0] == 3 && dst.s[1] == 1 && dst.cs[0] == 2 && dst.p[0] == -0.25);
  CHECK(get_full_cone_dims(&dst) == mixed_rows);
  _orv_free_cone_arrays(&dst);
  CHECK(test_platform::live_blocks() == live);

  /* Arrays whose count is not positive are not copied, present or not; a
   * box of the scale entry alone keeps no bounds. */
  Desc sparse = mixed_desc();
  sparse.bsize = 1;
  sparse.qsize = 0;
  sparse.ssize = 0;
  sparse.cssize = 0;
  sparse.psize = 0;
  OrvCone sk = sparse.cone();
  CHECK(_orv_deep_copy_cone(&dst, &sk) == 1);
  CHECK(!dst.bl && !dst.bu && !dst.q && !dst.s && !dst.cs && !dst.p);
  CHECK(dst.bsize == 1 && dst.z == 1);
  _orv_free_cone_arrays(&dst);
  CHECK(test_platform::live_blocks() == live);

  /* A failure at any allocation reports 0 and leaves a partial copy that the
   * array release cleans up. */
  for (size_t fail = 1; fail <= copy_allocations; ++fail) {
    // Junk is restored before each attempt, because the release after a failed copy is only sound
    // if the copy has set every pointer, including those it never got as far as allocating.
    std::memset(&dst, 0xab, sizeof dst);
    test_platform::fail_allocation_after(fail);
    CHECK(_orv_deep_copy_cone(&dst, &src) == 0);
    test_platform::fail_allocation_after(0);
    _orv_free_cone_arrays(&dst);
    CHECK(test_platform::live_blocks() == live);
  }
  // Releasing a null description must be harmless.
  _orv_free_cone_arrays(nullptr);
}

/* Runs the real driver on a 3x3 and the complex one on a 2x2 matrix with the
 * workspace's buffers and lengths: both must succeed and give the known
 * spectra, which shows the set-up queries sized everything. */
void check_eigen_buffers(OrvPsdWork *ws) {
  // Range "A" asks for all eigenvalues, so vl, vu, il and iu are placeholders. A non-positive
  // abstol selects LAPACK's default tolerance. info starts at -1 so that only a driver that
  // actually sets it to 0 passes.
  blas_int n = 3, il = 0, iu = 0, found = 0, info = -1;
  double vl = 0, vu = 0, abstol = -1.0;
  /* [[2, 1, 0], [1, 2, 1], [0, 1, 2]]: eigenvalues 2 - sqrt2, 2, 2 + sqrt2. */
  const double a[9] = {2, 1, 0, 1, 2, 1, 0, 1, 2};
  // The driver overwrites its input matrix, so the constant is copied into the workspace buffer
  // first.
  std::memcpy(ws->mat, a, sizeof a);
  dsyevr_("V", "A", "L", &n, ws->mat, &n, &vl, &vu, &il, &iu, &abstol, &found, ws->eigval,
          ws->eigvec, &n, ws->isuppz, ws->work, &ws->lwork, ws->iwork, &ws->liwork, &info);
  CHECK(info == 0);
  CHECK_NEAR(ws->eigval[0], 2.0 - std::sqrt(2.0), 1e-12);
  CHECK_NEAR(ws->eigval[2], 2.0 + std::sqrt(2.0), 1e-12);

  /* [[1, -i], [i, 1]]: eigenvalues 0 and 2. */
  blas_int c = 2;
  // Storage is by column, so index 1 is the entry below the diagonal. Index 2, its conjugate above
  // the diagonal, is left unset because "L" makes the driver read the lower triangle only.
  ws->cmat[0] = 1.0;
  ws->cmat[1] = orv_complex(0.0, 1.0);
  ws->cmat[3] = 1.0;
  // The complex driver takes the real buffer work as its RWORK and shares iwork, eigval and isuppz
  // with the real driver. lwork and liwork must therefore satisfy both drivers, not just the last
  // one queried.
  zheevr_("V", "A", "L", &c, ws->cmat, &c, &vl, &vu, &il, &iu, &abstol, &found, ws->eigval,
          ws->ceigvec, &c, ws->isuppz, ws->cwork, &ws->lcwork, ws->work, &ws->lwork, ws->iwork,
          &ws->liwork, &info);
  CHECK(info == 0);
  CHECK_NEAR(ws->eigval[0], 0.0, 1e-12);
  CHECK_NEAR(ws->eigval[1], 2.0, 1e-12);
}

// Checks the block layout, the semidefinite schedule and the eigenvalue buffers for the mixed
// description, then repeats the set-up with each of its allocations failing in turn.
void test_init_mixed() {
  long live = test_platform::live_blocks();
  Desc d = mixed_desc();
  OrvCone k = d.cone();
  size_t before = test_platform::allocations();
  OrvConeWork *w = _orv_init_cone(&k, mixed_rows);
  const size_t init_allocations = test_platform::allocations() - before;
  CHECK(w != nullptr);
  if (!w) return;
  // The workspace keeps the caller's pointer instead of a copy, so the description has to stay
  // alive as long as the workspace does.
  CHECK(w->cone == &k && w->m == mixed_rows && w->bounds_scaled == 0 && w->box_t == 0.0);
  /* blocks: z + l + bsize, soc 3 0 2, sd 6 1, complex 4, exp 3 3 3, power 3 */
  const orv_int sizes[] = {6, 3, 0, 2, 6, 1, 4, 3, 3, 3, 3};
  // Only real semidefinite blocks carry a matrix order. The complex cone of order 2 is listed with
  // 0 and recognised here just by its 4 rows.
  const orv_int orders[] = {0, 0, 0, 0, 3, 1, 0, 0, 0, 0, 0};
  CHECK(w->block_count == 11);
  for (int i = 0; i < 11; ++i) {
    CHECK(w->block_sizes[i] == sizes[i]);
    CHECK(w->block_psd_order[i] == orders[i]);
  }
  CHECK(w->y_copy != nullptr && w->box_inv_w != nullptr);
  // The total covers real and complex semidefinite rows together: 6 + 1 + 4 = 11.
  CHECK(w->psd_group_count == 1 && w->psd_total_len == 11);
  // Group starts have one more entry than there are groups. The last is the end marker, so group 0
  // spans cones 0 up to but not including 3.
  CHECK(w->psd_group_start[0] == 0 && w->psd_group_start[1] == 3);
  // Offsets count from the start of the semidefinite rows, not from row 0, and run on from the
  // real cones into the complex one: 0, 0 + 6, 6 + 1.
  const orv_int offsets[] = {0, 6, 7};
  for (int i = 0; i < 3; ++i) {
    CHECK(w->psd_offset[i] == offsets[i]);
    // These entries are the positions 0, 1, 2, not matrix dimensions; those are in
    // block_psd_order.
    CHECK(w->psd_order[i] == i);
  }
  OrvPsdWork *ws = w->psd_work;
  CHECK(ws->mat && ws->eigvec && ws->cmat && ws->ceigvec && ws->eigval && ws->scal && ws->isuppz);
  CHECK(ws->lwork > 0 && ws->liwork > 0 && ws->lcwork > 0);
  CHECK(ws->work && ws->iwork && ws->cwork);
  check_eigen_buffers(ws);
  _orv_finish_cone(w);
  CHECK(test_platform::live_blocks() == live);

  /* Every allocation failure gives null and leaves nothing behind. */
  for (size_t fail = 1; fail <= init_allocations; ++fail) {
    test_platform::fail_allocation_after(fail);
    test_platform::start_capture();
    // Set-up must fail silently as well as cleanly, which is why its output is captured too.
    OrvConeWork *partial = _orv_init_cone(&k, mixed_rows);
    std::string out = test_platform::stop_capture();
    test_platform::fail_allocation_after(0);
    CHECK(partial == nullptr);
    CHECK_EQ_STR(out, "");
    // An unexpected success is released so that it does not also upset the block count checked
    // next.
    if (partial) _orv_finish_cone(partial);
    CHECK(test_platform::live_blocks() == live);
  }
}

// Without semidefinite cones the whole schedule and the eigenvalue workspace stay null, so code
// using them has to look at psd_group_count or the pointer first.
void test_init_without_semidefinite() {
  long live = test_platform::live_blocks();
  Desc d;
  d.z = 4;
  OrvCone k = d.cone();
  OrvConeWork *w = _orv_init_cone(&k, 4);
  CHECK(w != nullptr);
  if (!w) return;
  CHECK(w->block_count == 1 && w->block_sizes[0] == 4 && w->block_psd_order[0] == 0);
  CHECK(!w->psd_work && !w->psd_order && !w->psd_group_start && !w->psd_offset);
  CHECK(w->psd_group_count == 0 && w->psd_total_len == 0);
  CHECK(!w->box_inv_w);
  _orv_finish_cone(w);

  /* A count with its array absent does not create a schedule; a box of the
   * scale entry alone has no bound scratch. */
  Desc e;
  e.bsize = 1;
  // Both arrays are present but their counts are zero. The counts decide, so no semidefinite
  // workspace may appear.
  e.ssize = 0;
  e.cssize = 0;
  e.s = {2};
  e.cs = {2};
  OrvCone ke = e.cone();
  w = _orv_init_cone(&ke, 1);
  CHECK(w != nullptr);
  if (!w) return;
  CHECK(!w->psd_work && w->psd_group_count == 0 && !w->box_inv_w);
  CHECK(w->block_sizes[0] == 1);
  _orv_finish_cone(w);
  CHECK(test_platform::live_blocks() == live);
}

void test_init_single_kind_semidefinite() {
  long live = test_platform::live_blocks();
  /* Complex only: no real matrices, the real workspace is the complex
   * driver's RWORK. */
  Desc c;
  c.cssize = 2;
  c.cs = {3, 1};
  OrvCone kc = c.cone();
  OrvConeWork *w = _orv_init_cone(&kc, 10);
  CHECK(w != nullptr);
  if (!w) return;
  OrvPsdWork *ws = w->psd_work;
  CHECK(!ws->mat && !ws->eigvec && ws->cmat && ws->ceigvec);
  CHECK(ws->lwork > 0 && ws->work && ws->lcwork > 0 && ws->cwork);
  // Complex cones take n * n rows: 9 for order 3 and 1 for order 1, so the second begins at offset
  // 9.
  CHECK(w->psd_total_len == 10 && w->psd_offset[1] == 9);
  // The first complex cone is at index 1 although z, l and bsize are all zero: the leading block
  // keeps its place in the list even when it has no rows.
  CHECK(w->block_sizes[1] == 9 && w->block_sizes[2] == 1 && w->block_psd_order[1] == 0);
  /* A 3x3 Hermitian decomposition fits the buffers. */
  blas_int n = 3, il = 0, iu = 0, found = 0, info = -1;
  double vl = 0, vu = 0, abstol = -1.0;
  // The lower triangle is cleared first because only some of its entries are set below.
  for (int i = 0; i < 9; ++i) ws->cmat[i] = 0.0;
  ws->cmat[0] = 1.0;
  ws->cmat[4] = 2.0;
  ws->cmat[8] = 3.0;
  // This couples only the first two rows, whose eigenvalues are 1.5 plus and minus sqrt(0.5), both
  // below 3. The third diagonal entry stands alone, so the largest eigenvalue, last in ascending
  // order, is exactly 3.
  ws->cmat[1] = orv_complex(0.0, 0.5);
  zheevr_("V", "A", "L", &n, ws->cmat, &n, &vl, &vu, &il, &iu, &abstol, &found, ws->eigval,
          ws->ceigvec, &n, ws->isuppz, ws->cwork, &ws->lcwork, ws->work, &ws->lwork, ws->iwork,
          &ws->liwork, &info);
  CHECK(info == 0);
  CHECK_NEAR(ws->eigval[2], 3.0, 1e-12);
  _orv_finish_cone(w);

  /* Real only: no complex buffers at all. */
  Desc r;
  r.ssize = 1;
  // A real cone of order 4 has 4 * 5 / 2 = 10 rows, the m passed to the set-up.
  r.s = {4};
  OrvCone kr = r.cone();
  w = _orv_init_cone(&kr, 10);
  CHECK(w != nullptr);
  if (!w) return;
  ws = w->psd_work;
  CHECK(ws->mat && ws->eigvec && !ws->cmat && !ws->ceigvec && !ws->cwork);
  CHECK(ws->lcwork == 0 && ws->lwork > 0 && ws->liwork > 0);
  CHECK(w->psd_total_len == 10 && w->block_psd_order[1] == 4);
  _orv_finish_cone(w);
  CHECK(test_platform::live_blocks() == live);
}

}  // namespace

// The tests share the allocation counters and the failure switch of test_platform, so any test
// that arms a failure has to disarm it before the next one runs.
int main() {
  test_row_count();
  test_validation_rejects();
  test_validation_accepts();
  test_header();
  test_deep_copy();
  test_init_mixed();
  test_init_without_semidefinite();
  test_init_single_kind_semidefinite();
  return check::finish("test_cones");
}
