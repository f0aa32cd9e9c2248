/*
 * Out-of-line bodies of the type-erased run walk, compiled once for each buffer count from 1 to 3.
 */
#include "util/nd_iter_unordered_dyn.hpp"

namespace vek {

template <std::size_t N>
void nd_iter_unordered_walk_dyn(const NdIterUnordered<N>& it, NdRunFnRef<N> f) {
    // Runs come in for_each_run's order, so erased and concrete callers see identical runs.
    it.for_each_run(f);
}

template void nd_iter_unordered_walk_dyn<1>(const NdIterUnordered<1>&, NdRunFnRef<1>);
template void nd_iter_unordered_walk_dyn<2>(const NdIterUnordered<2>&, NdRunFnRef<2>);
template void nd_iter_unordered_walk_dyn<3>(const NdIterUnordered<3>&, NdRunFnRef<3>);

}  // namespace vek
