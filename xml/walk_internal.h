// Internal to the XML toolkit: the path of a depth-first walk over a tree, kept by the
// walk itself. Hosts may move entries between elements (THRD_TvkAttachNodes) and leave
// the moved children's pParentElement pointing at their old place, so a walk that must
// come back up never climbs parent links: it pops this stack.
#ifndef COOPKIT_XML_WALK_INTERNAL_H_
#define COOPKIT_XML_WALK_INTERNAL_H_

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "coopkit/xml.h"
#include "xml/tree_internal.h"

namespace GNS_COMMSOCKET {
namespace xml_internal {

// One level of a walk: the element and the index of its next node to visit.
struct STXmlWalkLevel_ {
    THRD_TvkXMLElement* pElement;
    int32_t nCursor;
};

// The first levels live inside the object, so walks over ordinary documents allocate
// nothing; deeper walks move the path to a heap block that doubles as it fills. The
// machine stack stays the same at any depth.
class CXmlWalkStack {
  public:
    CXmlWalkStack() = default;
    ~CXmlWalkStack() {
        if (m_pLevels != m_aInline) free(m_pLevels);
    }
    CXmlWalkStack(const CXmlWalkStack&) = delete;
    CXmlWalkStack& operator=(const CXmlWalkStack&) = delete;

    // Puts pElement on top with cursor 0; false, with the stack unchanged, when out of
    // memory. References from Top() do not survive a push.
    bool Push(THRD_TvkXMLElement* pElement) {
        if (m_nDepth == m_nCapacity && !Grow()) return false;
        m_pLevels[m_nDepth++] = {pElement, 0};
        return true;
    }
    // Level on top; the stack must not be empty.
    STXmlWalkLevel_& Top() { return m_pLevels[m_nDepth - 1]; }
    void Pop() { --m_nDepth; }
    size_t Depth() const { return m_nDepth; }
    // Empties the stack and keeps its block, so a second walk over the same tree
    // allocates nothing.
    void Clear() { m_nDepth = 0; }

  private:
    static const size_t m_nInline = 64;

    bool Grow() {
        if (m_nCapacity > SIZE_MAX / 2 / sizeof(STXmlWalkLevel_)) return false;
        const size_t nCapacity = m_nCapacity * 2;
        STXmlWalkLevel_* pLevels = nullptr;
        if (m_pLevels == m_aInline) {
            pLevels = static_cast<STXmlWalkLevel_*>(XmlMalloc(nCapacity * sizeof(STXmlWalkLevel_)));
            if (pLevels != nullptr) memcpy(pLevels, m_aInline, sizeof m_aInline);
        } else {
            pLevels = static_cast<STXmlWalkLevel_*>(
                XmlRealloc(m_pLevels, nCapacity * sizeof(STXmlWalkLevel_)));
        }
        if (pLevels == nullptr) return false;
        m_pLevels = pLevels;
        m_nCapacity = nCapacity;
        return true;
    }

    STXmlWalkLevel_ m_aInline[m_nInline];
    STXmlWalkLevel_* m_pLevels = m_aInline;
    size_t m_nCapacity = m_nInline;
    size_t m_nDepth = 0;
};

}  // namespace xml_internal
}  // namespace GNS_COMMSOCKET

#endif  // COOPKIT_XML_WALK_INTERNAL_H_
