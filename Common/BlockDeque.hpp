#pragma once

#include <boost/container/deque.hpp>
#include <boost/container/options.hpp>

namespace Quillon {

// A deque whose entries lie 256 to a block: for tables of an entry per node of a flow, which keep
// their entries at their addresses. std::deque's blocks hold 512 bytes, one or two entries of
// a hundred bytes or more: a big flow's entries then lie in tens of thousands of small blocks among
// everything else its load allocates, each pass over them in order waits for memory at every block
// the prefetcher could not foresee, and freeing them at the end of the load has the allocator
// merge each with its cold neighbours. No block is made before the first entry.
template <class T>
using BlockDeque =
    boost::container::deque<T, void, boost::container::deque_options_t<boost::container::block_size<256u>>>;

}  // namespace Quillon
