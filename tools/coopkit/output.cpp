// Output and signal handling shared by the long-running commands.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "tools/coopkit/cli.h"

namespace coopkit_cli {

namespace {

FILE* g_pOut = stdout;
std::mutex g_mutexOut;
volatile sig_atomic_t g_bStop = 0;
volatile sig_atomic_t g_bHangup = 0;
volatile sig_atomic_t g_bStatsWanted = 0;
// Set once a write to the output failed or its reader is seen gone; and whether it
// was the reader going (EPIPE, or poll's error report on a pipe).
std::atomic<bool> g_bOutputGone{false};
std::atomic<bool> g_bReaderGone{false};
// The stop pipe: a signal handler (or another thread) writes a byte to end the main
// thread's wait at once, so that wait can be long and costs no wake-ups.
std::atomic<int> g_nWakeRead{-1};
std::atomic<int> g_nWakeWrite{-1};

void OnStopSignal(int) {
    g_bStop = 1;
    WakeMain();
}

void OnHangupSignal(int) {
    g_bHangup = 1;
    WakeMain();
}

void OnStatsSignal(int) {
    g_bStatsWanted = 1;
    WakeMain();
}

// The signals the command takes, blocked in the main thread (and so in every thread
// it starts after) and read by the main thread's wait from a signalfd. A handler
// alone is not enough: the kernel hands a process's signal to any thread that does
// not block it, a sanitizer's runtime can hold one taken by an idle worker back for
// good, and a process started with the signal blocked never runs the handler at all.
// Each signal keeps its handler too, for a thread started before it was taken.
sigset_t g_setTaken;
bool g_bTakenInit = false;
void (*g_apfnTaken[NSIG])(int) = {};
int g_nSignalFd = -1;

void TakeSignal(int nSignal, void (*pfnHandler)(int)) {
    if (!g_bTakenInit) {
        sigemptyset(&g_setTaken);
        g_bTakenInit = true;
    }
    struct sigaction stAction = {};
    stAction.sa_handler = pfnHandler;
    sigemptyset(&stAction.sa_mask);
    sigaction(nSignal, &stAction, nullptr);
    g_apfnTaken[nSignal] = pfnHandler;
    sigset_t setWanted = g_setTaken;
    sigaddset(&setWanted, nSignal);
    // Without a signalfd (out of descriptors) the signal stays unblocked: its handler
    // takes it, as it did before there were threads to miss it.
    const int nFd = signalfd(g_nSignalFd, &setWanted, SFD_NONBLOCK | SFD_CLOEXEC);
    if (nFd < 0) return;
    g_nSignalFd = nFd;
    g_setTaken = setWanted;
    sigset_t setOne;
    sigemptyset(&setOne);
    sigaddset(&setOne, nSignal);
    pthread_sigmask(SIG_BLOCK, &setOne, nullptr);
}

void DrainWake(int nWake) {
    char szDrain[64];
    for (int k = 0; nWake >= 0 && k < 16 && read(nWake, szDrain, sizeof(szDrain)) > 0; ++k) {
    }
}

// Runs the handler of each signal waiting on the signalfd, in the main thread.
void DrainSignals() {
    struct signalfd_siginfo astInfo[8];
    for (int k = 0; k < 16; ++k) {
        const ssize_t nRead = read(g_nSignalFd, astInfo, sizeof(astInfo));
        if (nRead < static_cast<ssize_t>(sizeof(astInfo[0]))) return;
        for (size_t i = 0; i < static_cast<size_t>(nRead) / sizeof(astInfo[0]); ++i) {
            const uint32_t un32Signal = astInfo[i].ssi_signo;
            if (un32Signal < NSIG && g_apfnTaken[un32Signal] != nullptr) {
                g_apfnTaken[un32Signal](static_cast<int>(un32Signal));
            }
        }
    }
}

void MakeWakePipe() {
    if (g_nWakeRead >= 0) return;
    int anPipe[2];
    if (pipe2(anPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    g_nWakeWrite = anPipe[1];
    g_nWakeRead = anPipe[0];
}

// The output's descriptor when it is a pipe, whose reader can go away (poll then
// reports an error on it); -1 for a terminal, a file or a socket (a service
// manager's log stream is one: a write error there still ends the command).
int WatchedOutput() {
    int nFd = fileno(g_pOut);
    struct stat stInfo;
    if (nFd < 0 || fstat(nFd, &stInfo) != 0) return -1;
    return S_ISFIFO(stInfo.st_mode) ? nFd : -1;
}

}  // namespace

void SeparateLibraryOutput() {
    fflush(stdout);
    int nOut = dup(STDOUT_FILENO);
    if (nOut < 0) return;
    FILE* pOut = fdopen(nOut, "w");
    if (pOut == nullptr) {
        close(nOut);
        return;
    }
    dup2(STDERR_FILENO, STDOUT_FILENO);
    g_pOut = pOut;
}

bool PrintLine(const std::string& strLine) {
    std::lock_guard<std::mutex> lock(g_mutexOut);
    if (g_bOutputGone) return false;
    bool bOk =
        fputs(strLine.c_str(), g_pOut) >= 0 && fputc('\n', g_pOut) != EOF && fflush(g_pOut) == 0;
    if (!bOk) {
        // Nobody reads any more (EPIPE, SIGPIPE being ignored) or the disk is full:
        // the command ends as its neighbours in a pipeline do.
        g_bReaderGone = errno == EPIPE;
        clearerr(g_pOut);
        g_bOutputGone = true;
        WakeMain();
    }
    return bOk;
}

bool WriteOutput(const std::string& strData) {
    return fwrite(strData.data(), 1, strData.size(), stdout) == strData.size() &&
           fflush(stdout) == 0;
}

void InstallStopSignals() {
    MakeWakePipe();
    TakeSignal(SIGINT, OnStopSignal);
    TakeSignal(SIGTERM, OnStopSignal);
    // The endpoints' sockets and the broker link must not kill the process when a
    // peer goes; a closed output is found by the write's error instead.
    signal(SIGPIPE, SIG_IGN);
}

void InstallHangupNotice() {
    MakeWakePipe();
    TakeSignal(SIGHUP, OnHangupSignal);
}

void InstallStatsNotice() {
    MakeWakePipe();
    TakeSignal(SIGUSR1, OnStatsSignal);
}

bool SetChildSignals(posix_spawnattr_t* pAttr) {
    sigset_t setNone;
    sigemptyset(&setNone);
    sigset_t setDefault = setNone;
    if (g_bTakenInit) setDefault = g_setTaken;
    return posix_spawnattr_setsigmask(pAttr, &setNone) == 0 &&
           posix_spawnattr_setsigdefault(pAttr, &setDefault) == 0 &&
           posix_spawnattr_setflags(pAttr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
}

bool TakeHangup() {
    if (g_bHangup == 0) return false;
    g_bHangup = 0;
    return true;
}

bool TakeStatsRequest() {
    if (g_bStatsWanted == 0) return false;
    g_bStatsWanted = 0;
    return true;
}

bool StopRequested() {
    return g_bStop != 0 || g_bOutputGone;
}

bool OutputGone() {
    return g_bOutputGone;
}

void WakeMain() {
    int nFd = g_nWakeWrite;
    if (nFd < 0) return;
    char chByte = 1;
    ssize_t nIgnored = write(nFd, &chByte, 1);  // a full pipe is woken already
    (void)nIgnored;
}

int SoonerWaitMs(int nWaitMs, std::chrono::steady_clock::time_point tDue) {
    long long nLeftMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            tDue - std::chrono::steady_clock::now())
                            .count();
    if (nLeftMs < 0) nLeftMs = 0;
    if (nWaitMs < 0 || nLeftMs < nWaitMs) return static_cast<int>(nLeftMs);
    return nWaitMs;
}

int WaitForEvents(int nTimeoutMs, int nExtraFd) {
    struct pollfd aPoll[4];
    nfds_t unCount = 0;
    const int nWake = g_nWakeRead;
    if (nWake >= 0) aPoll[unCount++] = {nWake, POLLIN, 0};
    const int nSignals = g_nSignalFd;
    if (nSignals >= 0) aPoll[unCount++] = {nSignals, POLLIN, 0};
    const int nOut = WatchedOutput();
    // No events asked: poll reports only an error or a hang-up on the output.
    if (nOut >= 0) aPoll[unCount++] = {nOut, 0, 0};
    if (nExtraFd >= 0) aPoll[unCount++] = {nExtraFd, POLLIN, 0};
    int nReady = poll(aPoll, unCount, nTimeoutMs);
    if (nReady <= 0) return 0;
    int nResult = 0;
    for (nfds_t i = 0; i < unCount; ++i) {
        if (aPoll[i].revents == 0) continue;
        if (aPoll[i].fd == nWake) {
            DrainWake(nWake);
        } else if (aPoll[i].fd == nSignals) {
            DrainSignals();
            DrainWake(nWake);  // the handlers' own wake-ups: already answered
        } else if (aPoll[i].fd == nOut) {
            g_bReaderGone = true;
            g_bOutputGone = true;
        } else {
            nResult = 1;
        }
    }
    return nResult;
}

int ExitCode(int nExit) {
    if (!g_bOutputGone) return nExit;
    if (!g_bReaderGone) return kExitFail;  // a full disk, say: a plain failure
    // As the commands beside it in a pipeline end: killed by SIGPIPE.
    fflush(stderr);
    signal(SIGPIPE, SIG_DFL);
    raise(SIGPIPE);
    return kExitFail;
}

bool ParseEndpointOptions(CArgs* pArgs, std::string* pstrAddr, int* pnPort,
                          std::string* pstrError) {
    *pstrAddr = pArgs->Get("addr", "127.0.0.1");
    struct in_addr stAddr;
    if (pstrAddr->size() > 31 || inet_pton(AF_INET, pstrAddr->c_str(), &stAddr) != 1) {
        *pstrError = "--addr must be a dotted IPv4 address, not '" + *pstrAddr + "'";
        return false;
    }
    long long nPort = 0;
    if (!pArgs->GetInt("port", 1, 65535, 8706, &nPort)) {
        *pstrError = pArgs->m_strError;
        return false;
    }
    *pnPort = static_cast<int>(nPort);
    return true;
}

}  // namespace coopkit_cli
