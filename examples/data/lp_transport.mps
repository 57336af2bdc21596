* Transportation LP: two plants ship to three markets at least their demand.
* Plant 1 ships between 12 and 20 units (a ranged row), plant 2 at most 30;
* the route p1-m2 carries at most 15 and the route p2-m3 between 2 and 12.
* Optimal value: 480 (also found by SciPy's HiGHS on the same data)
NAME transport
ROWS
 N  cost
 L  plant1
 L  plant2
 G  market1
 G  market2
 G  market3
COLUMNS
    p1m1  cost  8   plant1  1
    p1m1  market1  1
    p1m2  cost  6   plant1  1
    p1m2  market2  1
    p1m3  cost  10  plant1  1
    p1m3  market3  1
    p2m1  cost  9   plant2  1
    p2m1  market1  1
    p2m2  cost  12  plant2  1
    p2m2  market2  1
    p2m3  cost  13  plant2  1
    p2m3  market3  1
RHS
    rhs  plant1  20  plant2  30
    rhs  market1  10  market2  25
    rhs  market3  15
RANGES
    rng  plant1  8
BOUNDS
 UP bnd p1m2 15
 LO bnd p2m3 2
 UP bnd p2m3 12
ENDATA
