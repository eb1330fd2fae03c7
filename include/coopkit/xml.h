// (being written) XML toolkit: document model, forgiving parser, file accessor
// with configuration import, serializer. Everything lives in GNS_COMMSOCKET.
#ifndef COOPKIT_XML_H_
#define COOPKIT_XML_H_

#include "coopkit/export.h"

// ==== document model and parser ==============================================

#include <stdint.h>

namespace GNS_COMMSOCKET {

// ---- document model ----------------------------------------------------------
//
// A document is a tree of plain records joined by raw pointers and allocated with
// malloc. Records never move once made; node entries live by value inside their
// element's node array and move when it grows. The tree owns (and frees with free)
// every string it points to except the delimiters of clear sections. Strings handed
// to an add operation must come from malloc (or THRD_TvkStrdup); the caller gives
// them up, also when the operation fails. Tree operations do not test their element
// arguments for null (THRD_TvkDeleteNode alone accepts a null entry).

// Kind of a node entry; the numbers are fixed.
enum THRD_TvkXMLNodeType {
    XML_NODE_EMPTY = 0,      // never filled (record null), or its node was deleted
    XML_NODE_ATTRIBUTE = 1,  // pRecord is a THRD_TvkXMLAttribute
    XML_NODE_ELEMENT = 2,    // pRecord is a THRD_TvkXMLElement
    XML_NODE_TEXT = 3,       // pRecord is a THRD_TvkXMLText
    XML_NODE_CLEAR = 4       // pRecord is a THRD_TvkXMLClear
};

// One entry of an element's node array.
struct THRD_TvkXMLNode {
    THRD_TvkXMLNodeType eType;
    void* pRecord;
};

// One element. 0 <= nNodeCount <= nNodeCapacity; entries past nNodeCount are zero.
struct THRD_TvkXMLElement {
    char* lpszName;                      // owned; null for the nameless root of a document
    int32_t nNodeCount;                  // entries in use
    int32_t nNodeCapacity;               // entries allocated (grows linearly by the grow step)
    int32_t bDeclaration;                // 1 when opened by "<?", else 0
    THRD_TvkXMLNode* pNodes;             // nNodeCapacity entries, null while the capacity is 0
    THRD_TvkXMLElement* pParentElement;  // element whose array holds this one; null for a root
};

// An attribute; its value keeps the quotes that enclosed it in the source text.
struct THRD_TvkXMLAttribute {
    char* lpszName;   // owned
    char* lpszValue;  // owned; null for an attribute written without a value
};

// A text run.
struct THRD_TvkXMLText {
    char* lpszText;  // owned
};

// Opening and closing delimiter of a section kept verbatim.
struct THRD_TvkClearTag {
    const char* lpszOpen;
    const char* lpszClose;
};

// A section kept verbatim (CDATA, comment, document type, PRE, Script block).
struct THRD_TvkXMLClear {
    const char* lpszOpen;   // not owned: points into a THRD_TvkClearTag
    char* lpszContent;      // owned; null when the content is empty
    const char* lpszClose;  // not owned
};

// New root (no name, no parent, flag 0, no nodes), zero-filled. Null if out of memory.
COOPKIT_PLAIN THRD_TvkXMLElement* THRD_TvkCreateRoot(void);
// Sets parent, an empty node array, the declaration flag and then the name (taken over).
// Frees nothing that the record held before.
COOPKIT_CXX void THRD_TvkInitElement(THRD_TvkXMLElement* pElement, THRD_TvkXMLElement* pParent,
                                     char* lpszName, int bDeclaration);
// Appends a child element named lpszName (taken over) and returns it; null if out of memory.
// nGrowBy is the number of entries the node array grows by when full (below 1 counts as 1).
COOPKIT_CXX THRD_TvkXMLElement* THRD_TvkAddElement(THRD_TvkXMLElement* pParent, char* lpszName,
                                                   int bDeclaration, int nGrowBy);
// Appends an attribute (name and value taken over, value may be null); null if out of memory.
COOPKIT_PLAIN THRD_TvkXMLAttribute* THRD_TvkAddAttribute(THRD_TvkXMLElement* pElement,
                                                         char* lpszName, char* lpszValue,
                                                         int nGrowBy);
// Appends a text node (text taken over); null if out of memory.
COOPKIT_PLAIN THRD_TvkXMLText* THRD_TvkAddText(THRD_TvkXMLElement* pElement, char* lpszText,
                                               int nGrowBy);
// Appends a clear section with the delimiters of pClear (which must outlive the tree) and
// lpszContent (taken over, may be null); null if out of memory.
COOPKIT_CXX THRD_TvkXMLClear* THRD_TvkAddClear(THRD_TvkXMLElement* pElement, char* lpszContent,
                                               const THRD_TvkClearTag* pClear, int nGrowBy);
// THRD_TvkAddClear with the CDATA delimiters (entry 0 of the clear-tag table).
COOPKIT_PLAIN THRD_TvkXMLClear* THRD_TvkAddCData(THRD_TvkXMLElement* pElement, char* lpszContent,
                                                 int nGrowBy);
// Grows the node array by exactly nGrowBy entries (below 1 counts as 1); new entries are zero.
// Returns 1, or 0 with the element unchanged if out of memory.
COOPKIT_CXX int THRD_TvkAllocNodes(THRD_TvkXMLElement* pElement, int nGrowBy);
// Copies nNum entries from pSrc to pDst and marks each source entry XML_NODE_EMPTY. The
// moved children keep their pParentElement; no walk of the library relies on it.
COOPKIT_CXX void THRD_TvkAttachNodes(THRD_TvkXMLNode* pDst, THRD_TvkXMLNode* pSrc, int nNum);
// Copies nNum attribute records by value from pSrc to pDst and clears the source records.
COOPKIT_CXX void THRD_TvkAttributeAttach(THRD_TvkXMLAttribute* pDst, THRD_TvkXMLAttribute* pSrc,
                                         int nNum);

// Enumeration: set an int cursor to 0 and call again and again until null comes back.
// The cursor counts node positions, so it may pass from one of these to another.

// Entry at *pnIndex (any type, XML_NODE_EMPTY too), advancing the cursor; null at the end.
COOPKIT_PLAIN THRD_TvkXMLNode* THRD_TvkEnumNodes(THRD_TvkXMLElement* pElement, int* pnIndex);
// Next child element from the cursor on, cursor left one past it; null at the end.
COOPKIT_PLAIN THRD_TvkXMLElement* THRD_TvkEnumElements(THRD_TvkXMLElement* pElement, int* pnIndex);
// Next attribute from the cursor on, cursor left one past it; null at the end.
COOPKIT_PLAIN THRD_TvkXMLAttribute* THRD_TvkEnumAttributes(THRD_TvkXMLElement* pElement,
                                                           int* pnIndex);

// Lookups compare case-sensitively over the length of the text given: a stored name
// matches when it begins with that text.

// Element along a "/"-separated path (first matching child at each step), or null.
COOPKIT_PLAIN THRD_TvkXMLElement* THRD_TvkFindElement(THRD_TvkXMLElement* pElement,
                                                      const char* lpszPath);
// First attribute whose name matches lpszName, or null.
COOPKIT_PLAIN THRD_TvkXMLAttribute* THRD_TvkFindAttribute(THRD_TvkXMLElement* pElement,
                                                          const char* lpszName);
// Element at the end of the path, creating missing ones (flag 0, grow step 5).
// Null for an empty segment or if out of memory (elements made so far stay).
COOPKIT_PLAIN THRD_TvkXMLElement* THRD_TvkCreateElements(THRD_TvkXMLElement* pElement,
                                                         const char* lpszPath);

// Frees the attribute's name and value and clears both fields; the record stays.
COOPKIT_CXX void THRD_TvkDeleteAttribute(THRD_TvkXMLAttribute* pAttribute);
// Frees the text and clears the field; the record stays.
COOPKIT_CXX void THRD_TvkDeleteText(THRD_TvkXMLText* pText);
// Frees the content and clears the field; delimiters are left alone; the record stays.
COOPKIT_CXX void THRD_TvkDeleteClear(THRD_TvkXMLClear* pClear);
// Frees the entry's record and all below it, and marks the entry XML_NODE_EMPTY (the count
// stays). A null or empty entry is left alone. Any depth is freed without deep recursion.
COOPKIT_CXX void THRD_TvkDeleteNode(THRD_TvkXMLNode* pNode);
// Frees all nodes, the node array and the name; leaves an empty nameless record (not freed)
// with its parent pointer and declaration flag.
COOPKIT_PLAIN void THRD_TvkDeleteElement(THRD_TvkXMLElement* pElement);
// THRD_TvkDeleteElement, then frees the record itself. For roots, or elements no entry holds.
COOPKIT_PLAIN void THRD_TvkDeleteRoot(THRD_TvkXMLElement* pElement);

// New NUL-terminated copy of the first nChars bytes (0: the whole string); null if out of
// memory. The bytes are copied as they are, NULs included.
COOPKIT_PLAIN char* THRD_TvkStrdup(const char* lpszString, int nChars);
// The static clear-tag table: CDATA, "<PRE>", "<Script>", comment, "<!DOCTYPE", then a
// null end pair.
COOPKIT_CXX const THRD_TvkClearTag* THRD_TvkGetClearTags(void);
// Debug sink: takes a printf-style format and arguments and does nothing.
COOPKIT_CXX void g_GLogger_PlatFormLog(const char* lpszFormat, ...);

// ---- tokenizer and parser ------------------------------------------------------
//
// A small forgiving single-pass parser: no validation, no entity translation, no
// character-set decoding; names, values and texts are byte copies of the input.

// Error codes of a parse.
enum THRD_TvkXMLError {
    XML_ERROR_NONE = 0,                 // "No error"
    XML_ERROR_NO_DATA = 1,              // "No XML data": the text was null
    XML_ERROR_FIRST_NOT_START_TAG = 2,  // "First token not start tag" (never raised)
    XML_ERROR_MISSING_START_NAME = 3,   // "Missing start tag name"
    XML_ERROR_MISSING_END_NAME = 4,     // "Missing end tag name"
    XML_ERROR_UNMATCHED_QUOTE = 5,      // "Unmatched quote"
    XML_ERROR_UNMATCHED_END_TAG = 6,    // "Unmatched end tag" (also an unclosed clear section)
    XML_ERROR_UNEXPECTED_TOKEN = 7,     // "Unexpected token found"
    XML_ERROR_INVALID_TAG = 8,          // "Invalid tag found" (never raised)
    XML_ERROR_NO_ELEMENTS = 9,          // "No elements found" (never raised)
    XML_ERROR_NO_MEMORY = 10,           // an allocation failed; its text is "Unknown"
    XML_ERROR_TEXT_TOO_LONG = 11        // a text of 2 GiB (2^31 bytes) or more, refused
                                        // unread at line 1, column 1; its text is "Unknown"
};

// Token kinds of the tokenizer.
enum THRD_TvkTokenType {
    XML_TOKEN_TEXT = 0,           // a run of ordinary bytes
    XML_TOKEN_QUOTED = 1,         // a quoted string, quotes included
    XML_TOKEN_TAG_START = 2,      // "<" not followed by "/" or "?"
    XML_TOKEN_END_TAG_START = 3,  // "</"
    XML_TOKEN_TAG_CLOSE = 4,      // ">"
    XML_TOKEN_EQUALS = 5,         // "="
    XML_TOKEN_DECLARATION = 6,    // "<?"
    XML_TOKEN_EMPTY_CLOSE = 7,    // "/>"
    XML_TOKEN_CLEAR = 8,          // the opening delimiter of a clear section
    XML_TOKEN_END = 9             // end of the input, or a tokenizer error
};

// State of one parse.
struct THRD_TvkXML {
    const char* lpszXML;                 // the input, only read
    int32_t nIndex;                      // index of the next byte to read
    THRD_TvkXMLError eError;             // 0 while all is well
    const char* lpszEndTag;              // name of an end tag handed up to ancestors
    int32_t nEndTagLen;                  // its length; 0: none pending
    const char* lpszNewElement;          // name of a same-named start tag handed up
    int32_t nNewElementLen;              // its length; 0: none pending
    int32_t bFirst;                      // 1 until the first element parse (the root's) begins
    const THRD_TvkClearTag* pClearTags;  // the clear-tag table
};

// A token as THRD_TvkGetNextToken returns it.
struct THRD_TvkNextToken {
    const THRD_TvkClearTag* pClearTag;  // for XML_TOKEN_CLEAR the matched entry, else null
    const char* lpszToken;              // first byte of the token in the input; null at the end
};

// Outcome of THRD_TvkParseXML.
struct THRD_TvkXMLResults {
    THRD_TvkXMLError eError;  // error code, 0 on success
    int32_t nLine;            // 1-based line of the first byte not read (set on error only)
    int32_t nColumn;          // 1-based column, in bytes (set on error only)
};

// Parses the NUL-terminated lpszXML into a new tree under a nameless root, freed by the
// caller with THRD_TvkDeleteRoot. Null on error; pResults (may be null) gets the code and,
// on error, the line and column where parsing stopped. Nesting depth is not limited.
// One leading UTF-8 byte-order mark (EF BB BF) is skipped; line 1, column 1 is the byte
// after it. A text of 2 GiB or more is refused with XML_ERROR_TEXT_TOO_LONG.
COOPKIT_PLAIN THRD_TvkXMLElement* THRD_TvkParseXML(const char* lpszXML,
                                                   THRD_TvkXMLResults* pResults);
// Constant message text for any error code ("Unknown" for codes not in the table).
COOPKIT_PLAIN const char* THRD_TvkGetError(int nError);

// The parser's own steps, open to hosts that drive a parse themselves.

// Byte at the read position; the position advances unless the byte is the final NUL.
COOPKIT_CXX char THRD_TvkGetNextChar(THRD_TvkXML* pXML);
// First byte that is not white space (TAB, LF, CR, space), consumed; 0 at the end.
COOPKIT_CXX char THRD_TvkFindNonWhiteSpace(THRD_TvkXML* pXML);
// Reads the next token: its type and length (bytes covered; not set for XML_TOKEN_CLEAR)
// through the pointers. An unmatched quote sets error 5 and gives XML_TOKEN_END.
COOPKIT_CXX THRD_TvkNextToken THRD_TvkGetNextToken(THRD_TvkXML* pXML, int* pnTokenLength,
                                                   THRD_TvkTokenType* peType);
// Shortens *pnLength by the white space that ends the text at lpszText.
COOPKIT_CXX void THRD_TvkFindEndOfText(const char* lpszText, int* pnLength);
// Reads a clear section whose opening delimiter was just read and appends it to pElement.
// 1 on success; 0 with error 6 if the closing delimiter never comes.
COOPKIT_CXX int THRD_TvkParseClearTag(THRD_TvkXML* pXML, THRD_TvkXMLElement* pElement,
                                      const THRD_TvkClearTag* pClear);
// Parses one element (its start tag's attributes, then its content and all below it) into
// pElement. 1 when the element is complete and parsing goes on in the caller, 0 when parsing
// stops (end of input or error). Uses no machine-stack recursion per nesting level.
COOPKIT_CXX int THRD_TvkParseXMLElement(THRD_TvkXML* pXML, THRD_TvkXMLElement* pElement);
// Fills nLine and nColumn (1-based, in bytes) of position nUpto of lpszXML; a column
// stops growing at INT32_MAX.
COOPKIT_CXX void THRD_TvkCountLinesAndColumns(const char* lpszXML, int nUpto,
                                              THRD_TvkXMLResults* pResults);

}  // namespace GNS_COMMSOCKET

// ==== accessor, configuration import and serializer ==========================

namespace GNS_COMMSOCKET {

// ---- file accessor -------------------------------------------------------------
//
// A document handle over a parsed text, and a table of query operations. Declare a
// tagXMLElement and a tagXMLElementOper, call THRD_InitXmlFileAccessor, Load text,
// query, and end with THRD_ReleaseXmlFileAccessor. Elements and nodes handed out
// point into the handle's tree and stay valid until the handle is released.
//
// The last parse result (g_GLogger_Results) and the 15 search slots are
// process-wide, shared by every handle and NOT locked: callers that use the
// accessor from several threads serialise those calls themselves.

// Document handle; plain data, owned by the caller, filled by the accessor.
struct tagXMLElement {
    THRD_TvkXMLElement* pDocRoot;  // parsed document; null when none is loaded or the parse failed
    THRD_TvkXMLNode* pRootNode;    // node of the root element last found by GetRootElem
    char* lpszXMLData;             // the handle's own NUL-terminated copy of the loaded text
};

// Operations table, filled by THRD_InitXmlFileAccessor. Names are compared exactly.
struct tagXMLElementOper {
    // Copies the first ulLength bytes of lpszXML and parses the copy into the handle.
    // A tree the handle held is freed first, with its cached root and the searches
    // over it. 1 when a tree came back; 0 for a null text, a length of 0, no memory
    // (the handle unchanged), a length of 2 GiB or more (refused uncopied with
    // XML_ERROR_TEXT_TOO_LONG recorded, the handle unchanged) or a parse error (see
    // GetLastError).
    int (*Load)(char* lpszXML, unsigned long ulLength, tagXMLElement* pDoc);
    // Declaration element (the first top-level node, opened by "<?"), copying its
    // "version" and "encoding" values (quotes kept) into the buffers that are not null.
    // Null when there is none or its last attribute has no value. Buffer sizes are
    // the caller's business: they must hold the values.
    THRD_TvkXMLElement* (*GetFileHead)(char* lpszVersion, char* lpszEncoding, tagXMLElement* pDoc);
    // Root element of that name among the declaration's children (cached), or null.
    THRD_TvkXMLElement* (*GetRootElem)(char* lpszName, tagXMLElement* pDoc);
    // Opens a search over pParent's child elements named lpszName and returns the first,
    // with its search number (1000 to 1014) in *pnSearch. Null when there is no match (the
    // number written then names a free slot) or when all 15 slots are open (not written).
    THRD_TvkXMLNode* (*FindFirstNode)(char* lpszName, THRD_TvkXMLElement* pParent, int* pnSearch,
                                      tagXMLElement* pDoc);
    // Next match of an open search; null when it runs out, which closes the search.
    THRD_TvkXMLNode* (*FindNextNode)(int nSearch, tagXMLElement* pDoc);
    // Path query; see g_GLogger_FindTreeNode.
    THRD_TvkXMLNode* (*FindTreeNode)(tagXMLElement* pDoc, const char* lpszFormat, ...);
    // First node of pParent that is an attribute or element named lpszName; with a null
    // name the first node of any kind. Null when none.
    THRD_TvkXMLNode* (*FindChildNode)(char* lpszName, THRD_TvkXMLElement* pParent,
                                      tagXMLElement* pDoc);
    // FindChildNode's result when it is of kind eType, else null.
    THRD_TvkXMLNode* (*FindChildNodeEx)(char* lpszName, THRD_TvkXMLNodeType eType,
                                        THRD_TvkXMLElement* pParent, tagXMLElement* pDoc);
    // First attribute node named lpszName; with a null name the first node of any kind.
    THRD_TvkXMLNode* (*FindChildAttribute)(char* lpszName, THRD_TvkXMLElement* pParent,
                                           tagXMLElement* pDoc);
    // Node at nIndex of pParent's node list (all kinds counted), or null when out of range.
    THRD_TvkXMLNode* (*GetChildNodeAt)(THRD_TvkXMLElement* pParent, int nIndex,
                                       tagXMLElement* pDoc);
    // See g_GLogger_GetLastError.
    int (*GetLastError)(char* lpszError);
    // See g_GLogger_ClearLastError.
    void (*ClearLastError)(void);
};

// Outcome of the latest Load in the process (any handle).
COOPKIT_CXX extern THRD_TvkXMLResults g_GLogger_Results;

// Clears the handle (frees nothing it held), fills the table and zeroes g_GLogger_Results.
COOPKIT_PLAIN void THRD_InitXmlFileAccessor(tagXMLElementOper* pOper, tagXMLElement* pDoc);
// Frees the handle's tree and text copy, clears it, and closes every open search of
// the process, whichever handle opened it.
COOPKIT_PLAIN void THRD_ReleaseXmlFileAccessor(tagXMLElement* pDoc);

// Path query. Each letter r, n, a, t of lpszFormat takes the next name argument (a
// const char*); every other character is passed over. r: find the root element by name
// (once found, later r letters do nothing). n: step to the child element of that name.
// a: the attribute of that name (nothing can follow it: later n, a or t give null).
// t: step to the child element of that name and take its first node; a text node ends
// the query at once. Without a root, n and a do nothing and t takes the first node of
// nothing. Returns the last node reached, or null (a missing step ends the query with
// null). "%r%t" with "opt", "Level" gives the text of <opt><Level>text</Level></opt>.
COOPKIT_CXX THRD_TvkXMLNode* g_GLogger_FindTreeNode(tagXMLElement* pDoc, const char* lpszFormat,
                                                    ...);
// Copies the message of the recorded error code into lpszError (26 bytes hold any)
// and returns the code.
COOPKIT_CXX int g_GLogger_GetLastError(char* lpszError);
// Sets the recorded error code to 0; line and column are kept.
COOPKIT_CXX void g_GLogger_ClearLastError(void);

// ---- serializer ----------------------------------------------------------------
//
// Writes names, values, texts and clear sections byte for byte as the tree holds them
// (nothing is escaped or quoted). Indented output puts TABs before tags and ends each
// line with LF; the declaration flag is not looked at.

// New malloc'd NUL-terminated XML text of the tree, indented when bFormatted is nonzero,
// with its length through pnLength (may be null). Null for a null element, no memory, or
// a text longer than INT_MAX bytes; pnLength is then not written.
COOPKIT_PLAIN char* THRD_TvkCreateXMLString(THRD_TvkXMLElement* pElement, int bFormatted,
                                            int* pnLength);
// Writes pElement and all below it at lpszBuffer (null: only counts) and returns the byte
// count without a NUL (0 for a null element); -1 when the count passes INT_MAX (such a
// tree cannot be written this way) or no memory was left for the walk of a deep tree.
// nLevel -1 is compact; 0 or more is the number of TABs before the element's tags. A
// writing call needs a zero-filled buffer of the count plus one byte. Any depth is written
// without deep recursion and without following pParentElement.
COOPKIT_PLAIN int THRD_TvkCreateXMLStringR(THRD_TvkXMLElement* pElement, char* lpszBuffer,
                                           int nLevel);

}  // namespace GNS_COMMSOCKET

// Repairs "&lt;" and "&gt;" that stand right before a '<' or right after a '>' of the
// NUL-terminated text in its buffer of unLength bytes, in place, and reports the new
// length (unLength when nothing changed). 0 when out of memory (text untouched), else 1.
COOPKIT_CXX int Config_XmlLabelEntityRecover(char* lpszText, unsigned unLength,
                                             unsigned* punNewLength);
// Releases the handle (filling the table first if the handle holds no tree), repairs
// the text with Config_XmlLabelEntityRecover and loads it through the table. 1 when
// loaded; else 0, with a message in lpszErrorText (may be null; 39 bytes hold any).
COOPKIT_CXX int Config_ImportXMLData(GNS_COMMSOCKET::tagXMLElementOper* pOper,
                                     GNS_COMMSOCKET::tagXMLElement* pDoc, char* lpszText,
                                     unsigned unLength, char* lpszErrorText);

#endif  // COOPKIT_XML_H_
