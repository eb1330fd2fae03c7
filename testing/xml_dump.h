// Test helper: a compact one-line dump of an XML tree, for table-driven tests.
//
//   element      name[nodes]     a declaration element is ?name[nodes], a nameless one [nodes]
//   attribute    @name  or  @name=value   (the value as stored, quotes included)
//   text         "text"
//   clear        {open|content|close}, or {open|close} when the content is null
//   empty entry  _               (a deleted node); an unknown type shows as ?type
// Nodes are separated by one space. Example: [?xml[@version='1.0' cfg[@k=1 "x"]]]
// Meant for small trees: it recurses once per level.
#ifndef COOPKIT_TESTING_XML_DUMP_H_
#define COOPKIT_TESTING_XML_DUMP_H_

#include <string>

#include "coopkit/xml.h"

namespace coopkit_testing {

inline std::string XmlDump(const GNS_COMMSOCKET::THRD_TvkXMLElement* pElement);

inline std::string XmlDumpNode(const GNS_COMMSOCKET::THRD_TvkXMLNode& stNode) {
    using namespace GNS_COMMSOCKET;
    auto str = [](const char* lpsz) { return std::string(lpsz != nullptr ? lpsz : "(null)"); };
    switch (stNode.eType) {
        case XML_NODE_EMPTY:
            return "_";
        case XML_NODE_ATTRIBUTE: {
            const auto* pAttr = static_cast<const THRD_TvkXMLAttribute*>(stNode.pRecord);
            std::string strOut = "@" + str(pAttr->lpszName);
            if (pAttr->lpszValue != nullptr) strOut += "=" + std::string(pAttr->lpszValue);
            return strOut;
        }
        case XML_NODE_ELEMENT:
            return XmlDump(static_cast<const THRD_TvkXMLElement*>(stNode.pRecord));
        case XML_NODE_TEXT:
            return "\"" + str(static_cast<const THRD_TvkXMLText*>(stNode.pRecord)->lpszText) + "\"";
        case XML_NODE_CLEAR: {
            const auto* pClear = static_cast<const THRD_TvkXMLClear*>(stNode.pRecord);
            std::string strOut = "{" + str(pClear->lpszOpen) + "|";
            if (pClear->lpszContent != nullptr) strOut += std::string(pClear->lpszContent) + "|";
            return strOut + str(pClear->lpszClose) + "}";
        }
    }
    return "?" + std::to_string(static_cast<int>(stNode.eType));
}

inline std::string XmlDump(const GNS_COMMSOCKET::THRD_TvkXMLElement* pElement) {
    if (pElement == nullptr) return "(null)";
    std::string strOut = pElement->bDeclaration == 1 ? "?" : "";
    if (pElement->lpszName != nullptr) strOut += pElement->lpszName;
    strOut += "[";
    for (int i = 0; i < pElement->nNodeCount; i++) {
        if (i > 0) strOut += " ";
        strOut += XmlDumpNode(pElement->pNodes[i]);
    }
    return strOut + "]";
}

}  // namespace coopkit_testing

#endif  // COOPKIT_TESTING_XML_DUMP_H_
