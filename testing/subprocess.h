// Test helper: run a program as a child process, feed its standard input, collect
// its standard output and error, and wait with a bound. CProcess keeps a child
// running in the background and reads its output line by line.
#ifndef COOPKIT_TESTING_SUBPROCESS_H_
#define COOPKIT_TESTING_SUBPROCESS_H_

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace coopkit_testing {

struct SubprocessResult {
    int nExit = -1;  // exit code; 128 + signal when killed; -1 when it could not start
    std::string strOut;
    std::string strErr;
};

class CProcess {
  public:
    CProcess() = default;
    CProcess(const CProcess&) = delete;
    CProcess& operator=(const CProcess&) = delete;
    ~CProcess() {
        if (m_nPid > 0) {
            kill(m_nPid, SIGKILL);
            Wait(5000);
        }
        CloseAll();
    }

    // Starts argv[0] with the arguments; stdin, stdout and stderr become pipes. The
    // child gets SIGKILL when the thread that started it ends (the kernel's parent-death
    // signal), so a test that crashes or is killed on its time-out leaves no process
    // behind: start processes from a thread that outlives them (the test's own).
    bool Start(const std::vector<std::string>& vecArgs) {
        int aIn[2], aOut[2], aErr[2], aExec[2];
        // Close-on-exec: a child started by another thread meanwhile must not keep this
        // child's pipes open (the dup2 below clears the flag on the three it passes on).
        if (pipe2(aIn, O_CLOEXEC) != 0) return false;
        if (pipe2(aOut, O_CLOEXEC) != 0 || pipe2(aErr, O_CLOEXEC) != 0 ||
            pipe2(aExec, O_CLOEXEC) != 0) {
            return false;
        }
        std::vector<std::string> vecCopy = vecArgs;
        std::vector<char*> vecArgv;
        for (std::string& strArg : vecCopy) vecArgv.push_back(strArg.data());
        vecArgv.push_back(nullptr);
        const pid_t nParent = getpid();
        m_nPid = fork();
        if (m_nPid == 0) {
            // Only async-signal-safe calls from here to the exec: the test is threaded.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != nParent) _exit(127);  // the parent ended before the prctl
            // The program starts with no signal blocked, whatever the starting thread
            // blocked at the fork: a blocked SIGTERM would be held for good.
            sigset_t setNone;
            sigemptyset(&setNone);
            sigprocmask(SIG_SETMASK, &setNone, nullptr);
            dup2(aIn[0], STDIN_FILENO);
            dup2(aOut[1], STDOUT_FILENO);
            dup2(aErr[1], STDERR_FILENO);
            for (int nFd : {aIn[0], aIn[1], aOut[0], aOut[1], aErr[0], aErr[1], aExec[0]}) {
                close(nFd);
            }
            execve(vecArgv[0], vecArgv.data(), environ);
            const int nErr = errno;
            ssize_t nIgnored = write(aExec[1], &nErr, sizeof(nErr));
            (void)nIgnored;
            _exit(127);
        }
        close(aIn[0]);
        close(aOut[1]);
        close(aErr[1]);
        close(aExec[1]);
        m_nIn = aIn[1];
        m_nOut = aOut[0];
        m_nErr = aErr[0];
        // The exec's outcome: the pipe closes on a successful exec, or carries its errno.
        int nErr = m_nPid < 0 ? errno : 0;
        if (m_nPid > 0) {
            ssize_t nRead;
            do {
                nRead = read(aExec[0], &nErr, sizeof(nErr));
            } while (nRead < 0 && errno == EINTR);
            if (nRead != static_cast<ssize_t>(sizeof(nErr))) nErr = 0;
        }
        close(aExec[0]);
        if (nErr != 0) {
            if (m_nPid > 0) waitpid(m_nPid, nullptr, 0);
            m_nPid = -1;
            CloseAll();
            return false;
        }
        return true;
    }

    // Writes all of strData to the child's standard input, then closes it. Meant for
    // small inputs: the child's output is not read meanwhile.
    void SendInputAndClose(const std::string& strData) {
        signal(SIGPIPE, SIG_IGN);  // a child that exits early must not kill the test
        size_t unDone = 0;
        while (m_nIn >= 0 && unDone < strData.size()) {
            ssize_t nWritten = write(m_nIn, strData.data() + unDone, strData.size() - unDone);
            if (nWritten <= 0) break;
            unDone += static_cast<size_t>(nWritten);
        }
        if (m_nIn >= 0) close(m_nIn);
        m_nIn = -1;
    }

    // Waits up to nTimeoutMs for a whole line on stdout that contains strNeedle.
    bool WaitForLine(const std::string& strNeedle, int nTimeoutMs) {
        auto tDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
        for (;;) {
            size_t unPos = 0, unEnd;
            while ((unEnd = m_strOut.find('\n', unPos)) != std::string::npos) {
                if (m_strOut.substr(unPos, unEnd - unPos).find(strNeedle) != std::string::npos) {
                    return true;
                }
                unPos = unEnd + 1;
            }
            int nLeft = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             tDeadline - std::chrono::steady_clock::now())
                                             .count());
            if (nLeft <= 0 || !Pump(nLeft)) return false;
        }
    }

    // Waits up to nTimeoutMs for the child to end, collecting its output; the exit code
    // (128 + signal for a signal), or -1 on time-out.
    int Wait(int nTimeoutMs) {
        auto tDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
        while (m_nOut >= 0 || m_nErr >= 0) {
            int nLeft = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             tDeadline - std::chrono::steady_clock::now())
                                             .count());
            if (nLeft <= 0) break;
            Pump(nLeft);
        }
        while (m_nPid > 0) {
            int nStatus = 0;
            pid_t nDone = waitpid(m_nPid, &nStatus, WNOHANG);
            if (nDone == m_nPid) {
                m_nPid = -1;
                m_nExit = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : 128 + WTERMSIG(nStatus);
                break;
            }
            if (std::chrono::steady_clock::now() > tDeadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return m_nExit;
    }

    // Closes the reading end of the child's standard output, as a reader that has had
    // enough (head -1) does; what the child writes next fails with EPIPE.
    void CloseOutput() {
        if (m_nOut >= 0) close(m_nOut);
        m_nOut = -1;
    }

    void Signal(int nSignal) {
        if (m_nPid > 0) kill(m_nPid, nSignal);
    }
    // The child's process id while it runs, else -1.
    pid_t Pid() const { return m_nPid; }

    // The stacks of the child's threads (gdb, when the machine has it): what a test
    // prints about a child that did not end when it should have.
    std::string Stacks() const;

    const std::string& Out() const { return m_strOut; }
    const std::string& Err() const { return m_strErr; }

  private:
    // Reads what is ready on stdout/stderr within nTimeoutMs; false when both are closed.
    bool Pump(int nTimeoutMs) {
        pollfd aPoll[2];
        int nCount = 0;
        if (m_nOut >= 0) aPoll[nCount++] = {m_nOut, POLLIN, 0};
        if (m_nErr >= 0) aPoll[nCount++] = {m_nErr, POLLIN, 0};
        if (nCount == 0) return false;
        if (poll(aPoll, nCount, nTimeoutMs) <= 0) return true;
        for (int i = 0; i < nCount; ++i) {
            if (aPoll[i].revents == 0) continue;
            char szBuf[65536];
            ssize_t nRead = read(aPoll[i].fd, szBuf, sizeof(szBuf));
            bool bOut = aPoll[i].fd == m_nOut;
            if (nRead <= 0) {
                close(aPoll[i].fd);
                (bOut ? m_nOut : m_nErr) = -1;
            } else {
                (bOut ? m_strOut : m_strErr).append(szBuf, static_cast<size_t>(nRead));
            }
        }
        return true;
    }

    void CloseAll() {
        for (int* pFd : {&m_nIn, &m_nOut, &m_nErr}) {
            if (*pFd >= 0) close(*pFd);
            *pFd = -1;
        }
    }

    pid_t m_nPid = -1;
    int m_nIn = -1, m_nOut = -1, m_nErr = -1;
    int m_nExit = -1;
    std::string m_strOut, m_strErr;
};

inline std::string CProcess::Stacks() const {
    if (m_nPid <= 0) return "(not running)";
    // Each thread's signals (blocked, pending, caught) first: a signal held somewhere
    // shows there, where the stacks cannot show it.
    std::string strSignals;
    const std::string strTasks = "/proc/" + std::to_string(m_nPid) + "/task";
    if (DIR* pDir = opendir(strTasks.c_str())) {
        while (struct dirent* pEntry = readdir(pDir)) {
            if (pEntry->d_name[0] == '.') continue;
            std::ifstream status(strTasks + "/" + pEntry->d_name + "/status");
            std::string strLine;
            strSignals += std::string("thread ") + pEntry->d_name + ":";
            while (std::getline(status, strLine)) {
                if (strLine.rfind("Sig", 0) == 0 || strLine.rfind("ShdPnd", 0) == 0) {
                    strSignals += " " + strLine;
                }
            }
            strSignals += "\n";
        }
        closedir(pDir);
    }
    if (access("/usr/bin/gdb", X_OK) != 0)
        return strSignals + "(no gdb on this machine for its stacks)";
    CProcess gdb;
    if (!gdb.Start({"/usr/bin/gdb", "-p", std::to_string(m_nPid), "-batch", "-nx", "-ex",
                    "thread apply all bt"})) {
        return strSignals + "(gdb did not start)";
    }
    gdb.SendInputAndClose("");
    if (gdb.Wait(60000) < 0) return strSignals + "(gdb did not end within 60 s)\n" + gdb.Out();
    return strSignals + gdb.Out();
}

// Runs the program to its end (at most nTimeoutMs) with strInput on its standard input.
inline SubprocessResult RunSubprocess(const std::vector<std::string>& vecArgs,
                                      const std::string& strInput = "", int nTimeoutMs = 30000) {
    SubprocessResult stResult;
    CProcess process;
    if (!process.Start(vecArgs)) return stResult;
    process.SendInputAndClose(strInput);
    stResult.nExit = process.Wait(nTimeoutMs);
    stResult.strOut = process.Out();
    stResult.strErr = process.Err();
    return stResult;
}

}  // namespace coopkit_testing

#endif  // COOPKIT_TESTING_SUBPROCESS_H_
