// The order of the Moves of an in-place patch: none may overwrite bytes that another one still
// has to read. The Moves form a graph (an edge where one writes over another's source); those
// on a cycle cannot all run and some are taken out.
#pragma once

#include <cstddef>
#include <vector>

#include "maker/diff/plan.h"

namespace selfpatch {

// The order in which moves can run in place: a move that overwrites bytes another one still
// reads runs after it. Moves on a cycle are taken out (shortest first) and their indices put in
// *dropped; the rest come back in *order.
void orderMoves(const std::vector<MoveCommand>& moves, std::vector<size_t>* order,
                std::vector<size_t>* dropped);

}  // namespace selfpatch
