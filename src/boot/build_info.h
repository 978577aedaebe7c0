#pragma once
// The banner's build line, "  Build: #N DATE, COMPILER-VERSION", without a
// line end. Generated when the program is built (mk/build_line.sh): the
// number is the count of commits in the tree's history, the date that of
// the last commit (or SOURCE_DATE_EPOCH), so one tree always gives the
// same bytes.

extern const char build_line[];
