// The A* centerline search (AstarSearch) replayed from the final costs of its
// nodes, worked out beforehand.
//
// The search takes nodes off its open list in order of key (cost plus the
// slice's heuristic) and, among equal keys, in order of their last (re)entry.
// A node's cost only falls while it waits, to the least cost through its
// parents that are taken off before it. So once those least costs are known,
// the search's order follows from entering each node once, with its final key,
// when the first parent that gives that cost is taken off. The costs a node
// held before only matter if one of them could have come first; the replay
// checks that none could.
//
// The least costs come from a dynamic programme over the slices, confined to
// the candidates: the nodes whose key is within the cost of one good path
// (the best path within a corridor around the best path on a grid of 2 x 2
// pixel blocks). The search takes off no key above the cost of its own path,
// which is at most that. Nodes then leave about in the order of their keys:
// the candidates, sorted once, leave group by group of equal keys, each
// group in order of entry, which follows from the removal of the parent
// that entered each node. A node's key is nearly always above that parent's,
// so the parent has left before the sorted order reaches the node. The
// few others (a key not above the parent's, or two parents that give the
// same least cost) wait under their parents, and a small open list takes
// the nodes entered after their place in the sorted order has passed.
//
// Where a check fails, run() gives nothing and the caller searches as
// before; otherwise the replay gives the search's path, number of removals
// and reported removals exactly.
#pragma once

#include "HOGCompute.h"
#include "NodeIndex.h"
#include "Progress.h"
#include "StepWindow.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace zevra {

class AstarReplay {
public:
    // A removal of the search that it reports: its number, the entries left
    // in the open list after it, the node (slice, column, row) and its cost.
    struct Removal {
        size_t iter, left;
        int z, x, y;
        float g;
    };
    struct Outcome {
        HOGCompute::VecPoint path; // one point (x = column, y = row) per slice
        size_t removals = 0;
        std::vector<Removal> reported; // removals 0, 10000, 20000, ...
    };

    // The search's setting: `nz` slices of `ny` rows and `nx` columns of
    // finite responses from `resp` on, the step window, the heuristic per
    // slice, the largest response in size, and the penalty per step code in
    // double and, when every one is a float, in float (else empty). All must
    // outlive the replay.
    AstarReplay(const float* resp, int nz, int ny, int nx, const StepWindow& win,
                const std::vector<float>& h, double largestResponse,
                const std::vector<double>& penalty, const std::vector<float>& floatPenalty);

    // The search's outcome, or nothing where the replay cannot vouch for it.
    // `progress` is told each time a further slice is first taken off.
    // After an outcome, the replay's large arrays are kept for the next
    // replay in the process (one set, never used by two replays at once);
    // a replay that gives nothing frees its arrays.
    std::optional<Outcome> run(const ProgressFn& progress = nullptr) const;

    // The bytes of the arrays kept for the next replay, 0 when none are.
    static size_t keptBytes();

    // The least cost through the parents of one row of n (at least 1)
    // children of responses s, the dynamic programme's step. Parent row r (0
    // to rows - 1) is at parents + r * stride; the parent at offset k (0 to
    // span - 1) of child x is parents[r * stride + x + k], its penalty
    // pen[r * codeStride + k] and its step code firstCode + r * codeStride +
    // k. best[x] := the least of (float)(penalty + (Pen)(parent - s[x])) (a
    // parent of +infinity gives +infinity), from[x] := the code of the first
    // parent in row then offset order that gives a cost below all before it
    // (-1 if none, and then tie[x] is 1), tie[x] := 1 when two or more
    // parents give best[x], else 0. `vector` runs the 16-lane vector code where the processor has
    // it; false runs the plain loop, which gives the same results.
    static void cheapest(const float* parents, size_t stride, int rows, int span, const float* s,
                         int n, const double* pen, int firstCode, int codeStride, float* best,
                         int* from, int* tie, bool vector = true);
    static void cheapest(const float* parents, size_t stride, int rows, int span, const float* s,
                         int n, const float* pen, int firstCode, int codeStride, float* best,
                         int* from, int* tie, bool vector = true);

    // The same step where each penalty is the sum of a part per parent row
    // (rowPen[r]) and one per offset (offPen[k]), as lambda * (dy^2 + dx^2)
    // is, within double's rounding, and no part exceeds `largest` in size.
    // First, `along` takes the least and next least of parent + offPen[k]
    // along each parent row (alongRows, once per row of parents, shared by
    // the rows of children under it); then cheapestSplit takes them across
    // the rows from `firstRow` on. Where the least is below all others by
    // more than the rounding of either form can span, its parent alone gives
    // the least cost, in the search's arithmetic; elsewhere the child is
    // costed over every parent by cheapest(). The results are cheapest()'s,
    // bit for bit. `vector` as for cheapest().
    struct Along {
        std::vector<float> least, next; // per parent row, n children each
        std::vector<int> at;            // the offset of the least
        int n = 0;
    };
    static void alongRows(const float* parents, size_t stride, int rows, int span, int n,
                          const float* offPen, Along& along, bool vector = true);
    static void cheapestSplit(const Along& along, int firstRow, const float* parents, size_t stride,
                              int rows, int span, const float* s, int n, const double* pen,
                              int firstCode, int codeStride, const float* rowPen, float largest,
                              float* best, int* from, int* tie, bool vector = true);
    static void cheapestSplit(const Along& along, int firstRow, const float* parents, size_t stride,
                              int rows, int span, const float* s, int n, const float* pen,
                              int firstCode, int codeStride, const float* rowPen, float largest,
                              float* best, int* from, int* tie, bool vector = true);

    // Sorts the `count` entries of `v` by their upper 32 bits, keeping the
    // order of equals, through `tmp` (as long).
    static void sortByKey(std::uint64_t* v, std::uint64_t* tmp, size_t count);

    // The cost of the path that bounds the keys, costed as the search costs
    // paths: the best path within a corridor around the best path on a grid
    // of 2 x 2 pixel blocks, each block scored by its strongest pixel.
    float pathBound() const;

private:
    using Voxel = NodeIndex::Voxel;
    Voxel locate(std::uint32_t n) const { return grid.locate(n); }

    struct Box;
    // Fills in the reported removals' entries left, from the removal numbers
    // in the states of the candidates (the nodes of the boxes `within` whose
    // key is within `limit`) that were taken off.
    void fillLeft(Outcome& out, const std::uint32_t* state, const float* cost, float limit,
                  const std::vector<Box>& within) const;
    // The path that ends at node `last`, from the steps to its parents.
    HOGCompute::VecPoint pathTo(std::uint32_t last, const std::uint8_t* step) const;
    template <typename Pen>
    std::optional<Outcome> replay(const std::vector<Pen>& pen, float limit,
                                  const ProgressFn& progress) const;

    const float* resp;
    const int nz, ny, nx;
    const size_t nperslice;
    const StepWindow& win;
    const std::vector<float>& h;
    const double largestResponse;
    const std::vector<double>& penalty;
    const std::vector<float>& floatPenalty;
    const NodeIndex grid;
};

} // namespace zevra
