// Fleet state: one entry per device, updated by each heartbeat and aged by the clock
// the caller passes in (so tests can move time themselves).
#include "fleet/fleet_state.h"

#include <chrono>

namespace coopkit_fleet {

namespace {

// Keeps the last known state of each device behind one mutex and numbers the changes, so readers
// can ask for what is new since a version. Apply parses a message, takes a rate sample, merges the
// fields and stamps the device with the next version; Sweep stamps devices that silence has turned
// stale. Both wake WaitForChange, after which Visit hands out the devices newer than the reader's
// version. Helpers that take no lock read shared entries, so they need the mutex held.
uint64_t TroubleSum(const STHeartbeat_& stBeat) {
    return stBeat.aun64Counts[COUNT_REFUSED] + stBeat.aun64Counts[COUNT_REJECTED] +
           stBeat.aun64Counts[COUNT_GAPS] + stBeat.aun64Counts[COUNT_CORRUPT];
}

constexpr uint32_t kRateCounts = (1u << COUNT_PUBLISHED) | (1u << COUNT_DELIVERED);

}  // namespace

const char* DeviceStateName(EDeviceState_ eState) {
    switch (eState) {
        case DEVICE_UP:
            return "up";
        case DEVICE_STALE:
            return "stale";
        case DEVICE_DOWN:
            return "down";
    }
    return "down";
}

int64_t CFleetState::StaleAfterMs(const STDevice_& stDevice) const {
    return static_cast<int64_t>(stDevice.stBeat.unIntervalSec) * m_unStaleIntervals * 1000;
}

// A device is judged by the silence the viewer heard: a device up when the link went
// keeps the time it had left until the viewer reads again (LinkUp moves its moment on
// by the blind spell, however many spells follow each other); one stale before the
// loss stays stale.
int64_t CFleetState::StaleMomentMs(const STDevice_& stDevice) const {
    if (!m_stLink.bReading && m_n64LostMs != kNeverStale && stDevice.n64StaleAtMs > m_n64LostMs) {
        return kNeverStale;
    }
    return stDevice.n64StaleAtMs;
}

EDeviceState_ CFleetState::StateAt(const STDevice_& stDevice, int64_t n64NowMs) const {
    if (stDevice.eSaid == DEVICE_DOWN) return DEVICE_DOWN;
    return n64NowMs > StaleMomentMs(stDevice) ? DEVICE_STALE : DEVICE_UP;
}

void CFleetState::LinkUp(int64_t n64NowMs) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stLink.bReading) return;
    m_stLink.bReading = true;
    m_stLink.n64SinceMs = n64NowMs;
    ++m_stLink.un64Sessions;
    if (m_n64LostMs != kNeverStale) {
        for (auto& kv : m_mapDevices) {
            STDevice_& stDevice = kv.second;
            if (stDevice.eSaid == DEVICE_UP && stDevice.n64StaleAtMs > m_n64LostMs) {
                stDevice.n64StaleAtMs += n64NowMs - m_n64LostMs;
            }
        }
    }
    m_n64BackMs = n64NowMs;
    ++m_un64Version;
    m_condChanged.notify_all();
}

void CFleetState::LinkDown(int64_t n64NowMs, const std::string& strError) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_stLink.un64Failures;
    m_stLink.strLastError = strError;
    m_stLink.n64LastErrorMs = n64NowMs;
    if (m_stLink.bReading || m_stLink.n64SinceMs == 0) {
        // Devices up now stay up until the viewer reads again: their stale moments
        // move on from then (Sweep marks nothing meanwhile).
        if (m_stLink.bReading) m_n64LostMs = n64NowMs;
        m_stLink.bReading = false;
        m_stLink.n64SinceMs = n64NowMs;
    }
    ++m_un64Version;
    m_condChanged.notify_all();
}

STLink_ CFleetState::Link() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stLink;
}

uint32_t CFleetState::AttentionAt(const STDevice_& stDevice, int64_t n64NowMs) const {
    uint32_t unFlags = 0;
    EDeviceState_ eState = StateAt(stDevice, n64NowMs);
    if (eState == DEVICE_STALE) unFlags |= ATTENTION_STALE;
    if (eState == DEVICE_DOWN) unFlags |= ATTENTION_DOWN;
    uint64_t un64Limit = static_cast<uint64_t>(stDevice.stBeat.unIntervalSec) * m_unStaleIntervals;
    if (un64Limit < kBacklogMinSec) un64Limit = kBacklogMinSec;
    if (stDevice.stBeat.aun64Counts[COUNT_AWAITING_OLDEST_SEC] > un64Limit) {
        unFlags |= ATTENTION_BACKLOG;
    }
    if (n64NowMs - stDevice.n64LastTroubleMs < kTroubleHoldMs) unFlags |= ATTENTION_TROUBLE;
    return unFlags;
}

void CFleetState::CountBadTopic() {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_un64Refused;
}

// Rates come from the count deltas between two heartbeats, over the time between them
// on the device's clock where both carry one (arrival jitter does not bend the rate),
// else on the viewer's. A restart (uptime or a count going back) gives no rate.
void CFleetState::TakeSample(STDevice_* pDevice, const STHeartbeat_& stBeat, int64_t n64NowMs) {
    // A message without both counts leaves the old sample in place; the next full heartbeat is
    // then measured across the whole span.
    if ((stBeat.unCountsPresent & kRateCounts) != kRateCounts) return;
    const uint64_t un64Published = stBeat.aun64Counts[COUNT_PUBLISHED];
    const uint64_t un64Delivered = stBeat.aun64Counts[COUNT_DELIVERED];
    const uint64_t un64Trouble = TroubleSum(stBeat);
    if (pDevice->bHasSample) {
        int64_t n64Dt = (stBeat.n64TimeMs >= 0 && pDevice->n64SampleDeviceMs >= 0)
                            ? stBeat.n64TimeMs - pDevice->n64SampleDeviceMs
                            : n64NowMs - pDevice->n64SampleArrivalMs;
        // The same heartbeat again (a replay after the viewer reconnected): no sample.
        if (n64Dt <= 0) return;
        // Tested before the subtractions below, which are unsigned and would wrap to huge values
        // if a count had gone back.
        const bool bRestarted =
            (stBeat.bHasUptime && stBeat.un64UptimeSec < pDevice->un64SampleUptime) ||
            un64Published < pDevice->un64SamplePublished ||
            un64Delivered < pDevice->un64SampleDelivered;
        double dOut = 0, dIn = 0;
        if (!bRestarted) {
            // n64Dt is in milliseconds: 10 more published over 2000 ms is 5 per second.
            dOut = static_cast<double>(un64Published - pDevice->un64SamplePublished) * 1000.0 /
                   static_cast<double>(n64Dt);
            dIn = static_cast<double>(un64Delivered - pDevice->un64SampleDelivered) * 1000.0 /
                  static_cast<double>(n64Dt);
            // Dated on the viewer's clock because AttentionAt compares it with that. Trouble
            // already counted in the first sample raises nothing.
            if (un64Trouble > pDevice->un64SampleTrouble) pDevice->n64LastTroubleMs = n64NowMs;
        }
        pDevice->dRateOutPerSec = dOut;
        pDevice->dRateInPerSec = dIn;
        // A ring: unSparkNext is the slot written next and, once the ring is full, also the oldest
        // point. A restart enters as zero.
        pDevice->afSparkOut[pDevice->unSparkNext] = static_cast<float>(dOut);
        pDevice->afSparkIn[pDevice->unSparkNext] = static_cast<float>(dIn);
        pDevice->unSparkNext = static_cast<uint8_t>((pDevice->unSparkNext + 1) % kSparkPoints);
        if (pDevice->unSparkLen < kSparkPoints) ++pDevice->unSparkLen;
    }
    pDevice->bHasSample = true;
    pDevice->n64SampleDeviceMs = stBeat.n64TimeMs;
    pDevice->n64SampleArrivalMs = n64NowMs;
    pDevice->un64SampleUptime = stBeat.un64UptimeSec;
    pDevice->un64SamplePublished = un64Published;
    pDevice->un64SampleDelivered = un64Delivered;
    pDevice->un64SampleTrouble = un64Trouble;
}

bool CFleetState::Apply(const std::string& strDevice, const char* pData, size_t unLen,
                        bool bRetained, int64_t n64NowMs, std::string* pstrReason) {
    if (unLen == 0) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_mapDevices.erase(strDevice) != 0) {
            m_un64ResetVersion = ++m_un64Version;
            m_condChanged.notify_all();
        }
        return true;
    }
    STHeartbeat_ stBeat;
    if (!ParseHeartbeat(pData, unLen, strDevice, &stBeat, pstrReason)) {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_un64Refused;
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_mapDevices.find(strDevice);
    const bool bNew = it == m_mapDevices.end();
    if (bNew) {
        if (m_mapDevices.size() >= m_unMaxDevices) {
            ++m_un64DevicesRefused;
            *pstrReason = "fleet bound of " + std::to_string(m_unMaxDevices) + " devices reached";
            return false;
        }
        it = m_mapDevices.emplace(strDevice, STDevice_()).first;
    }
    STDevice_* pDevice = &it->second;
    const EDeviceState_ eBefore = bNew ? DEVICE_DOWN : StateAt(*pDevice, n64NowMs);

    // A replayed retained heartbeat was heard when its device sent it, not now: a
    // device dead for an hour must not look alive because the viewer just started.
    int64_t n64Heard = n64NowMs;
    if (bRetained && stBeat.n64TimeMs >= 0 && stBeat.n64TimeMs < n64NowMs) {
        n64Heard = stBeat.n64TimeMs;
    }
    if (!bNew && n64Heard < pDevice->n64LastHeardMs) n64Heard = pDevice->n64LastHeardMs;

    TakeSample(pDevice, stBeat, n64NowMs);
    STHeartbeat_& stKept = pDevice->stBeat;
    if (stBeat.bHasCounts) {
        stKept.bHasCounts = true;
        stKept.unCountsPresent = stBeat.unCountsPresent;
        for (int i = 0; i < COUNT_KINDS; ++i) stKept.aun64Counts[i] = stBeat.aun64Counts[i];
    }
    // The will and the bare words say only the state: keep what earlier heartbeats said.
    if (stBeat.bHasInterval) stKept.unIntervalSec = stBeat.unIntervalSec;
    if (stBeat.bHasUptime) {
        stKept.bHasUptime = true;
        stKept.un64UptimeSec = stBeat.un64UptimeSec;
    }
    if (stBeat.bHasMoves) {
        stKept.bHasMoves = true;
        stKept.un64Moves = stBeat.un64Moves;
    }
    if (!stBeat.strVersion.empty()) stKept.strVersion = stBeat.strVersion;
    if (!stBeat.strBroker.empty()) stKept.strBroker = stBeat.strBroker;
    if (stBeat.n64TimeMs >= 0) stKept.n64TimeMs = stBeat.n64TimeMs;
    stKept.strReason = stBeat.strReason;
    stKept.bOnline = stBeat.bOnline;
    stKept.bLegacy = stBeat.bLegacy;

    pDevice->eSaid = stBeat.bOnline ? DEVICE_UP : DEVICE_DOWN;
    pDevice->n64LastHeardMs = n64Heard;
    pDevice->n64StaleAtMs = n64Heard + StaleAfterMs(*pDevice);
    // A replay sent before the last loss: the blind spell since is not its silence.
    // (Only the last spell is known; an older replay may turn stale that much sooner.)
    if (m_stLink.bReading && m_n64LostMs != kNeverStale && n64Heard < m_n64LostMs &&
        pDevice->n64StaleAtMs > m_n64LostMs) {
        pDevice->n64StaleAtMs += m_n64BackMs - m_n64LostMs;
    }
    ++pDevice->un64Heartbeats;
    const EDeviceState_ eAfter = StateAt(*pDevice, n64NowMs);
    if (bNew || eAfter != eBefore) {
        pDevice->n64SinceMs = eAfter == DEVICE_STALE ? StaleMomentMs(*pDevice)
                              : eAfter == DEVICE_UP  ? n64Heard
                                                     : n64NowMs;
    }
    ++m_un64Heartbeats;
    pDevice->un64Changed = ++m_un64Version;
    m_condChanged.notify_all();
    return true;
}

size_t CFleetState::Sweep(int64_t n64NowMs) {
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t unChanged = 0;
    for (auto& kv : m_mapDevices) {
        STDevice_& stDevice = kv.second;
        if (stDevice.eSaid != DEVICE_UP) continue;
        const int64_t n64StaleAt = StaleMomentMs(stDevice);
        // Mark once: n64SinceMs reaches the stale moment when it turns.
        if (n64NowMs > n64StaleAt && stDevice.n64SinceMs < n64StaleAt) {
            stDevice.n64SinceMs = n64StaleAt;
            stDevice.un64Changed = ++m_un64Version;
            ++unChanged;
        }
    }
    if (unChanged > 0) m_condChanged.notify_all();
    return unChanged;
}

// The predicate is checked before sleeping, so a change made just before the call is not missed.
// On a time-out or Close the result may equal un64Seen; callers compare it and check Closed.
uint64_t CFleetState::WaitForChange(uint64_t un64Seen, int nWaitMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_condChanged.wait_for(lock, std::chrono::milliseconds(nWaitMs),
                           [&] { return m_bClosed || m_un64Version > un64Seen; });
    return m_un64Version;
}

void CFleetState::Close() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bClosed = true;
    m_condChanged.notify_all();
}

bool CFleetState::Closed() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bClosed;
}

CFleetState::STTotals_ CFleetState::Visit(
    int64_t n64NowMs, uint64_t un64After,
    const std::function<void(const std::string&, const STDevice_&)>& fnVisit) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    STTotals_ stTotals;
    if (m_un64ResetVersion > un64After) un64After = 0;
    stTotals.bFull = un64After == 0;
    for (const auto& kv : m_mapDevices) {
        ++stTotals.aunStates[StateAt(kv.second, n64NowMs)];
        if (kv.second.un64Changed > un64After && fnVisit) fnVisit(kv.first, kv.second);
    }
    stTotals.un64Version = m_un64Version;
    stTotals.un64ResetVersion = m_un64ResetVersion;
    stTotals.unDevices = m_mapDevices.size();
    stTotals.un64Heartbeats = m_un64Heartbeats;
    stTotals.un64Refused = m_un64Refused;
    stTotals.un64DevicesRefused = m_un64DevicesRefused;
    stTotals.unMaxDevices = m_unMaxDevices;
    stTotals.unStaleIntervals = m_unStaleIntervals;
    stTotals.stLink = m_stLink;
    return stTotals;
}

}  // namespace coopkit_fleet
