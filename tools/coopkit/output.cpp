// Output and signal handling shared by the long-running commands.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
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
    struct sigaction stAction = {};
    stAction.sa_handler = OnStopSignal;
    sigemptyset(&stAction.sa_mask);
    sigaction(SIGINT, &stAction, nullptr);
    sigaction(SIGTERM, &stAction, nullptr);
    // The endpoints' sockets and the broker link must not kill the process when a
    // peer goes; a closed output is found by the write's error instead.
    signal(SIGPIPE, SIG_IGN);
}

void InstallHangupNotice() {
    MakeWakePipe();
    struct sigaction stAction = {};
    stAction.sa_handler = OnHangupSignal;
    sigemptyset(&stAction.sa_mask);
    sigaction(SIGHUP, &stAction, nullptr);
}

CSignalsToMainThread::CSignalsToMainThread() {
    sigset_t setBlocked;
    sigemptyset(&setBlocked);
    for (int nSignal : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) sigaddset(&setBlocked, nSignal);
    pthread_sigmask(SIG_BLOCK, &setBlocked, &m_setBefore);
}

CSignalsToMainThread::~CSignalsToMainThread() {
    pthread_sigmask(SIG_SETMASK, &m_setBefore, nullptr);
}

bool TakeHangup() {
    if (g_bHangup == 0) return false;
    g_bHangup = 0;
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
    struct pollfd aPoll[3];
    nfds_t unCount = 0;
    const int nWake = g_nWakeRead;
    if (nWake >= 0) aPoll[unCount++] = {nWake, POLLIN, 0};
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
            char szDrain[64];
            for (int k = 0; k < 16 && read(nWake, szDrain, sizeof(szDrain)) > 0; ++k) {
            }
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
