// xml check / fmt / query: the parser's verdict with line and column, the
// serializer's output, and the accessor's path queries on a file.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "coopkit/coopkit.h"
#include "tools/coopkit/cli.h"
#include "tools/coopkit/commands.h"

namespace coopkit_cli {

// Reads an XML file and either reports whether it parses, writes it back out, or prints the node a
// path query finds. RunXml takes the first positional argument as the subcommand and hands the
// rest to one of three functions. Checking and formatting share ParseFile and then own the element
// tree, while a query loads the text through the library's accessor, which has its own setup and
// release. Parse errors go to standard error with their line and column on both routes.
const char kXmlUsage[] =
    "Usage: coopkit xml check FILE\n"
    "  or:  coopkit xml fmt [OPTION]... FILE\n"
    "  or:  coopkit xml query FILE FORMAT NAME...\n"
    "Check, format or query an XML file.\n"
    "\n"
    "  check  parse FILE; print 'FILE: ok', or 'FILE:LINE:COL: message' and exit 1\n"
    "  fmt    parse FILE and write it back out, TAB-indented\n"
    "  query  answer a path query: each letter r (root), n (child element), a\n"
    "         (attribute) and t (first node of a child element) of FORMAT takes one\n"
    "         NAME, e.g. 'coopkit xml query log.xml %r%t opt Level'\n"
    "\n"
    "  -c, --compact    with fmt, write the document without indentation\n"
    "  -h, --help       display this help and exit\n"
    "      --version    output version information and exit\n"
    "\n"
    "FILE '-' is standard input.\n"
    "\n"
    "Exit status: 0 on success, 1 on a parse error, a query without an answer or a\n"
    "file it cannot read, 2 on a usage error.\n";

namespace {

using namespace GNS_COMMSOCKET;

// Must equal the number of name arguments written out in the FindTreeNode call; the text "at most
// 16 names" depends on it too.
constexpr int kMaxQueryNames = 16;

// Parses the file; on failure prints the error as FILE:LINE:COL: message.
THRD_TvkXMLElement* ParseFile(const std::string& strPath, int* pnExit) {
    // On success the caller owns the returned tree and releases it with THRD_TvkDeleteRoot, and
    // *pnExit is left as it was. On null, *pnExit holds the exit code and the message has already
    // been printed, so the caller just returns it.
    std::string strText, strError;
    if (!ReadInput(strPath, &strText, &strError)) {
        *pnExit = Failure("xml", strError);
        return nullptr;
    }
    THRD_TvkXMLResults stResults = {XML_ERROR_NONE, 0, 0};
    THRD_TvkXMLElement* pRoot = THRD_TvkParseXML(strText.c_str(), &stResults);
    if (pRoot == nullptr) {
        fprintf(stderr, "%s:%d:%d: %s\n", strPath.c_str(), stResults.nLine, stResults.nColumn,
                THRD_TvkGetError(stResults.eError));
        *pnExit = kExitFail;
    }
    return pRoot;
}

// The text a found node stands for: a text, "name=value", an element written out.
std::string DescribeNode(const THRD_TvkXMLNode* pNode) {
    // eType tells which record pRecord points to, so each cast must match its case. Missing
    // strings count as empty, because building a std::string from null is undefined.
    switch (pNode->eType) {
        case XML_NODE_TEXT: {
            const auto* pText = static_cast<const THRD_TvkXMLText*>(pNode->pRecord);
            return pText->lpszText ? pText->lpszText : "";
        }
        case XML_NODE_ATTRIBUTE: {
            const auto* pAttr = static_cast<const THRD_TvkXMLAttribute*>(pNode->pRecord);
            std::string strOut = pAttr->lpszName ? pAttr->lpszName : "";
            // An attribute without a value prints as its bare name, one with an empty value as
            // "name=".
            if (pAttr->lpszValue) strOut += std::string("=") + pAttr->lpszValue;
            return strOut;
        }
        case XML_NODE_ELEMENT: {
            int nLen = 0;
            // The 0 asks for the element without indentation. The string is the caller's to free,
            // which happens once it has been copied.
            char* lpszXml =
                THRD_TvkCreateXMLString(static_cast<THRD_TvkXMLElement*>(pNode->pRecord), 0, &nLen);
            std::string strOut = lpszXml ? std::string(lpszXml, nLen) : "";
            free(lpszXml);
            return strOut;
        }
        // Puts the section together again from its opening mark, content and closing mark.
        case XML_NODE_CLEAR: {
            const auto* pClear = static_cast<const THRD_TvkXMLClear*>(pNode->pRecord);
            return std::string(pClear->lpszOpen ? pClear->lpszOpen : "") +
                   (pClear->lpszContent ? pClear->lpszContent : "") +
                   (pClear->lpszClose ? pClear->lpszClose : "");
        }
        default:
            return "";
    }
}

int RunCheck(const std::vector<std::string>& vecArgs) {
    if (vecArgs.size() != 1) return UsageError(FindCommand("xml"), "check takes one FILE");
    int nExit = kExitOk;
    THRD_TvkXMLElement* pRoot = ParseFile(vecArgs[0], &nExit);
    if (pRoot == nullptr) return nExit;
    // The parse result is all that check needs, so the tree is released unused.
    THRD_TvkDeleteRoot(pRoot);
    printf("%s: ok\n", vecArgs[0].c_str());
    return kExitOk;
}

int RunFmt(const std::vector<std::string>& vecArgs, bool bCompact) {
    if (vecArgs.size() != 1) return UsageError(FindCommand("xml"), "fmt takes one FILE");
    int nExit = kExitOk;
    THRD_TvkXMLElement* pRoot = ParseFile(vecArgs[0], &nExit);
    if (pRoot == nullptr) return nExit;
    int nLen = 0;
    char* lpszXml = THRD_TvkCreateXMLString(pRoot, bCompact ? 0 : 1, &nLen);
    // The tree is no longer needed once the string exists. Releasing it before the null check
    // covers the failure path too.
    THRD_TvkDeleteRoot(pRoot);
    if (lpszXml == nullptr) return Failure("xml", "out of memory");
    fwrite(lpszXml, 1, static_cast<size_t>(nLen), stdout);
    // The compact text gets its closing line feed here; the indented form is written just as the
    // serializer returned it.
    if (bCompact && nLen > 0) fputc('\n', stdout);
    free(lpszXml);
    return kExitOk;
}

int RunQuery(const std::vector<std::string>& vecArgs) {
    if (vecArgs.size() < 2)
        return UsageError(FindCommand("xml"), "query takes FILE FORMAT NAME...");
    const std::string& strFormat = vecArgs[1];
    size_t unLetters = 0;
    // Counts these letters wherever they occur in FORMAT, and other characters such as '%' are
    // ignored. "%r%t" gives 2 and so needs two names, as in "opt Level".
    for (char ch : strFormat) unLetters += (ch == 'r' || ch == 'n' || ch == 'a' || ch == 't');
    size_t unNames = vecArgs.size() - 2;
    // The query takes its names from a variable argument list, guided by the letters alone, so a
    // mismatch has to be refused here. Since both counts are equal from here on, one limit on the
    // names also bounds the letters.
    if (unLetters != unNames) {
        return UsageError(FindCommand("xml"), "FORMAT '" + strFormat + "' takes " +
                                                  std::to_string(unLetters) + " NAME(s), " +
                                                  std::to_string(unNames) + " given");
    }
    if (unNames > kMaxQueryNames) return UsageError(FindCommand("xml"), "at most 16 names");
    std::string strText, strError;
    if (!ReadInput(vecArgs[0], &strText, &strError)) return Failure("xml", strError);

    tagXMLElement stDoc;
    tagXMLElementOper stOper;
    // The accessor has to be set up before Load, and each way out from here on releases stDoc.
    THRD_InitXmlFileAccessor(&stOper, &stDoc);
    if (!stOper.Load(strText.data(), strText.size(), &stDoc)) {
        // Load itself just says whether it worked; the place and kind of the error are read from
        // the library's global result.
        fprintf(stderr, "%s:%d:%d: %s\n", vecArgs[0].c_str(), g_GLogger_Results.nLine,
                g_GLogger_Results.nColumn, THRD_TvkGetError(g_GLogger_Results.eError));
        THRD_ReleaseXmlFileAccessor(&stDoc);
        return kExitFail;
    }
    const char* aNames[kMaxQueryNames] = {};
    // Stores pointers into vecArgs, which outlives the query, so nothing is copied.
    for (size_t i = 0; i < unNames; ++i) aNames[i] = vecArgs[2 + i].c_str();
    // The query reads exactly as many names as its format has letters; the rest stay null.
    THRD_TvkXMLNode* pNode =
        stOper.FindTreeNode(&stDoc, strFormat.c_str(), aNames[0], aNames[1], aNames[2], aNames[3],
                            aNames[4], aNames[5], aNames[6], aNames[7], aNames[8], aNames[9],
                            aNames[10], aNames[11], aNames[12], aNames[13], aNames[14], aNames[15]);
    int nExit = kExitOk;
    if (pNode == nullptr) {
        nExit = Failure("xml", "no node found");
    } else {
        // The node is turned into text and printed before the document is released below; nothing
        // here frees the node separately.
        printf("%s\n", DescribeNode(pNode).c_str());
    }
    THRD_ReleaseXmlFileAccessor(&stDoc);
    return nExit;
}

}  // namespace

int RunXml(int argc, char** argv) {
    CArgs args;
    if (!args.Parse(argc, argv, {{"compact", false, 'c'}}))
        return UsageError(FindCommand("xml"), args.m_strError);
    if (args.m_vecPositional.empty()) return UsageError(FindCommand("xml"), "no xml command given");
    std::string strSub = args.m_vecPositional[0];
    // The subcommand itself is left out, so the functions count just their own arguments. begin()
    // + 1 is valid because an empty list was refused above.
    std::vector<std::string> vecRest(args.m_vecPositional.begin() + 1, args.m_vecPositional.end());
    // Comes before the dispatch, so -c with another or an unknown subcommand is reported as
    // misplaced instead of being ignored.
    if (strSub != "fmt" && args.Has("compact"))
        return UsageError(FindCommand("xml"), "--compact goes with fmt");
    if (strSub == "check") return RunCheck(vecRest);
    if (strSub == "fmt") return RunFmt(vecRest, args.Has("compact"));
    if (strSub == "query") return RunQuery(vecRest);
    return UsageError(FindCommand("xml"), "unknown xml command '" + strSub + "'");
}

}  // namespace coopkit_cli
