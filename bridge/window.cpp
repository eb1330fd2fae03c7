// The duplicate window and the range text it is stored and confirmed in.
#include "bridge/window.h"

#include "bridge/bridge_internal.h"

namespace coopkit_bridge {

namespace {

// A leading zero is refused here, which rules out both "0" and "01", so each number has one
// spelling. INT64_MAX is the same ceiling Load and RaiseTo put on a mark.
bool ParseNumber(const std::string& strText, uint64_t* pun64Value) {
    if (strText.empty() || strText[0] == '0') return false;
    return BridgeParseDecimal(strText, INT64_MAX, pun64Value);
}

}  // namespace

std::string BridgeFormatRanges(const VecRanges_& vecRanges) {
    std::string strText;
    for (const auto& [un64Low, un64High] : vecRanges) {
        if (!strText.empty()) strText += ',';
        strText += std::to_string(un64Low);
        if (un64High != un64Low) strText += "-" + std::to_string(un64High);
    }
    return strText;
}

// Empty text means no ranges and succeeds. On failure the output may already hold the pieces read
// before the bad one, so callers must discard it.
bool BridgeParseRanges(const std::string& strText, size_t unMaxRanges, VecRanges_* pvecRanges) {
    pvecRanges->clear();
    if (strText.empty()) return true;
    size_t unPos = 0;
    // The <= lets a trailing comma yield one last empty piece, which ParseNumber refuses: after
    // "2," unPos is 2, equal to the size. Plain "2" leaves unPos past the end and stops.
    while (unPos <= strText.size()) {
        size_t unEnd = strText.find(',', unPos);
        if (unEnd == std::string::npos) unEnd = strText.size();
        const std::string strPiece = strText.substr(unPos, unEnd - unPos);
        const size_t unDash = strPiece.find('-');
        uint64_t un64Low = 0, un64High = 0;
        if (unDash == std::string::npos) {
            if (!ParseNumber(strPiece, &un64Low)) return false;
            un64High = un64Low;
        } else if (!ParseNumber(strPiece.substr(0, unDash), &un64Low) ||
                   !ParseNumber(strPiece.substr(unDash + 1), &un64High) || un64High <= un64Low) {
            return false;
        }
        // Apart and ascending: "3-4,5" would be one range written two ways.
        if (!pvecRanges->empty() && un64Low <= pvecRanges->back().second + 1) return false;
        if (pvecRanges->size() >= unMaxRanges) return false;
        pvecRanges->emplace_back(un64Low, un64High);
        unPos = unEnd + 1;
    }
    return true;
}

// Everything is built in locals and committed only at the end, so a refused state leaves the
// window as it was.
bool CSeqWindow::Load(uint64_t un64Mark, const std::string& strRanges) {
    VecRanges_ vecRanges;
    if (un64Mark > static_cast<uint64_t>(INT64_MAX) ||
        !BridgeParseRanges(strRanges, kSpan, &vecRanges)) {
        return false;
    }
    std::set<uint64_t> setAbove;
    for (const auto& [un64Low, un64High] : vecRanges) {
        // Above the mark with a gap below, and within the span.
        if (un64Low <= un64Mark + 1 || un64High > un64Mark + kSpan) return false;
        for (uint64_t un64Seq = un64Low; un64Seq <= un64High; ++un64Seq) setAbove.insert(un64Seq);
    }
    m_un64Mark = un64Mark;
    m_setAbove.swap(setAbove);
    // The stored text carries no time; 0 marks the gap as undated until DateGap or GapOverdue
    // dates it.
    m_n64GapSinceUs = 0;
    m_bGapReported = false;
    return true;
}

int CSeqWindow::Check(uint64_t un64Seq) const {
    // Zero must be tested first, or it would pass as a duplicate. With the mark at 0, 4096 is
    // still new and 4097 is too far.
    if (un64Seq == 0 || un64Seq > m_un64Mark + kSpan) return WINDOW_TOO_FAR;
    if (un64Seq <= m_un64Mark || m_setAbove.count(un64Seq) != 0) return WINDOW_DUPLICATE;
    return WINDOW_NEW;
}

void CSeqWindow::Add(uint64_t un64Seq, int64_t n64NowUs) {
    if (Check(un64Seq) != WINDOW_NEW) return;
    const uint64_t un64OldMark = m_un64Mark;
    const bool bHadGap = !m_setAbove.empty();
    if (un64Seq == m_un64Mark + 1) {
        m_un64Mark = un64Seq;
        // Numbers that now touch the mark move out of the set: with mark 1 and {3, 5}, adding 2
        // gives mark 3 and {5}.
        auto it = m_setAbove.begin();
        while (it != m_setAbove.end() && *it == m_un64Mark + 1) {
            m_un64Mark = *it;
            it = m_setAbove.erase(it);
        }
    } else {
        m_setAbove.insert(un64Seq);
    }
    // A gap is dated from when it opened or its lower edge last moved.
    if (!m_setAbove.empty() && (!bHadGap || m_un64Mark != un64OldMark)) {
        m_n64GapSinceUs = n64NowUs;
        m_bGapReported = false;
    }
}

uint64_t CSeqWindow::RaiseTo(uint64_t un64Mark, int64_t n64NowUs) {
    if (un64Mark <= m_un64Mark || un64Mark > static_cast<uint64_t>(INT64_MAX)) return 0;
    // Starts as the whole distance, then drops one for each number that had arrived: from mark 40
    // with {45, 50, 52}, raising to 49 gives 9 - 1 = 8.
    uint64_t un64Passed = un64Mark - m_un64Mark;
    auto it = m_setAbove.begin();
    while (it != m_setAbove.end() && *it <= un64Mark) {
        --un64Passed;
        it = m_setAbove.erase(it);
    }
    m_un64Mark = un64Mark;
    // In that example 50 joins the mark and 52 stays. Left in the set, 50 would make FirstMissing
    // name a number that arrived, and Load would refuse the saved text.
    while (it != m_setAbove.end() && *it == m_un64Mark + 1) {
        m_un64Mark = *it;
        it = m_setAbove.erase(it);
    }
    m_n64GapSinceUs = m_setAbove.empty() ? 0 : n64NowUs;
    m_bGapReported = false;
    return un64Passed;
}

VecRanges_ CSeqWindow::Above() const {
    VecRanges_ vecRanges;
    // The set iterates in ascending order, so comparing with the last range is enough: {3, 5, 6}
    // becomes 3-3 and 5-6.
    for (uint64_t un64Seq : m_setAbove) {
        if (!vecRanges.empty() && vecRanges.back().second + 1 == un64Seq) {
            vecRanges.back().second = un64Seq;
        } else {
            vecRanges.emplace_back(un64Seq, un64Seq);
        }
    }
    return vecRanges;
}

bool CSeqWindow::GapOverdue(int64_t n64NowUs, int64_t n64TimeoutUs) {
    if (m_setAbove.empty() || m_bGapReported) return false;
    if (m_n64GapSinceUs == 0) m_n64GapSinceUs = n64NowUs;  // a gap loaded from the store
    // Reaching the time-out exactly counts as overdue: a gap dated 2000 with a time-out of 100 is
    // reported at 2100.
    if (n64NowUs - m_n64GapSinceUs < n64TimeoutUs) return false;
    m_bGapReported = true;
    return true;
}

}  // namespace coopkit_bridge
