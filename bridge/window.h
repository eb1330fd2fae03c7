// What a receiving bridge knows of one stream (the frames one sender incarnation
// numbers consecutively for one target here): every number up to the mark arrived,
// and so did the numbers in the set above it. Numbers more than kSpan above the
// mark are refused unseen, so a wrong or forged number moves no state; a gap that
// stays open past a time-out is reported once.
#ifndef COOPKIT_BRIDGE_WINDOW_H_
#define COOPKIT_BRIDGE_WINDOW_H_

#include <stdint.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace coopkit_bridge {

enum EWindowVerdict_ {
    WINDOW_NEW = 0,
    WINDOW_DUPLICATE = 1,  // arrived before
    WINDOW_TOO_FAR = 2,    // more than kSpan above the mark (or zero): refused, no state moves
};

// Inclusive ranges of numbers, ascending and apart ("5-7,9"): the text form of the
// set above a mark, kept in the store and carried by receipts.
using VecRanges_ = std::vector<std::pair<uint64_t, uint64_t>>;
std::string BridgeFormatRanges(const VecRanges_& vecRanges);
// False unless the text is well formed: ascending, disjoint, not touching, each
// number canonical decimal above zero, at most unMaxRanges ranges.
bool BridgeParseRanges(const std::string& strText, size_t unMaxRanges, VecRanges_* pvecRanges);

class CSeqWindow {
  public:
    static constexpr uint64_t kSpan = 4096;

    CSeqWindow() = default;
    // Restores a stored state; false when it cannot be one this class wrote.
    bool Load(uint64_t un64Mark, const std::string& strRanges);

    int Check(uint64_t un64Seq) const;
    // Records a number Check found new; the mark moves over what is now contiguous.
    // n64NowUs dates a gap that opens or moves.
    void Add(uint64_t un64Seq, int64_t n64NowUs);
    // Moves the mark up to un64Mark (the sender holds nothing at or below it any
    // more); returns how many numbers it passed that never arrived.
    uint64_t RaiseTo(uint64_t un64Mark, int64_t n64NowUs);
    // Dates a gap found in a loaded state (so its time-out runs from now).
    void DateGap(int64_t n64NowUs) {
        if (!m_setAbove.empty() && m_n64GapSinceUs == 0) m_n64GapSinceUs = n64NowUs;
    }
    bool Empty() const { return m_un64Mark == 0 && m_setAbove.empty(); }

    uint64_t Mark() const { return m_un64Mark; }
    // Numbers received above the mark, as ranges.
    VecRanges_ Above() const;
    std::string AboveText() const { return BridgeFormatRanges(Above()); }
    bool Complete() const { return m_setAbove.empty(); }

    // True once per gap: the first time a gap has been open longer than n64TimeoutUs.
    bool GapOverdue(int64_t n64NowUs, int64_t n64TimeoutUs);
    // Since when the first gap has been open (0: no gap, or not yet dated).
    int64_t GapSinceUs() const { return m_setAbove.empty() ? 0 : m_n64GapSinceUs; }
    // The first number missing, 0 when there is no gap.
    uint64_t FirstMissing() const { return m_setAbove.empty() ? 0 : m_un64Mark + 1; }

  private:
    uint64_t m_un64Mark = 0;
    std::set<uint64_t> m_setAbove;
    int64_t m_n64GapSinceUs = 0;
    bool m_bGapReported = false;
};

}  // namespace coopkit_bridge

#endif  // COOPKIT_BRIDGE_WINDOW_H_
