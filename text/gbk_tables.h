// The two constant GBK tables, generated into gbk_tables.cpp by tools/gen_gbk_tables.py.
#ifndef COOPKIT_TEXT_GBK_TABLES_H_
#define COOPKIT_TEXT_GBK_TABLES_H_

#include <stdint.h>

// 126 rows (lead bytes 81..FE) of 191 entries (trail bytes 40..FE).
constexpr uint32_t kun32GbkRowSize = 191;
constexpr uint32_t kun32GbkTableSize = 126 * kun32GbkRowSize;
// Six blocks of whole 256-point pages: 5 + 7 + 4 + 82 + 9 + 7 pages.
constexpr uint32_t kun32UniTableSize = 114 * 256;

// GBK code to UCS-2 unit, at 191 * (lead - 0x81) + (trail - 0x40).
extern const uint16_t g_un16UniTable[kun32GbkTableSize];
// Code point to GBK bytes: the first output byte in the low 8 bits, the second
// (0 for a one-byte result) in the high 8 bits.
extern const uint16_t unicode2_gbk[kun32UniTableSize];

#endif  // COOPKIT_TEXT_GBK_TABLES_H_
