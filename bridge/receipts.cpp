// Receipt text, both ways.
#include "bridge/receipts.h"

#include "bridge/bridge_internal.h"
#include "bridge/checksum.h"

namespace coopkit_bridge {

// Writes the form that BridgeDecodeReceipt reads back. The last line ends in '\n' too, because the
// decoder refuses a line without one. Target 3 with mark 7 and nothing above it gives the hex
// incarnation, then " 3 7". An empty vector gives an empty string, which decodes to no streams.
std::string BridgeEncodeReceipt(const std::vector<STReceiptStream_>& vecStreams) {
    std::string strText;
    for (const STReceiptStream_& stStream : vecStreams) {
        strText += BridgeHex64(stStream.un64Incarnation) + " " +
                   std::to_string(stStream.un32Target) + " " + std::to_string(stStream.un64Mark);
        if (!stStream.vecAbove.empty()) strText += " " + BridgeFormatRanges(stStream.vecAbove);
        strText += '\n';
    }
    return strText;
}

bool BridgeDecodeReceipt(const std::string& strPayload, size_t unMaxStreams,
                         std::vector<STReceiptStream_>* pvecStreams) {
    pvecStreams->clear();
    // Lines are gathered here and swapped out at the end, so a bad third line does not leave the
    // first two with the caller.
    std::vector<STReceiptStream_> vecStreams;
    size_t unPos = 0;
    while (unPos < strPayload.size()) {
        size_t unEnd = strPayload.find('\n', unPos);
        if (unEnd == std::string::npos || vecStreams.size() >= unMaxStreams) return false;
        const std::string strLine = strPayload.substr(unPos, unEnd - unPos);
        unPos = unEnd + 1;
        std::vector<std::string> vecWords;
        size_t unWord = 0;
        // Stopping at five words is enough to see that a line is too long. The <= lets a trailing
        // space yield an empty fourth word, which is refused below instead of passing unnoticed.
        while (unWord <= strLine.size() && vecWords.size() < 5) {
            size_t unSpace = strLine.find(' ', unWord);
            if (unSpace == std::string::npos) unSpace = strLine.size();
            vecWords.push_back(strLine.substr(unWord, unSpace - unWord));
            unWord = unSpace + 1;
        }
        if (vecWords.size() != 3 && vecWords.size() != 4) return false;
        STReceiptStream_ stStream;
        uint64_t un64Target = 0;
        // A leading zero is refused so that a number has one spelling: "0" passes, "07" does not.
        // The mark stops at INT64_MAX, which also keeps the mark + 1 below from overflowing.
        if (!BridgeParseHex64(vecWords[0], &stStream.un64Incarnation) ||
            !BridgeParseDecimal(vecWords[1], 4294967295ULL, &un64Target) ||
            (vecWords[1].size() > 1 && vecWords[1][0] == '0') ||
            !BridgeParseDecimal(vecWords[2], INT64_MAX, &stStream.un64Mark) ||
            (vecWords[2].size() > 1 && vecWords[2][0] == '0')) {
            return false;
        }
        stStream.un32Target = static_cast<uint32_t>(un64Target);
        // The first range must leave a gap above the mark. With mark 5 a range from 6 is refused,
        // since 6 would belong to the mark; one from 7 is accepted.
        if (vecWords.size() == 4 &&
            (vecWords[3].empty() ||
             !BridgeParseRanges(vecWords[3], CSeqWindow::kSpan, &stStream.vecAbove) ||
             stStream.vecAbove.front().first <= stStream.un64Mark + 1)) {
            return false;
        }
        vecStreams.push_back(std::move(stStream));
    }
    pvecStreams->swap(vecStreams);
    return true;
}

bool BridgeReceiptCovers(const STReceiptStream_& stStream, uint64_t un64Seq) {
    if (un64Seq <= stStream.un64Mark) return true;
    for (const auto& [un64Low, un64High] : stStream.vecAbove) {
        if (un64Seq >= un64Low && un64Seq <= un64High) return true;
    }
    return false;
}

}  // namespace coopkit_bridge
