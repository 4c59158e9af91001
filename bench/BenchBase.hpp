#pragma once
// The revision whose interface the benchmarks are built against. 0: the tree they lie in, whose
// interface they call as it stands, so that a change there fails their build instead of timing
// something else. A before/after comparison copies the benchmarks into a worktree of an earlier
// revision and names that revision here, in the copy (-DCORVANE_BENCH_BASE=0x68e6f92 works too); a
// benchmark whose calls differ there knows the revisions it can build against (#if
// CORVANE_BENCH_BASE == ...) and fails to build against any other. Such a build says so on its
// first line (Bench::PrintBase).
#ifndef CORVANE_BENCH_BASE
#define CORVANE_BENCH_BASE 0
#endif
