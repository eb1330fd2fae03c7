// Output and signal handling shared by the long-running commands.
#include <arpa/inet.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <mutex>

#include "tools/coopkit/cli.h"

namespace coopkit_cli {

namespace {

FILE* g_pOut = stdout;
std::mutex g_mutexOut;
volatile sig_atomic_t g_bStop = 0;

void OnStopSignal(int) {
    g_bStop = 1;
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

void PrintLine(const std::string& strLine) {
    std::lock_guard<std::mutex> lock(g_mutexOut);
    fputs(strLine.c_str(), g_pOut);
    fputc('\n', g_pOut);
    fflush(g_pOut);
}

void InstallStopSignals() {
    struct sigaction stAction = {};
    stAction.sa_handler = OnStopSignal;
    sigemptyset(&stAction.sa_mask);
    sigaction(SIGINT, &stAction, nullptr);
    sigaction(SIGTERM, &stAction, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

bool StopRequested() {
    return g_bStop != 0;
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
