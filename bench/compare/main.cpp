// coopkit beside the libraries a user would pick instead, on the same generated
// inputs in one run. Prints a table of rates and ratios; exits non-zero when any
// output differs from its anchor's. Arguments select row groups: text, xml, log.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "bench/compare/harness.h"
#include "bench/compare/rows.h"

int main(int argc, char** argv) {
    bool bText = argc < 2, bXml = argc < 2, bLog = argc < 2;
    for (int i = 1; i < argc; i++) {
        bText |= strcmp(argv[i], "text") == 0;
        bXml |= strcmp(argv[i], "xml") == 0;
        bLog |= strcmp(argv[i], "log") == 0;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    compare::CReport oReport;
    const double dStart = compare::NowSeconds();
    if (bText) compare::TextRows(&oReport);
    if (bXml) compare::XmlRows(&oReport);
    if (bLog) compare::LogRows(&oReport);
    oReport.Print();
    char szModel[256] = "unknown CPU";
    if (FILE* pInfo = fopen("/proc/cpuinfo", "r")) {
        char szLine[512];
        while (fgets(szLine, sizeof(szLine), pInfo) != nullptr) {
            const char* lpszColon = strchr(szLine, ':');
            if (strncmp(szLine, "model name", 10) != 0 || lpszColon == nullptr) continue;
            snprintf(szModel, sizeof(szModel), "%s", lpszColon + 2);
            szModel[strcspn(szModel, "\n")] = '\0';
            break;
        }
        fclose(pInfo);
    }
    printf("(%s, %ld cores online; whole run %.0f s)\n", szModel, sysconf(_SC_NPROCESSORS_ONLN),
           compare::NowSeconds() - dStart);
    return oReport.Failed() ? 1 : 0;
}
