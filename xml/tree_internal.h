// Internal to the XML document model: the allocation calls every tree and parser
// allocation goes through, with a seam that lets tests make one of them fail.
#ifndef COOPKIT_XML_TREE_INTERNAL_H_
#define COOPKIT_XML_TREE_INTERNAL_H_

#include <stddef.h>

#include <atomic>

namespace GNS_COMMSOCKET {
namespace xml_internal {

// Countdown of the seam: 0 means off; n > 0 makes the n-th allocation from now fail.
extern std::atomic<int> g_nAllocFailCountdown;

// True when the seam says this allocation is to fail.
inline bool AllocShouldFail() {
    if (g_nAllocFailCountdown.load(std::memory_order_relaxed) == 0) return false;
    return g_nAllocFailCountdown.fetch_sub(1, std::memory_order_relaxed) == 1;
}

void* XmlMalloc(size_t unSize);
void* XmlCalloc(size_t unCount, size_t unSize);
void* XmlRealloc(void* pOld, size_t unSize);

// Test seam: the nCountdown-th allocation from now fails (0 turns the seam off).
inline void SetAllocFailAfter(int nCountdown) {
    g_nAllocFailCountdown.store(nCountdown, std::memory_order_relaxed);
}

}  // namespace xml_internal
}  // namespace GNS_COMMSOCKET

#endif  // COOPKIT_XML_TREE_INTERNAL_H_
