/* The raw problem data file, read back byte by byte with an independent
 * reader of its layout, the writers' failure messages, and the CSV log row
 * checked column by column against norms recomputed from a hand-built
 * workspace. */
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "check.h"
#include "core/work.h"
#include "diagnostics/diagnostics.h"
#include "test_platform.h"

/* The CSV unit is linked here without the solver core, so the solve timer's
 * reading comes from this scripted clock: every call reports clock_ms. */
static double clock_ms = 0.0;
// The definition stays outside the unnamed namespace because the CSV unit links against this
// symbol, which therefore needs external linkage. Setting stop to start leaves the timer with a
// defined value without asking any real clock.
orv_float _orv_tocq(OrvTimer *t) {
  t->stop = t->start;
  return clock_ms;
}

namespace {

// The directory is made on the first call and remembered in the static string, so later calls
// return the same path and main can clean up through it. If mkdtemp fails, /tmp itself is used.
std::string temp_dir() {
  static std::string dir;
  if (dir.empty()) {
    // A writable array, not a pointer to a literal, because mkdtemp overwrites the trailing X
    // characters in place.
    char tmpl[] = "/tmp/orv_test_diagnostics_XXXXXX";
    char *d = mkdtemp(tmpl);
    dir = d ? d : "/tmp";
  }
  return dir;
}

// A file that cannot be opened gives the same empty vector as an empty file, so callers notice it
// only through their checks on size or contents.
std::vector<unsigned char> read_file(const std::string &path) {
  std::vector<unsigned char> bytes;
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) return bytes;
  // An int, because fgetc returns EOF outside the range of unsigned char; in a char variable a
  // 0xFF data byte could be taken for the end of the file.
  int ch;
  while ((ch = std::fgetc(f)) != EOF) bytes.push_back((unsigned char)ch);
  std::fclose(f);
  return bytes;
}

/* Sequential little-endian reader of the data file; `ok` drops to false on
 * reading past the end. */
struct Reader {
  // Held by reference, so the byte vector has to outlive the Reader.
  const std::vector<unsigned char> &buf;
  size_t pos = 0;
  bool ok = true;
  explicit Reader(const std::vector<unsigned char> &b) : buf(b) {}
  // Takes width bytes, at most 8, lowest byte first: the bytes 01 02 give 1 + 2 * 256 = 513. A
  // read that would pass the end returns 0, consumes the rest and clears ok, which nothing sets
  // again, so later nonzero-width reads fail too.
  uint64_t raw(size_t width) {
    if (pos + width > buf.size()) {
      ok = false;
      pos = buf.size();
      return 0;
    }
    uint64_t v = 0;
    // The cast comes before the shift because an unsigned char promotes to int, and shifting an
    // int by 32 or more bits is undefined.
    for (size_t k = 0; k < width; ++k) v |= (uint64_t)buf[pos + k] << (8 * k);
    pos += width;
    return v;
  }
  // Narrowing to 32 unsigned bits first lets bit 31 become the sign: ff ff ff ff reads as -1,
  // where the raw 64-bit value would be 4294967295.
  int32_t i32() { return (int32_t)(uint32_t)raw(4); }
  uint32_t u32() { return (uint32_t)raw(4); }
  int64_t i64() { return (int64_t)raw(8); }
  // The bit pattern is copied, not converted, so a value read back can be compared with the
  // written one by plain equality.
  double f64() {
    uint64_t bits = raw(8);
    double v;
    std::memcpy(&v, &bits, 8);
    return v;
  }
  // Testing ok in the loop ends it at the first read past the end, so a corrupt length cannot make
  // it run on. That failed read still appends one zero character.
  std::string text(size_t len) {
    std::string s;
    for (size_t k = 0; k < len && ok; ++k) s.push_back((char)raw(1));
    return s;
  }
  // Like text(), this stops at the first failed read, after appending its 0. A negative length
  // gives an empty vector.
  std::vector<int64_t> ints(int64_t len) {
    std::vector<int64_t> v;
    for (int64_t k = 0; k < len && ok; ++k) v.push_back(i64());
    return v;
  }
  std::vector<double> floats(int64_t len) {
    std::vector<double> v;
    for (int64_t k = 0; k < len && ok; ++k) v.push_back(f64());
    return v;
  }
};

/* A problem held in vectors, with the records that point into them. */
struct Problem {
  // These vectors own the numbers; the records below only point into them once link() has run.
  std::vector<double> ax, px, b, c, bl, bu, pw;
  std::vector<orv_int> ai, ap, pi, pp, q, s, cs;
  OrvMatrix A{}, P{};
  OrvData data{};
  OrvCone cone{};
  OrvSettings stgs{};
  std::string path;

  // Run this after the vectors and data.m, data.n are final, and again after any of them changes:
  // a vector that grows may move its storage, and the dimensions are copied into A and P here.
  void link(bool with_p) {
    A = OrvMatrix{ax.data(), ai.data(), ap.data(), data.m, data.n};
    P = OrvMatrix{px.data(), pi.data(), pp.data(), data.n, data.n};
    data.A = &A;
    // P's record is filled in either way; only this pointer tells the writer whether the problem
    // has a quadratic term.
    data.P = with_p ? &P : nullptr;
    data.b = b.data();
    data.c = c.data();
    // Empty vectors become explicit null pointers, since data() of an empty vector may or may not
    // be null. The array sizes below come from the vectors, whereas z, l, bsize, ep and ed are
    // left for the caller to set.
    cone.bl = bl.empty() ? nullptr : bl.data();
    cone.bu = bu.empty() ? nullptr : bu.data();
    cone.q = q.empty() ? nullptr : q.data();
    cone.qsize = (orv_int)q.size();
    cone.s = s.empty() ? nullptr : s.data();
    cone.ssize = (orv_int)s.size();
    cone.cs = cs.empty() ? nullptr : cs.data();
    cone.cssize = (orv_int)cs.size();
    cone.p = pw.empty() ? nullptr : pw.data();
    cone.psize = (orv_int)pw.size();
    stgs.write_data_filename = path.c_str();
  }
};

void default_settings(OrvSettings &s) {
  // Clearing first means that fields not listed below, such as warm_start, time_limit_secs and the
  // file names, start as zero or null.
  s = OrvSettings{};
  s.normalize = 1;
  s.scale = 0.1;
  s.adaptive_scale = 1;
  s.adaptive_diag_scale = 1;
  s.rho_x = 1e-6;
  s.max_iters = 100000;
  s.eps_abs = 1e-4;
  s.eps_rel = 1e-4;
  s.eps_infeas = 1e-7;
  s.alpha = 1.5;
  s.verbose = 1;
  s.acceleration_lookback = 10;
  s.acceleration_interval = 5;
  s.acceleration_type_1 = 1;
  s.acceleration_regularization = 1e-8;
  s.acceleration_relaxation = 1.0;
}

/* m = 2, n = 1, no P, two zero-cone rows, A = [1; 2]. */
Problem small_problem(const std::string &path) {
  Problem p;
  p.data.m = 2;
  p.data.n = 1;
  p.ax = {1.0, 2.0};
  p.ai = {0, 1};
  // Column pointers: the single column owns entries 0 up to, but not including, 2.
  p.ap = {0, 2};
  p.b = {3.0, 4.0};
  p.c = {-1.0};
  p.cone.z = 2;
  default_settings(p.stgs);
  p.path = path;
  p.link(false);
  return p;
}

/* Every kind of cone: zero 1, nonnegative 2, box of 3 (two bounds), second-
 * order 3 and 2, real semidefinite of order 2 (3 rows), complex of order 2
 * (4 rows), one primal and one dual exponential, two power cones: 30 rows. */
Problem full_problem(const std::string &path, bool with_p) {
  Problem p;
  p.data.m = 30;
  p.data.n = 4;
  // The fixed seed makes each call draw the same numbers, so the variants with and without P share
  // A, b and c.
  std::mt19937 gen(3);
  std::normal_distribution<double> g;
  std::uniform_real_distribution<double> u(0.0, 1.0);
  p.ap.push_back(0);
  for (orv_int j = 0; j < p.data.n; ++j) {
    for (orv_int i = 0; i < p.data.m; ++i) {
      if (u(gen) < 0.4) {
        p.ax.push_back(g(gen));
        p.ai.push_back(i);
      }
    }
    p.ap.push_back((orv_int)p.ax.size());
  }
  // P is drawn even when with_p is false; skipping it would shift the generator and change b and
  // c. Only the upper triangle is stored, with every diagonal entry present and at least 2.
  p.pp.push_back(0);
  for (orv_int j = 0; j < p.data.n; ++j) {
    for (orv_int i = 0; i <= j; ++i) {
      if (i == j || u(gen) < 0.5) {
        p.px.push_back(i == j ? 2.0 + u(gen) : g(gen));
        p.pi.push_back(i);
      }
    }
    p.pp.push_back((orv_int)p.px.size());
  }
  for (orv_int i = 0; i < p.data.m; ++i) p.b.push_back(g(gen));
  for (orv_int j = 0; j < p.data.n; ++j) p.c.push_back(g(gen));
  // The rows add up to data.m: 1 + 2 + 3 + (3 + 2) + 3 + 4 + 3 + 3 + 2 * 3 = 30. The box counts
  // its scale entry, so bsize 3 goes with two lower and two upper bounds.
  p.cone.z = 1;
  p.cone.l = 2;
  p.cone.bsize = 3;
  p.bl = {-1.5, -2.5};
  p.bu = {1.25, 3.75};
  p.q = {3, 2};
  p.s = {2};
  p.cs = {2};
  p.cone.ep = 1;
  p.cone.ed = 1;
  p.pw = {0.3, -0.5};
  default_settings(p.stgs);
  // Every setting from here on differs from default_settings(), so a field that is dropped,
  // swapped or replaced by its default shows up in the comparison.
  p.stgs.normalize = 0;
  p.stgs.scale = 0.37;
  p.stgs.adaptive_scale = 0;
  p.stgs.adaptive_diag_scale = 0;
  p.stgs.rho_x = 1e-3;
  p.stgs.max_iters = 1234;
  p.stgs.eps_abs = 1e-5;
  p.stgs.eps_rel = 2e-6;
  p.stgs.eps_infeas = 3e-8;
  p.stgs.alpha = 1.8;
  p.stgs.time_limit_secs = 12.5;
  p.stgs.verbose = 0;
  // Set to 1 on purpose: the file must hold 0 in this place regardless.
  p.stgs.warm_start = 1;
  p.stgs.acceleration_lookback = -7;
  p.stgs.acceleration_interval = 9;
  p.stgs.acceleration_type_1 = 0;
  p.stgs.acceleration_regularization = 1e-6;
  p.stgs.acceleration_relaxation = 0.9;
  // The file has no item for this name, so setting it must change neither the contents nor the
  // size.
  p.stgs.log_csv_filename = "never_written.csv";
  p.path = path;
  p.link(with_p);
  return p;
}

// A matrix is stored as m, n, the n + 1 column pointers, the values and then the row indices,
// which is 8 * (2 + n + 1 + 2 * nnz) bytes. For the 2 x 1 matrix with two entries that is 8 * 8 =
// 64. The nonzero count is taken from M, not from the file.
void check_matrix(Reader &r, const OrvMatrix &M) {
  CHECK(r.i64() == M.m);
  CHECK(r.i64() == M.n);
  std::vector<int64_t> p = r.ints(M.n + 1);
  CHECK(p == std::vector<int64_t>(M.p, M.p + M.n + 1));
  orv_int nnz = M.p[M.n];
  CHECK(r.floats(nnz) == std::vector<double>(M.x, M.x + nnz));
  CHECK(r.ints(nnz) == std::vector<int64_t>(M.i, M.i + nnz));
}

/* Reads the whole file and compares every item with the problem written. */
void check_file_contents(const std::vector<unsigned char> &bytes, const Problem &pb) {
  // The sequence of reads below is the file layout. Each read moves the position on, so adding,
  // removing or reordering one shifts everything after it.
  Reader r(bytes);
  const OrvCone &k = pb.cone;
  const OrvSettings &s = pb.stgs;
  CHECK(r.i32() == 8);
  CHECK(r.i32() == 8);
  // The version text is preceded by its length and has no terminating zero; the next item starts
  // right after its last character.
  uint32_t len = r.u32();
  CHECK(len == strlen(ORV_VERSION));
  CHECK_EQ_STR(r.text(len), ORV_VERSION);

  CHECK(r.i64() == k.z);
  CHECK(r.i64() == k.l);
  CHECK(r.i64() == k.bsize);
  // The bound count is derived, not stored: bsize 3 gives 2, while 0 and 1 both give 0 and the two
  // reads below consume nothing.
  orv_int nb = k.bsize >= 2 ? k.bsize - 1 : 0;
  CHECK(r.floats(nb) == pb.bl);
  CHECK(r.floats(nb) == pb.bu);
  CHECK(r.i64() == k.qsize);
  CHECK(r.ints(k.qsize) == std::vector<int64_t>(pb.q.begin(), pb.q.end()));
  CHECK(r.i64() == k.ssize);
  CHECK(r.ints(k.ssize) == std::vector<int64_t>(pb.s.begin(), pb.s.end()));
  CHECK(r.i64() == k.ep);
  CHECK(r.i64() == k.ed);
  CHECK(r.i64() == k.psize);
  CHECK(r.floats(k.psize) == pb.pw);

  CHECK(r.i64() == pb.data.m);
  CHECK(r.i64() == pb.data.n);
  CHECK(r.floats(pb.data.m) == pb.b);
  CHECK(r.floats(pb.data.n) == pb.c);
  check_matrix(r, *pb.data.A);
  int64_t has_p = r.i64();
  CHECK(has_p == (pb.data.P ? 1 : 0));
  // Both conditions are needed: if the file's flag were wrong, testing it alone could dereference
  // a null P.
  if (has_p == 1 && pb.data.P) check_matrix(r, *pb.data.P);

  CHECK(r.i64() == s.normalize);
  CHECK(r.f64() == s.scale);
  CHECK(r.f64() == s.rho_x);
  CHECK(r.i64() == s.max_iters);
  CHECK(r.f64() == s.eps_abs);
  CHECK(r.f64() == s.eps_rel);
  CHECK(r.f64() == s.eps_infeas);
  CHECK(r.f64() == s.alpha);
  CHECK(r.i64() == s.verbose);
  CHECK(r.i64() == 0); /* warm start, whatever the caller's flag */
  CHECK(r.i64() == s.acceleration_lookback);
  CHECK(r.i64() == s.acceleration_interval);
  CHECK(r.i64() == s.acceleration_type_1);
  CHECK(r.f64() == s.acceleration_regularization);
  CHECK(r.f64() == s.acceleration_relaxation);
  CHECK(r.i64() == s.adaptive_scale);

  // The complex cone sizes, the time limit and adaptive_diag_scale are not among the cone and
  // settings items above; they come after this four-character tag and a 32-bit number.
  CHECK_EQ_STR(r.text(4), "EORV");
  CHECK(r.i32() == 2);
  CHECK(r.i64() == k.cssize);
  CHECK(r.ints(k.cssize) == std::vector<int64_t>(pb.cs.begin(), pb.cs.end()));
  for (int reserved = 0; reserved < 4; ++reserved) CHECK(r.i64() == 0);
  CHECK(r.f64() == s.time_limit_secs);
  CHECK(r.i64() == s.adaptive_diag_scale);
  // Checked after all reads because a read past the end returns 0, which would match the items
  // whose expected value is 0.
  CHECK(r.ok);
  CHECK(r.pos == bytes.size()); /* nothing follows the last item */
}

/* A box size of 1 (the scale entry alone) has no bounds: null bound arrays
 * are fine and the file keeps its size. */
void test_small_file_is_385_bytes() {
  for (orv_int bsize : {0, 1}) {
    std::string path = temp_dir() + "/small.bin";
    Problem pb = small_problem(path);
    // Can be changed after the problem is linked, because link() neither reads nor copies bsize.
    pb.cone.bsize = bsize;
    test_platform::start_capture();
    _orv_write_data(&pb.data, &pb.cone, &pb.stgs);
    CHECK_EQ_STR(test_platform::stop_capture(), "");
    std::vector<unsigned char> bytes = read_file(path);
    // The sum is 17 for the header (three 32-bit integers and a 5-character version), 64 for the
    // cone, 40 for m, n, b and c, 64 for A, 8 for the P flag, 128 for 16 settings, 8 for the tag
    // and its number, and 56 for the seven items after them: 385.
    CHECK(bytes.size() == 385);
    check_file_contents(bytes, pb);
  }
}

void test_full_problem_round_trip() {
  for (bool with_p : {true, false}) {
    std::string path = temp_dir() + (with_p ? "/full_p.bin" : "/full.bin");
    Problem pb = full_problem(path, with_p);
    test_platform::start_capture();
    _orv_write_data(&pb.data, &pb.cone, &pb.stgs);
    CHECK_EQ_STR(test_platform::stop_capture(), "");
    std::vector<unsigned char> first = read_file(path);
    check_file_contents(first, pb);
    /* nothing time- or address-dependent: a second write is byte-identical */
    _orv_write_data(&pb.data, &pb.cone, &pb.stgs);
    // Equality with the first write also shows that the file is replaced and not appended to.
    CHECK(read_file(path) == first);
    orv_int nnz_a = pb.ap.back(), nnz_p = pb.pp.back();
    // The terms follow the layout: header, cone, dimensions with b and c, A, the P flag, P if
    // present, 16 settings, the tag with its number, and the closing items. Without P this comes
    // to 705 + 16 * nnz_a bytes; P adds 56 + 16 * nnz_p.
    size_t expect = 17 + 8 * (3 + 2 * 2 + 1 + 2 + 1 + 1 + 2 + 1 + 2) + 8 * (2 + 30 + 4) +
                    8 * (2 + 5 + 2 * nnz_a) + 8 + (with_p ? 8 * (2 + 5 + 2 * nnz_p) : 0) +
                    128 + 8 + 8 * (1 + 1 + 4 + 2);
    CHECK(first.size() == expect);
  }
}

void test_file_failures() {
  /* unopenable path: one message, no file */
  std::string bad = temp_dir() + "/no_such_dir/out.bin";
  Problem pb = small_problem(bad);
  test_platform::start_capture();
  _orv_write_data(&pb.data, &pb.cone, &pb.stgs);
  CHECK_EQ_STR(test_platform::stop_capture(), "Error: could not open " + bad + " for writing\n");
  struct stat st;
  // A failing stat shows that nothing was created at the path.
  CHECK(stat(bad.c_str(), &st) != 0);

  /* a full device: the buffered small file fails only when it is closed */
  Problem full_dev = small_problem("/dev/full");
  test_platform::start_capture();
  _orv_write_data(&full_dev.data, &full_dev.cone, &full_dev.stgs);
  CHECK_EQ_STR(test_platform::stop_capture(), "Error: failed writing ORV data to /dev/full\n");

  /* a problem larger than the stream buffer fails at an array write, which
   * names the counts, and then the file-level message follows */
  Problem big = small_problem("/dev/full");
  // Only b is enlarged, to 32000 bytes. A keeps its two entries, which is enough because b comes
  // before A in the file and the write already fails there. The second link() is required, since
  // assign() moves b and A's row count is a copy of data.m.
  big.data.m = 4000;
  big.b.assign(4000, 1.0);
  big.link(false);
  test_platform::start_capture();
  _orv_write_data(&big.data, &big.cone, &big.stgs);
  std::string out = test_platform::stop_capture();
  // A prefix test that leaves the number actually written open, because it depends on how the C
  // library buffers the stream.
  CHECK(out.rfind("Error: fwrite expected 4000 items, wrote ", 0) == 0);
  const std::string tail = "Error: failed writing ORV data to /dev/full\n";
  // The size comparison comes first so that the unsigned subtraction in the offset cannot wrap
  // around when the output is shorter than the tail.
  CHECK(out.size() > tail.size() && out.compare(out.size() - tail.size(), tail.size(), tail) == 0);
}

void test_low_level_writers() {
  FILE *f = std::tmpfile();
  CHECK(f != nullptr);
  if (!f) return;
  double v[3] = {1, 2, 3};
  orv_int iv[2] = {4, 5};
  // The writer call is an argument, so it runs before this body and its message lands in the
  // capture that is already open. The body closes that capture, checks it and opens the next one,
  // which is why a start_capture precedes the first run and a stop_capture follows the last.
  auto run = [&](int got, const char *expect_msg, int expect_result) {
    std::string out = test_platform::stop_capture();
    CHECK(got == expect_result);
    CHECK_EQ_STR(out, expect_msg);
    test_platform::start_capture();
  };
  test_platform::start_capture();
  run(write_float_array(v, -1, f), "Error: cannot write negative array length -1\n", -1);
  run(write_int_array(iv, -3, f), "Error: cannot write negative array length -3\n", -1);
  // A null array is accepted when the length is 0, whereas the same pointer with a positive length
  // is refused below.
  run(write_float_array(nullptr, 0, f), "", 0);
  run(write_int_array(nullptr, 0, f), "", 0);
  run(write_float_array(nullptr, 2, f), "Error: fwrite passed NULL data for 2 items\n", -1);
  run(write_int_array(nullptr, 5, f), "Error: fwrite passed NULL data for 5 items\n", -1);
  run(checked_fwrite(nullptr, f), "Error: fwrite passed NULL data for 1 items\n", -1);
  CHECK(std::ftell(f) == 0); /* none of the failures wrote anything */
  run(write_float_array(v, 3, f), "", 0);
  run(write_int_array(iv, 2, f), "", 0);
  run(checked_fwrite(&v[1], f), "", 0);
  // 3 floats, 2 integers and 1 float at 8 bytes each: 24 + 16 + 8 = 48.
  CHECK(std::ftell(f) == 48);

  // With one column the nonzero count is the last pointer, bad_p[1] = -2. The unchanged file
  // position below shows that the count is checked before even the dimensions are written.
  orv_int bad_p[2] = {0, -2};
  OrvMatrix neg{v, iv, bad_p, 1, 1};
  long before = std::ftell(f);
  run(write_amatrix(&neg, f), "Error: matrix has negative nonzero count -2\n", -1);
  CHECK(std::ftell(f) == before);
  test_platform::stop_capture();
  std::fclose(f);

  /* unbuffered writes to a full device: every short write names its counts */
  FILE *full = std::fopen("/dev/full", "wb");
  CHECK(full != nullptr);
  if (!full) return;
  // Must come before any other operation on the stream. Without a buffer each write reaches the
  // device at once and fails there, not at the close, so the counts in the messages are exact.
  std::setvbuf(full, nullptr, _IONBF, 0);
  test_platform::start_capture();
  run(write_float_array(v, 3, full), "Error: fwrite expected 3 items, wrote 0\n", -1);
  run(write_int_array(iv, 2, full), "Error: fwrite expected 2 items, wrote 0\n", -1);
  run(checked_fwrite(v, full), "Error: fwrite expected 1 items, wrote 0\n", -1);
  orv_int p_ok[2] = {0, 2};
  OrvMatrix ok{v, iv, p_ok, 2, 1};
  // The message speaks of 1 item because the matrix starts with a single number, and the writer
  // stops at that first failure.
  run(write_amatrix(&ok, full), "Error: fwrite expected 1 items, wrote 0\n", -1);
  test_platform::stop_capture();
  std::fclose(full);
}

/* ---- CSV log ---- */

const char *const trailing_columns[] = {"spectral_Newton_iter", "plain_Newton_success",
                                        "res_dual_spectral", "res_pri_spectral",
                                        "comp_spectral"};

// Each Vec takes its values from the shared generator and advances it, so vectors built one after
// another hold different numbers.
struct Vec : std::vector<double> {
  Vec(size_t len, std::mt19937 &gen) {
    std::normal_distribution<double> g;
    for (size_t k = 0; k < len; ++k) push_back(g(gen) * 3.0);
  }
};

// An empty vector gives 0, and fmax passes over a nan operand.
double max_abs(const std::vector<double> &v) {
  double mx = 0.0;
  for (double x : v) mx = std::fmax(mx, std::fabs(x));
  return mx;
}
double nrm2(const std::vector<double> &v) {
  double s = 0.0;
  for (double x : v) s += x * x;
  return std::sqrt(s);
}
// Walks the length of a, so b must be at least as long.
std::vector<double> diff(const std::vector<double> &a, const std::vector<double> &b) {
  std::vector<double> d;
  for (size_t k = 0; k < a.size(); ++k) d.push_back(a[k] - b[k]);
  return d;
}

/* The arrays and records of one residual record. */
struct ResStore {
  // Members are initialised in this order, which is therefore the order of the random draws. The
  // ax and ax_s arrays have m entries; px, aty and px_aty_ctau have n.
  Vec ax, ax_s, px, aty, ax_s_btau, px_aty_ctau;
  OrvResiduals r{};
  ResStore(size_t m, size_t n, std::mt19937 &gen)
      : ax(m, gen), ax_s(m, gen), px(n, gen), aty(n, gen), ax_s_btau(m, gen),
        px_aty_ctau(n, gen) {
    std::normal_distribution<double> g;
    double *scalars[] = {&r.xt_p_x, &r.xt_p_x_tau, &r.ctx,     &r.ctx_tau,  &r.bty,
                         &r.bty_tau, &r.pobj,      &r.dobj,    &r.gap,      &r.tau,
                         &r.kap,     &r.res_pri,   &r.res_dual, &r.res_infeas,
                         &r.res_unbdd_p, &r.res_unbdd_a};
    // Each scalar gets its own random value, so two swapped columns would disagree with the
    // expected row.
    for (double *s : scalars) *s = g(gen);
    r.res_unbdd_p = NAN; /* certificates not applicable print as nan */
    // The record borrows the vectors' storage: a copied ResStore would still point into the one it
    // was copied from.
    r.ax = ax.data();
    r.ax_s = ax_s.data();
    r.px = px.data();
    r.aty = aty.data();
    r.ax_s_btau = ax_s_btau.data();
    r.px_aty_ctau = px_aty_ctau.data();
  }
};

struct SolStore {
  Vec x, y, s;
  OrvSolution sol{};
  // x has n entries, y and s have m; the record lists them in the order x, y, s.
  SolStore(size_t m, size_t n, std::mt19937 &gen) : x(n, gen), y(m, gen), s(m, gen) {
    sol = OrvSolution{x.data(), y.data(), s.data()};
  }
};

/* A zero-filled workspace with the fields the log reads; m > 16 and n < 16
 * so both ways of taking a largest entry are used. */
struct CsvFixture {
  // l counts the m + n entries and one more for tau, which sits last: 18 + 3 + 1 = 22.
  static constexpr size_t m = 18, n = 3, l = m + n + 1;
  // Has to stay declared ahead of the stores and vectors below, because members are initialised in
  // declaration order and those draw from it.
  std::mt19937 gen{17};
  OrvData data{};
  OrvSettings stgs{};
  ResStore res{m, n, gen}, res_n{m, n, gen};
  SolStore sol{m, n, gen}, sol_n{m, n, gen};
  Vec u{l, gen}, ut{l, gen}, v{l, gen}, v_prev{l, gen}, b_user{m, gen}, c_user{n, gen};
  OrvWork w{};
  explicit CsvFixture(bool normalized) {
    data.m = (orv_int)m;
    data.n = (orv_int)n;
    /* the tau entries differ most, so a norm that skips them shows */
    u[l - 1] = 100.0;
    // At the tau entry u and ut differ by 100 + 100 = 200, and v and v_prev by 50 + 60 = 110, far
    // above the other entries.
    ut[l - 1] = -100.0;
    v[l - 1] = 50.0;
    v_prev[l - 1] = -60.0;
    stgs.scale = 0.0625;
    w.data = &data;
    w.settings = &stgs;
    w.residuals = &res.r;
    // Without normalization both pointers name the same record, and likewise for the solutions;
    // expected() relies on this to tell the two cases apart.
    w.residuals_normalized = normalized ? &res_n.r : &res.r;
    w.sol = &sol.sol;
    w.sol_normalized = normalized ? &sol_n.sol : &sol.sol;
    w.u = u.data();
    w.ut = ut.data();
    w.v = v.data();
    w.v_prev = v_prev.data();
    w.b_user = b_user.data();
    w.c_user = c_user.data();
    w.aa_norm = 0.125;
    w.accepted_accel_steps = 11;
    w.rejected_accel_steps = 4;
  }

  /* Expected value of every logged column, computed from the vectors. */
  std::vector<std::pair<std::string, double>> expected(orv_int iter) const {
    const OrvResiduals &r = res.r;
    const OrvResiduals &rn = *w.residuals_normalized;
    // The workspace holds only raw pointers, so the store whose vectors lie behind the normalized
    // record is found by comparing addresses.
    const ResStore &sn = w.residuals_normalized == &res.r ? res : res_n;
    const SolStore &xn = w.sol_normalized == &sol.sol ? sol : sol_n;
    // The order of this list is the column order: check_row() pairs entry k with header name k and
    // field k, so a new column has to be inserted at its logged position. Integer columns are held
    // as doubles, and the time is the scripted clock converted from milliseconds to seconds.
    return {{"iter", (double)iter},
            {"res_pri", r.res_pri},
            {"res_dual", r.res_dual},
            {"gap", r.gap},
            {"x_nrm_inf", max_abs(sol.x)},
            {"y_nrm_inf", max_abs(sol.y)},
            {"s_nrm_inf", max_abs(sol.s)},
            {"x_nrm_2", nrm2(sol.x)},
            {"y_nrm_2", nrm2(sol.y)},
            {"s_nrm_2", nrm2(sol.s)},
            {"x_nrm_inf_normalized", max_abs(xn.x)},
            {"y_nrm_inf_normalized", max_abs(xn.y)},
            {"s_nrm_inf_normalized", max_abs(xn.s)},
            {"x_nrm_2_normalized", nrm2(xn.x)},
            {"y_nrm_2_normalized", nrm2(xn.y)},
            {"s_nrm_2_normalized", nrm2(xn.s)},
            {"ax_s_btau_nrm_inf", max_abs(res.ax_s_btau)},
            {"px_aty_ctau_nrm_inf", max_abs(res.px_aty_ctau)},
            {"ax_s_btau_nrm_2", nrm2(res.ax_s_btau)},
            {"px_aty_ctau_nrm_2", nrm2(res.px_aty_ctau)},
            {"res_infeas", r.res_infeas},
            {"res_unbdd_a", r.res_unbdd_a},
            {"res_unbdd_p", r.res_unbdd_p},
            {"pobj", r.pobj},
            {"dobj", r.dobj},
            {"tau", r.tau},
            {"kap", r.kap},
            {"res_pri_normalized", rn.res_pri},
            {"res_dual_normalized", rn.res_dual},
            {"gap_normalized", rn.gap},
            {"ax_s_btau_nrm_inf_normalized", max_abs(sn.ax_s_btau)},
            {"px_aty_ctau_nrm_inf_normalized", max_abs(sn.px_aty_ctau)},
            {"ax_s_btau_nrm_2_normalized", nrm2(sn.ax_s_btau)},
            {"px_aty_ctau_nrm_2_normalized", nrm2(sn.px_aty_ctau)},
            {"res_infeas_normalized", rn.res_infeas},
            {"res_unbdd_a_normalized", rn.res_unbdd_a},
            {"res_unbdd_p_normalized", rn.res_unbdd_p},
            {"pobj_normalized", rn.pobj},
            {"dobj_normalized", rn.dobj},
            {"tau_normalized", rn.tau},
            {"kap_normalized", rn.kap},
            {"ax_nrm_inf", max_abs(res.ax)},
            {"ax_s_nrm_inf", max_abs(res.ax_s)},
            {"px_nrm_inf", max_abs(res.px)},
            {"aty_nrm_inf", max_abs(res.aty)},
            {"xt_p_x", r.xt_p_x},
            {"xt_p_x_tau", r.xt_p_x_tau},
            {"ctx", r.ctx},
            {"ctx_tau", r.ctx_tau},
            {"bty", r.bty},
            {"bty_tau", r.bty_tau},
            {"b_nrm_inf", max_abs(b_user)},
            {"c_nrm_inf", max_abs(c_user)},
            {"scale", stgs.scale},
            {"diff_u_ut_nrm_2", nrm2(diff(u, ut))},
            {"diff_v_v_prev_nrm_2", nrm2(diff(v, v_prev))},
            {"diff_u_ut_nrm_inf", max_abs(diff(u, ut))},
            {"diff_v_v_prev_nrm_inf", max_abs(diff(v, v_prev))},
            {"aa_norm", w.aa_norm},
            {"accepted_accel_steps", (double)w.accepted_accel_steps},
            {"rejected_accel_steps", (double)w.rejected_accel_steps},
            {"time", clock_ms / 1000.0}};
  }
};

// A line with n commas gives n + 1 fields: "a,b," splits into "a", "b" and an empty string. Rows
// and header both end in a comma, hence the extra empty field in their counts.
std::vector<std::string> split_fields(const std::string &line) {
  std::vector<std::string> out;
  size_t start = 0, comma;
  while ((comma = line.find(',', start)) != std::string::npos) {
    out.push_back(line.substr(start, comma - start));
    start = comma + 1;
  }
  out.push_back(line.substr(start)); /* text after the last comma */
  return out;
}

// Text after the last newline is not returned as a line, but the check at the end then fails.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  size_t start = 0, nl;
  while ((nl = text.find('\n', start)) != std::string::npos) {
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  CHECK(start == text.size()); /* every line ends with a newline */
  return out;
}

// The file is opened afresh for each call, so the text holds only this call's lines. It must be
// closed before it is read back, or buffered rows could be missing, and the pointer is then
// cleared so that the fixture does not keep a closed stream.
std::string log_rows(CsvFixture &fx, const std::vector<orv_int> &iters) {
  std::string path = temp_dir() + "/log.csv";
  fx.w.csv_file = std::fopen(path.c_str(), "w");
  CHECK(fx.w.csv_file != nullptr);
  OrvTimer t{};
  for (orv_int it : iters) _orv_log_data_to_csv(&fx.w, it, &t);
  std::fclose(fx.w.csv_file);
  fx.w.csv_file = nullptr;
  std::vector<unsigned char> bytes = read_file(path);
  return std::string(bytes.begin(), bytes.end());
}

// These three are compared as exact decimal text; every other column has to be in the 16-digit
// exponent form.
bool is_integer_column(const std::string &name) {
  return name == "iter" || name == "accepted_accel_steps" || name == "rejected_accel_steps";
}

void check_row(const std::string &line, const CsvFixture &fx, orv_int iter,
               const std::vector<std::string> &header) {
  std::vector<std::string> f = split_fields(line);
  CHECK(f.size() == 63);          /* 62 values, each closed by a comma */
  CHECK(!f.empty() && f.back().empty());
  auto expect = fx.expected(iter);
  CHECK(expect.size() == 62);
  // Bounded by both lengths, so a short row fails the count check above without indexing past its
  // end.
  for (size_t k = 0; k < expect.size() && k < f.size(); ++k) {
    const std::string &name = expect[k].first;
    CHECK(k < header.size() && header[k] == name);
    if (is_integer_column(name)) {
      CHECK(f[k] == std::to_string((long)expect[k].second));
    } else {
      /* "%.16e": sign, one digit, point, 16 digits, exponent; or nan/inf */
      const std::string &s = f[k];
      size_t e = s.find('e');
      bool special = s == "nan" || s == "-nan" || s == "inf" || s == "-inf";
      size_t point = s.find('.');
      // For 0.125 the text is 1.2500000000000000e-01: the point is at index 1 and the e at 18, and
      // 18 - 1 - 1 = 16 digits. A minus sign moves both by one and leaves the difference alone.
      CHECK(special || (e != std::string::npos && point != std::string::npos &&
                        e - point - 1 == 16));
      double got = std::strtod(s.c_str(), nullptr);
      // Only prints which column is off; the check below records the failure. The comparison has
      // to accept nan against nan, because res_unbdd_p is nan in the fixture.
      if (!check::near(got, expect[k].second, 1e-14))
        std::fprintf(stderr, "  column %s: %s vs %.17g\n", name.c_str(), s.c_str(),
                     expect[k].second);
      CHECK_NEAR(got, expect[k].second, 1e-14);
    }
  }
}

void test_csv_header_and_rows() {
  CsvFixture fx(true);
  clock_ms = 2468.5;
  // Three logged iterations must give four lines, so the header is written once and not before
  // each row.
  std::string text = log_rows(fx, {0, 1, 7});
  std::vector<std::string> lines = lines_of(text);
  CHECK(lines.size() == 4);
  if (lines.size() != 4) return;
  CHECK(lines[0].size() + 1 == 963);
  std::vector<std::string> header = split_fields(lines[0]);
  CHECK(header.size() == 68 && header.back().empty()); /* 67 names, each closed by a comma */
  // The header has 67 names but a row only 62 values, so these five names start at index 62 and
  // have no value beneath them.
  for (size_t k = 0; k < 5 && 62 + k < header.size(); ++k)
    CHECK(header[62 + k] == trailing_columns[k]);
  check_row(lines[1], fx, 0, header);
  check_row(lines[2], fx, 1, header);
  check_row(lines[3], fx, 7, header);
  // The first column is the iteration number that was passed in, not a count of rows, which would
  // be 2 here.
  CHECK(lines[3].rfind("7,", 0) == 0);
}

void test_csv_without_normalization() {
  CsvFixture fx(false);
  clock_ms = 0.25;
  std::string text = log_rows(fx, {0});
  std::vector<std::string> lines = lines_of(text);
  CHECK(lines.size() == 2);
  if (lines.size() != 2) return;
  std::vector<std::string> header = split_fields(lines[0]);
  std::vector<std::string> row = split_fields(lines[1]);
  check_row(lines[1], fx, 0, header);
  std::map<std::string, std::string> by_name;
  for (size_t k = 0; k < row.size() && k < header.size(); ++k) by_name[header[k]] = row[k];
  int twins = 0;
  for (const auto &kv : by_name) {
    const std::string suffix = "_normalized";
    const std::string &name = kv.first;
    // The strict comparison keeps the subtraction in the next condition from wrapping around for
    // short names, and leaves out a name that is nothing but the suffix.
    if (name.size() > suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      std::string twin = name.substr(0, name.size() - suffix.size());
      CHECK(by_name.count(twin) == 1);
      // Compared as text, so the nan in res_unbdd_p matches its twin, which a numeric comparison
      // would not allow.
      CHECK_EQ_STR(kv.second, by_name[twin]);
      ++twins;
    }
  }
  // Six solution norms, three residuals, four residual vector norms, three certificates and four
  // of pobj, dobj, tau and kap make 20. The count also keeps the loop from passing without having
  // found any pair.
  CHECK(twins == 20);
}

void test_csv_closed_log_writes_nothing() {
  CsvFixture fx(true);
  fx.w.csv_file = nullptr;
  OrvTimer t{};
  _orv_log_data_to_csv(&fx.w, 0, &t); /* must not touch anything */
  CHECK(fx.w.csv_file == nullptr);
}

}  // namespace

int main() {
  test_small_file_is_385_bytes();
  test_full_problem_round_trip();
  test_file_failures();
  test_low_level_writers();
  test_csv_header_and_rows();
  test_csv_without_normalization();
  test_csv_closed_log_writes_nothing();
  // rmdir removes only an empty directory, so each file the tests create in it has to be listed
  // here and deleted first.
  for (const char *name : {"/small.bin", "/full_p.bin", "/full.bin", "/log.csv"})
    std::remove((temp_dir() + name).c_str());
  rmdir(temp_dir().c_str());
  return check::finish("test_diagnostics");
}
